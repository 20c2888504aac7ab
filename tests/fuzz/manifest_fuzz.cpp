// A manifest body from the launcher API: read strictly, written again, read back to the same record;
// every file it lists must land inside the installation folder.
#include <nlohmann/json.hpp>

#include "download/manifest.hpp"
#include "path_check.hpp"

namespace {

namespace dl = qm::download;
using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// The object form with every field, as the server writes it.
Json encode(const dl::Manifest& m) {
    Json out = Json::object();
    out["version"] = optional_text(m.version);
    out["files"] = Json::array();
    for (const auto& f : m.files)
        out["files"].push_back(Json{{"uuid", f.uuid}, {"hash", f.hash}, {"len", f.len}, {"game_path", f.game_path}});
    out["hashes"] = Json::array();
    for (const auto& h : m.hashes) {
        Json entry{{"bytesize", h.bytesize}, {"install_location", h.install_location}};
        entry["filename"] = optional_text(h.filename);
        entry["filehash"] = Json::array();
        for (const auto& fh : h.filehash)
            entry["filehash"].push_back(Json{{"hash", fh.hash}, {"type", optional_text(fh.hash_type)}});
        entry["s3"] = h.s3 ? Json{{"key", h.s3->key}} : Json(nullptr);
        out["hashes"].push_back(std::move(entry));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = dl::read_manifest(fuzz::text_of(data, size));
    if (!manifest) {
        FUZZ_CHECK(manifest.error().find(" at line ") != std::string::npos);
        return 0;
    }
    std::string written;
    try {
        // Strict: a text the reader accepted must be valid UTF-8.
        written = encode(*manifest).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        FUZZ_CHECK(!"the reader accepted a text that is not UTF-8");
    }
    const auto again = dl::read_manifest(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *manifest);

    (void)dl::debug_text(*manifest);
    for (const auto& file : std::move(*manifest).into_files()) {
        if (const auto id = file.download_id())
            FUZZ_CHECK(!id->empty());
        fuzz::check_manifest_path(file.game_path);
    }
    return 0;
}
