#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qm::discord {

// The JSON reader's description of a fault, without the library's "[json.exception.x.n] " prefix.
std::string json_error_text(nlohmann::json::exception const& e);

}  // namespace qm::discord
