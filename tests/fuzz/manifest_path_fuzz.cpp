// The manifest path normal form, the file-name extraction and the target path of a download.
#include "path_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::check_manifest_path(fuzz::text_of(data, size));
    return 0;
}
