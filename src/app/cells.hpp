#pragma once
// Process-wide values that start-up sets once and everything else reads.
#include <string>

#include "runtime/once_cell.hpp"
#include "shell/shell.hpp"

namespace qm::app {

// The launcher API base URL, fixed before the application is built.
inline rt::OnceCell<std::string> SERVER_URL;
// The running application.
inline rt::OnceCell<shell::AppHandle> APP_HANDLE;

// Convenience: the handle, or nullptr before start-up has set it.
inline shell::AppHandle app_handle() {
    const auto* h = APP_HANDLE.get();
    return h ? *h : nullptr;
}

}  // namespace qm::app
