/*
 * Gives a test a temporary folder and points HOME and the XDG variables at folders made for it,
 * with helpers that write, read and quote files. TempHome makes the folders before it sets the
 * variables; set_env remembers what each variable held, and the destructor puts that back. The
 * environment belongs to the whole process, so homes that overlap must end in reverse order.
 */
#include "support/temp_home.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_root.hpp"

namespace qm::test {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a buffer of its own that it may
    // change.
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Tests may take permissions away; the folder goes all the same.
    remove_tree(path_);
}

TempHome::TempHome() {
    std::filesystem::create_directories(config_home());
    std::filesystem::create_directories(data_home());
    std::filesystem::create_directories(runtime_dir());
    // create_directories leaves the mode to the umask, while the XDG rules want a runtime folder
    // open to its owner alone (0700).
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    set_env("HOME", home().string());
    set_env("XDG_CONFIG_HOME", config_home().string());
    set_env("XDG_DATA_HOME", data_home().string());
    set_env("XDG_RUNTIME_DIR", runtime_dir().string());
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name is saved, so a second one cannot replace the value from
    // before the test. nullopt stands for a variable that was not set.
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>{old} : std::nullopt;
    }
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string quoted(const std::filesystem::path& path) {
    std::string out = "\"";
    for (char c : path.native()) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace qm::test
