#pragma once
// The promise of the manifest path helpers: whatever a server sends, a file goes below the
// installation folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "download/manifest.hpp"
#include "download/planning.hpp"
#include "fuzz_check.hpp"
#include "util/text.hpp"

namespace fuzz {

// An installation folder with a real folder and a link to the file system's root inside, in the temporary folder,
// removed when the run ends.
class InstallRoot {
public:
    InstallRoot() {
        std::error_code ec;
        const std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
        std::string pattern = ((ec ? std::filesystem::path{"/tmp"} : parent) / "qm-fuzz-install-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "Data" / "Textures");
        FUZZ_CHECK(::symlink("/", (dir_ / "link").c_str()) == 0);
        FUZZ_CHECK(::symlink("/", (dir_ / "Data" / "up").c_str()) == 0);
    }
    ~InstallRoot() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);  // the links inside are removed, never followed
    }
    InstallRoot(const InstallRoot&) = delete;
    InstallRoot& operator=(const InstallRoot&) = delete;
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

inline const std::filesystem::path& install_root() {
    static const InstallRoot root;
    return root.path();
}

inline void check_manifest_path(std::string_view game_path) {
    namespace dl = qm::download;
    const std::string normal = dl::normalize_manifest_path(game_path);
    FUZZ_CHECK(normal.find('\\') == std::string::npos);
    FUZZ_CHECK(normal.find("//") == std::string::npos);
    FUZZ_CHECK(!normal.starts_with('/'));
    FUZZ_CHECK(normal.size() <= game_path.size());
    FUZZ_CHECK(dl::normalize_manifest_path_for_match(game_path) == qm::ascii_lower(normal));

    if (const auto name = dl::filename_from_game_path(game_path)) {
        FUZZ_CHECK(!name->empty());
        FUZZ_CHECK(name->find_first_of("/\\") == std::string_view::npos);
        FUZZ_CHECK(game_path.find(*name) != std::string_view::npos);
    }

    const auto& root = install_root();
    const auto target = dl::safe_target_path(root, game_path);
    FUZZ_CHECK(target.has_value() == dl::resolve_manifest_path(game_path).has_value());
    if (!target)
        return;
    // Strictly below the folder, with nothing that could climb out of it. (Links on the way are
    // the writer's to replace: it never follows one.)
    const auto relative = target->lexically_relative(root);
    FUZZ_CHECK(!relative.empty());
    FUZZ_CHECK(target->native().starts_with(root.native() + "/"));
    std::filesystem::path walked = root;
    for (const auto& part : relative) {
        FUZZ_CHECK(part != "." && part != ".." && !part.empty());
        walked /= part;
    }
    FUZZ_CHECK(walked == *target);
    FUZZ_CHECK(target->native().find('\0') == std::string::npos);
}

}  // namespace fuzz
