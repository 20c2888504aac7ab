#include "presence/json_text.hpp"

#include <locale.h>

namespace qm {
namespace {

locale_t c_locale() {
    // Made once and kept for the life of the process, as every thread may use it at any time.
    static locale_t const c = newlocale(LC_ALL_MASK, "C", locale_t{});
    return c;
}

}  // namespace

CLocaleOnThisThread::CLocaleOnThisThread() : previous_{c_locale() ? uselocale(c_locale()) : locale_t{}} {}

CLocaleOnThisThread::~CLocaleOnThisThread() {
    if (previous_) {
        uselocale(static_cast<locale_t>(previous_));
    }
}

}  // namespace qm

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
