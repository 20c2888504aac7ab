#pragma once
// The tray icon with its menu.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace qm::gtk {

struct TrayFailure {
    std::string text;
    // The image could not be written where the indicator reads it: the desktop cannot show this icon,
    // as a desktop without a tray cannot show any.
    bool icon_unwritable = false;
};

class Tray {
public:
    static std::expected<std::unique_ptr<Tray>, TrayFailure> create(const shell::TraySpec& desc,
                                                                    std::function<void(std::string_view)> on_menu,
                                                                    std::function<void(shell::TrayClick)> on_click);
    ~Tray();

private:
    Tray() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::gtk
