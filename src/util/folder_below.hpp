#pragma once
// Folders inside a folder whose content comes from outside (a game folder that a server's file
// list fills): opened one component at a time relative to an open folder, never through a link.
#include <expected>
#include <filesystem>
#include <string_view>

#include "util/fd.hpp"

namespace qm {

// Opens the folder at `path` (empty: the working folder), following links: the caller chose it.
// With `create`, a missing folder is made first, together with its missing ancestors: each one
// made in its parent through the parent's descriptor and opened without following a link, and
// given the parent's owner and group where it is another's (take_folder_owner()).
std::expected<UniqueFd, int> open_folder(const std::filesystem::path& path, bool create = false);

// Opens the folder `relative` ("/"-separated; empty names `root` itself) below the open folder
// `root`, creating every missing folder on the way, each given the owner and group of the folder
// that holds it as open_folder() gives them; a folder that stood there is left as it is. A link
// found where a folder belongs is removed (the link itself, never what it leads to) and a real
// folder made in its place; anything else that is not a folder fails with ENOTDIR. "." and ".."
// components fail with EINVAL. Answers the open folder or the errno of the step that failed.
std::expected<UniqueFd, int> open_folder_below(int root, std::string_view relative);

}  // namespace qm
