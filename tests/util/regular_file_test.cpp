#include "util/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Makes a sparse file of `size` bytes: large on paper, nothing on disk.
void make_sparse(const fs::path& path, off_t size) {
    UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

TEST(RegularFile, ReadsRegularFilesUpToTheLimitAndRefusesEverythingElseUnread) {
    test::TempDir dir;
    const auto d = dir.path();
    test::write_file(d / "small", "abc");
    test::write_file(d / "exact", std::string(64, 'x'));
    test::write_file(d / "over", std::string(65, 'x'));
    make_sparse(d / "sparse", off_t{2} << 30);
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", d / "zero");
    fs::create_symlink(d / "small", d / "link");
    fs::create_directories(d / "folder");
    // A bound socket under the name.
    UniqueFd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (d / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        std::string name;
        std::string content_or_error;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"small", "abc", true},
        {"link", "abc", true},  // a link to a regular file is read as that file
        {"exact", std::string(64, 'x'), true},
        {"over", "the file holds 65 bytes, more than the limit of 64", false},
        {"sparse", "the file holds 2147483648 bytes, more than the limit of 64", false},
        {"fifo", "not a regular file (a named pipe)", false},
        {"zero", "not a regular file (a character device)", false},
        {"sock", "not a regular file (a socket)", false},
        {"folder", "Is a directory (os error 21)", false},
        {"missing", "No such file or directory (os error 2)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_regular_file(d / c.name, 64);
        if (c.ok) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, c.content_or_error);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text(), c.content_or_error);
        }
    }
    EXPECT_EQ(read_regular_file(d / "fifo", 64).error().kind(), FileCheckError::Kind::NotRegular);
    EXPECT_EQ(read_regular_file(d / "folder", 64).error().os_error(), EISDIR);
}

}  // namespace
}  // namespace qm
