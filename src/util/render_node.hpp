#pragma once
// Whether this machine can draw with a graphics processor.
#include <filesystem>

namespace qm {

// Whether the folder `dri` (normally /dev/dri) holds a render node that this process may open for
// reading and writing: a character device named "renderD<N>". Without one, OpenGL is emulated on
// the processor.
bool has_usable_render_node(const std::filesystem::path& dri);

}  // namespace qm
