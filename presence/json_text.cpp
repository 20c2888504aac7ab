#include "presence/json_text.hpp"

namespace qm::discord {

std::string json_error_text(nlohmann::json::exception const& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        auto const end = text.find("] ");
        if (end != std::string::npos) {
            text.erase(0, end + 2);
        }
    }
    return text;
}

}  // namespace qm::discord
