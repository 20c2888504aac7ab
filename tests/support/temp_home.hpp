#pragma once
// A temporary HOME with XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR inside it; the old
// environment comes back when it goes.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qm::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path config_home() const { return home() / ".config"; }
    std::filesystem::path data_home() const { return home() / ".local/share"; }
    std::filesystem::path runtime_dir() const { return home() / "run"; }
    std::filesystem::path log_dir() const { return data_home() / "com.quillmar.dev/logs"; }

    // Sets (or with nullopt unsets) a variable until the home goes.
    void set_env(const std::string& name, const std::optional<std::string>& value);

private:
    TempDir dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a file (creating parent folders); answers its path.
std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// A path as the launcher's texts quote it: in double quotes, with '"' and '\\' escaped.
std::string quoted(const std::filesystem::path& path);

}  // namespace qm::test
