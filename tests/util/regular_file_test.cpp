/*
 * Checks that files are opened, read and written only when they are regular files, and that a copy
 * stops at a given size. Most checks run from tables: a case puts some kind of file under a name,
 * the call is made, and the content or the exact error text is compared. The kinds include pipes,
 * sockets, devices, links and folders, some of which would block or never end if they were opened
 * or read carelessly. The write cases reuse one path, so what the previous case left must be
 * removed first.
 */
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Makes a sparse file of `size` bytes: large on paper, nothing on disk.
void make_sparse(const fs::path& path, off_t size) {
    // ftruncate sets the length without writing any data, so even a file of 2 GiB is made at once.
    UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

// The limit of 64 bytes is inclusive: 64 bytes are read and 65 are refused. A refused file should
// not be read at all, which matters for the sparse file and the endless device.
TEST(RegularFile, ReadsRegularFilesUpToTheLimitAndRefusesEverythingElseUnread) {
    test::TempDir dir;
    const auto d = dir.path();
    test::write_file(d / "small", "abc");
    test::write_file(d / "exact", std::string(64, 'x'));
    test::write_file(d / "over", std::string(65, 'x'));
    // The shift is done in off_t because 2 << 30 = 2147483648 does not fit a 32-bit int.
    make_sparse(d / "sparse", off_t{2} << 30);
    // Nobody opens the other end of this pipe. A plain blocking open for reading would wait for a
    // writer forever and hang the test.
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    // The device reports no useful size but delivers bytes without end, so a size check alone
    // would not stop it; its type has to be checked.
    fs::create_symlink("/dev/zero", d / "zero");
    fs::create_symlink(d / "small", d / "link");
    fs::create_directories(d / "folder");
    // A bound socket under the name.
    UniqueFd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // The address starts zeroed, and the path must be shorter than the field, so the copied bytes
    // are followed by a NUL.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (d / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    // Binding is what creates the socket's name in the folder.
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        std::string name;
        // Holds the expected content when `ok` is true and the expected error text otherwise.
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
    // Callers can tell the refusals apart without reading the text: a pipe has a kind of its own,
    // while a folder carries the system's error number.
    EXPECT_EQ(read_regular_file(d / "fifo", 64).error().kind(), FileCheckError::Kind::NotRegular);
    EXPECT_EQ(read_regular_file(d / "folder", 64).error().os_error(), EISDIR);
}

// Bound to a name that fits an address (at most 107 bytes), then moved where the test wants it.
void make_socket(const fs::path& at) {
    test::TempDir short_dir;
    const std::string bound = (short_dir.path() / "s").string();
    // The descriptor closes when this function returns, but the name stays in the folder as a
    // socket, which is all the cases need.
    UniqueFd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(bound.size(), sizeof addr.sun_path);
    std::copy(bound.begin(), bound.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A rename keeps the socket's type. It does not copy between file systems, so the short folder
    // and `at` must lie on the same one.
    fs::rename(bound, at);
}

// Writes through whatever the open answered; the content of the file afterwards, or the error's text.
std::string write_and_read(const fs::path& path, const WriteOptions& how) {
    // The open may create, empty or replace the file, depending on `how`; a refusal is returned as
    // text, so one table can hold both outcomes.
    auto fd = open_regular_file_for_writing(path, how);
    if (!fd)
        return "error: " + fd.error().text();
    // The three bytes go where the descriptor stands. From the start, "old text" becomes "new
    // text"; with append it becomes "old textnew". The descriptor is still open when the file is
    // read back.
    EXPECT_EQ(::write(fd->get(), "new", 3), 3);
    return test::read_file(path);
}

// Opening a pipe for writing would wait for a reader that never comes, so a wrong open shows up
// here as a hang rather than a failed comparison.
TEST(RegularFile, WritesOnlyRegularFilesAndNeverBlocks) {
    test::TempDir dir;
    const auto d = dir.path();
    const std::string old_text = "old text";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;  // empty: nothing there
        WriteOptions how;
        std::string result;
    };
    auto regular = [&](const fs::path& p) { test::write_file(p, old_text); };
    auto pipe = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    auto zero = [](const fs::path& p) { fs::create_symlink("/dev/zero", p); };
    // The target lies beside the link under a fixed name, so the loop can check afterwards whether
    // a refused write reached it.
    auto link_to_file = [&](const fs::path& p) {
        test::write_file(d / "target", old_text);
        fs::create_symlink(d / "target", p);
    };
    // With replace_other_kinds a pipe, socket or link is swapped for a new file, so even the
    // append cases end with just "new". Regular files and folders are not replaced: the first is
    // opened as it is, the second is still an error.
    const std::vector<Case> cases = {
        {"missing", {}, {}, "new"},
        {"regular, kept", regular, {}, "new text"},  // written from the start, the rest stays
        {"regular, appended", regular, {.append = true}, "old textnew"},
        {"regular, emptied", regular, {.truncate = true}, "new"},
        {"regular, made anew", regular, {.exclusive = true}, "error: File exists (os error 17)"},
        {"named pipe", pipe, {.append = true}, "error: not a regular file (a named pipe)"},
        {"named pipe, made anew", pipe, {.exclusive = true}, "error: File exists (os error 17)"},
        {"socket", make_socket, {}, "error: not a regular file (a socket)"},
        {"link to /dev/zero", zero, {.truncate = true}, "error: not a regular file (a character device)"},
        {"link to /dev/zero, not followed",
         zero,
         {.follow_links = false},
         "error: not a regular file (a symbolic link)"},
        {"link to a file", link_to_file, {.append = true}, "old textnew"},
        {"link to a file, not followed",
         link_to_file,
         {.follow_links = false},
         "error: not a regular file (a symbolic link)"},
        {"folder", [](const fs::path& p) { fs::create_directories(p); }, {}, "error: Is a directory (os error 21)"},
        // In a folder the caller owns, anything else under the name gives way to a new file.
        {"named pipe, replaced", pipe, {.replace_other_kinds = true}, "new"},
        {"socket, replaced", make_socket, {.append = true, .replace_other_kinds = true}, "new"},
        {"link to a file, replaced", link_to_file, {.append = true, .replace_other_kinds = true}, "new"},
        {"regular, not replaced", regular, {.replace_other_kinds = true}, "new text"},
        {"folder, not replaced",
         [](const fs::path& p) { fs::create_directories(p); },
         {.replace_other_kinds = true},
         "error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = d / "file";
        // Removing a link does not remove what it points at, so the target is deleted separately.
        // Both calls accept a name that does not exist.
        fs::remove_all(path);
        fs::remove_all(d / "target");
        // An empty function marks the case in which the path does not exist before the write.
        if (c.make)
            c.make(path);
        EXPECT_EQ(write_and_read(path, c.how), c.result);
        // A refused write touches neither the file nor what a link led to.
        if (c.result.starts_with("error") && c.name.starts_with("regular")) {
            // The content is compared only for regular files; reading a refused pipe back could
            // block.
            EXPECT_EQ(test::read_file(path), old_text);
        }
        // Most cases make no target, and there is nothing to compare for them.
        if (c.result.starts_with("error") && fs::exists(d / "target")) {
            EXPECT_EQ(test::read_file(d / "target"), old_text);
        }
    }

    // The same relative to an open folder.
    UniqueFd folder{::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    fs::remove_all(d / "file");
    ASSERT_EQ(::mkfifo((d / "file").c_str(), 0600), 0);
    // The name is looked up from the folder's descriptor, not from the working directory, and the
    // pipe is refused just as with a full path.
    EXPECT_EQ(open_regular_file_for_writing_at(folder.get(), "file", {}).error().kind(),
              FileCheckError::Kind::NotRegular);
    EXPECT_EQ(open_regular_file_at(folder.get(), "file").error().kind(), FileCheckError::Kind::NotRegular);
    fs::remove(d / "file");
    fs::create_symlink("/etc/hostname", d / "file");
    // The last argument turns off following links, so the link itself is refused, whatever kind of
    // file it leads to.
    EXPECT_EQ(open_regular_file_at(folder.get(), "file", false).error().text(), "not a regular file (a symbolic link)");
}

TEST(RegularFile, CopiesNoMoreThanTheSizeItWasGiven) {
    test::TempDir dir;
    const auto target = dir.path() / "copy";
    // An endless source: only the given size arrives.
    UniqueFd zero{::open("/dev/zero", O_RDONLY | O_CLOEXEC)};
    UniqueFd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    // The result is 0 on success. The source never ends, so the copy can finish only by counting
    // its bytes.
    ASSERT_EQ(copy_file_bytes(zero.get(), out.get(), 100'000), 0);
    EXPECT_EQ(fs::file_size(target), 100'000u);
    // A source that ends earlier ends the copy.
    test::write_file(dir.path() / "short", "short");
    auto in = open_regular_file(dir.path() / "short");
    ASSERT_TRUE(in);
    ASSERT_EQ(::ftruncate(out.get(), 0), 0);
    // Emptying the file does not move the write position, which still stands at 100000. Without
    // this seek the five new bytes would land behind a gap of 100000 zero bytes.
    ASSERT_EQ(::lseek(out.get(), 0, SEEK_SET), 0);
    // The size is an upper bound: the source ends after 5 of the 1000 bytes, and that still counts
    // as success.
    ASSERT_EQ(copy_file_bytes(in->fd.get(), out.get(), 1000), 0);
    EXPECT_EQ(test::read_file(target), "short");
}

}  // namespace
}  // namespace qm
