#pragma once
// The tray icon with its menu.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace qm::gtk {

class Tray {
public:
    static std::expected<std::unique_ptr<Tray>, std::string> create(const shell::TraySpec& desc,
                                                                    std::function<void(std::string_view)> on_menu,
                                                                    std::function<void(shell::TrayClick)> on_click);
    ~Tray();

private:
    Tray() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::gtk
