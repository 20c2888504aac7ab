#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace qm {

// While it lives, the calling thread converts numbers and text as the C locale does.
class CLocaleOnThisThread {
public:
    CLocaleOnThisThread();
    ~CLocaleOnThisThread();
    CLocaleOnThisThread(CLocaleOnThisThread const&) = delete;
    CLocaleOnThisThread& operator=(CLocaleOnThisThread const&) = delete;

private:
    void* previous_;  // the thread's locale_t before, restored at the end
};

// Reads a JSON text the same way in every locale. The JSON reader hands a number with a fraction to the C library
// after putting the first byte of the locale's decimal point in place of the '.': in a locale whose decimal point
// is longer than a byte (ps_AF writes U+066B) it would read 1.5 as 1, or stop at its own assertion.
template <class J = nlohmann::json, class... Args>
J parse_json(Args&&... args) {
    CLocaleOnThisThread const c_locale;
    return J::parse(std::forward<Args>(args)...);
}

}  // namespace qm

namespace qm::discord {

// The JSON reader's description of a fault, without the library's "[json.exception.x.n] " prefix.
std::string json_error_text(nlohmann::json::exception const& e);

}  // namespace qm::discord
