// "installation.quilm" from a game folder: a record that decodes encodes to the bytes it came from.
#include <algorithm>

#include "config/installation.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto record = qm::config::decode_installation({data, size});
    if (!record)
        return 0;
    const auto bytes = qm::config::encode_installation(*record);
    // Bytes after the record are ignored, so the record is a prefix of the input.
    FUZZ_CHECK(bytes.size() <= size);
    FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), data));
    (void)record->debug_text();
    return 0;
}
