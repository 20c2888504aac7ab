#pragma once
// Small file helpers shared by the modules: existence and whole writes.
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/regular_file.hpp"

namespace qm {

// Existence as the user means it: symbolic links are followed, any failure is "missing".
bool path_exists(const std::filesystem::path& path);

// Writes the whole of `data` to `fd`, again after EINTR and short writes. The error is
// "<system message> (os error N)", or "failed to write whole buffer" when nothing more is taken.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// The name of the new file that write_and_rename() writes beside `path` first: ".<file name>.<pid>.<n>.tmp". A process
// killed half-way leaves it behind; the pid says whether its writer may still be at work.
std::string replacement_temporary_name(const std::filesystem::path& path, pid_t pid, unsigned n);

// Puts `bytes` under the name `path` through a new file beside it: made exclusively and never through a link (with
// `mode` less the umask), handed to `prepare` before anything is written to it (to set its permission bits or its
// owner; answers 0 or the errno that ends the write), written whole, flushed to disk, renamed over `path`, and the
// folder flushed after it so that the rename outlives a crash too. A write that fails (a full disk) or a crash leaves
// what stood under the name whole, never an empty or cut file; a failure removes the new file. What stands under the
// name is not looked at: whether it may be replaced is the caller's to decide.
std::expected<void, FileCheckError> write_and_rename(const std::filesystem::path& path, std::string_view bytes,
                                                     mode_t mode = 0666,
                                                     const std::function<int(int fd)>& prepare = {});

// Gives `fd`, a new file written to take the place of the file whose status is `old`, that file's owner and group and
// the permission bits `mode` (the nine rwx bits of it: never set-user-ID, set-group-ID or sticky). A launcher run as
// root (a repair from a root shell) in a player's folder must not leave the player a file of root's that they can no
// longer read. The owner and group are kept where the process may set them: only a privileged process gives a file
// away; any other keeps the group where the user belongs to it, and otherwise the file becomes the user's own (noted
// once in the log, at Debug, with `path`). Only ever `fd` changes, never what stands under a name: the folder's owner
// may have put anything there. Answers 0 or the errno of fchmod(2).
int keep_owner_and_mode(int fd, const struct stat& old, mode_t mode, const std::filesystem::path& path);

// Gives `fd`, a file or folder just made in the folder whose status is `folder`, that folder's owner and group where
// its owner is another's and `fd` is this process's own: a launcher run as root (a Download from a root shell) in a
// player's folder must not add files or folders of root's that the player can no longer write in or replace. A file
// given away that way keeps only its nine permission bits, never a set-user-ID or set-group-ID one; a folder keeps what
// the file system gave it (the set-group-ID bit of a set-group-ID parent). Where the owner cannot be set (a process
// that is not root, a file system without owners) the entry stays as it is, noted once in the log, at Debug, with
// `path`. Only ever `fd` changes, never what stands under a name. Answers 0 or the errno of fchmod(2).
int take_folder_owner(int fd, const struct stat& folder, const std::filesystem::path& path);

// Who a file that replace_file_contents() makes, where none stood, belongs to: the process's user (and group), or the
// owner and group of its folder, as take_folder_owner() gives them.
enum class NewFileOwner { Process, Folder };

// Replaces the file at `path` with `bytes`, or makes it, through a new file beside it that is flushed to disk and
// renamed into place: a write that fails (a full disk) or a crash leaves the old file whole, never an empty or cut
// one. Only a regular file is replaced: a folder under the name answers EISDIR, a link, a named pipe or a device
// FileCheckError::Kind::NotRegular, and nothing is written through them. The file keeps its owner and group (as
// keep_owner_and_mode() can) and its permission bits; a new one gets `mode` less the umask. With `keep_mode` false the
// file takes `mode` whatever it had (a copy that carries its source's bits), still with the old owner and group. Only
// the nine rwx bits are kept or given: the file is never set-user-ID, set-group-ID or sticky. A new file belongs to
// `new_file_owner`.
std::expected<void, FileCheckError> replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                                          mode_t mode = 0666, bool keep_mode = true,
                                                          NewFileOwner new_file_owner = NewFileOwner::Process);

}  // namespace qm
