/*
 * Compares the embedded pages with the page build's output, sends request paths through the
 * look-up, and checks the application context built from the same pages. Bodies from get serve as
 * the reference for what serve answers, once the first test has tied them to the files on disk.
 * That first test needs the build's ui-dist folder to be in place under QM_BINARY_DIR.
 */
#include "page_set.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>

#include "app_context.hpp"

namespace qm::app {
namespace {

// Gives the quoted form in which a Content-Security-Policy names a script by its hash: base64 of
// the raw 32-byte digest, not of its hex text.
std::string hash_source(const std::vector<std::uint8_t>& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    // Base64 turns 32 bytes into 44 characters and EVP_EncodeBlock adds a zero byte, so 45 of the
    // 64 are used; n leaves the zero byte out.
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(PageSet, EveryEmbeddedFileRoundTripsAndTheScriptHashMatches) {
    const PageSet pages = PageSet::embedded();
    ASSERT_FALSE(pages.entries().empty());
    std::vector<std::string> script_hashes;
    for (const auto& entry : pages.entries()) {
        SCOPED_TRACE(std::string{entry.key});
        auto body = pages.get(entry.key);
        ASSERT_TRUE(body);
        // The embedded bytes equal the page build's output.
        std::ifstream in{std::string{QM_BINARY_DIR} + "/ui-dist" + std::string{entry.key}, std::ios::binary};
        // A file that cannot be opened reads as empty, so it shows up as a mismatch with a body
        // that has bytes.
        std::vector<std::uint8_t> original{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(*body, original);
        if (entry.key.ends_with(".js"))
            script_hashes.push_back(hash_source(*body));
    }
    // Order counts: the hashes are expected in the order of entries().
    EXPECT_EQ(pages.script_hashes(), script_hashes);
    // 8 characters up to the dash, 44 of base64 and the closing quote make 53.
    for (const auto& h : script_hashes)
        EXPECT_EQ(h.size(), 53u);
}

TEST(PageSet, LookUpChainAndMimeTypes) {
    const PageSet pages = PageSet::embedded();
    const auto index = pages.get("/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(pages.get("index.html"), index);
    std::string script_key;
    for (const auto& e : pages.entries())
        if (e.key.ends_with(".js"))
            script_key = e.key;
    ASSERT_FALSE(script_key.empty());

    // A path without a page of its own gets the index page and its type, even one that looks like
    // a script; %2E is decoded to a dot before the look-up.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/", "/index.html", "text/html"},
        {"/settings", "/index.html", "text/html"},
        {"/game/zerith/download", "/index.html", "text/html"},
        {"/assets/missing-00000000.js", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {script_key, script_key, "text/javascript"},
        {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
        {"/favicon%2Esvg", "/favicon.svg", "image/svg+xml"},
    };
    for (const auto& [request, key, mime] : cases) {
        SCOPED_TRACE(request);
        const ServedPage page = pages.serve(request);
        EXPECT_EQ(page.key, key);
        EXPECT_EQ(page.mime_type, mime);
        EXPECT_EQ(page.body, *pages.get(key));
    }
    EXPECT_EQ(PageSet::mime_type_for("/assets/index-1.css"), "text/css");

    // The page set comes in several script pieces that the page loads as modules: each one is
    // served as itself, with the type a module needs.
    std::size_t scripts = 0;
    for (const auto& e : pages.entries()) {
        if (!e.key.ends_with(".js"))
            continue;
        SCOPED_TRACE(std::string{e.key});
        ++scripts;
        const ServedPage page = pages.serve(e.key);
        EXPECT_EQ(page.key, e.key);
        EXPECT_EQ(page.mime_type, "text/javascript");
    }
    EXPECT_GT(scripts, 1u);
}

TEST(ApplicationContext, IdentityWindowAndUpdateEndpoint) {
    const ApplicationContext ctx = build_application_context(PageSet::embedded());
    EXPECT_EQ(ctx.product_name, "QuillMar Launcher");
    EXPECT_EQ(ctx.version, "0.17.0");
    EXPECT_EQ(ctx.identifier, "com.quillmar.dev");
    ASSERT_EQ(ctx.windows.size(), 1u);
    EXPECT_EQ(ctx.windows[0].label, "main");
    EXPECT_EQ(ctx.windows[0].width, 1550);
    EXPECT_EQ(ctx.windows[0].height, 800);
    EXPECT_FALSE(ctx.windows[0].resizable);
    EXPECT_TRUE(ctx.updater.endpoint.ends_with(
        "/api/v1/applications/info/quillmar-zerith-launcher/{{target}}/{{arch}}/{{current_version}}"));
    // 4096 bytes: 32 by 32 pixels at four bytes each.
    EXPECT_EQ(ctx.default_window_icon.size(), 32u * 32u * 4u);
    EXPECT_EQ(platform_text(), "linux x86_64");
}

}  // namespace
}  // namespace qm::app
