#include "shell_gtk/tray.hpp"

namespace qm::gtk {

struct Tray::Impl {};

// The desktop tray is not wired in yet; the launcher runs without an icon.
std::expected<std::unique_ptr<Tray>, std::string> Tray::create(const shell::TraySpec&,
                                                               std::function<void(std::string_view)>,
                                                               std::function<void(shell::TrayClick)>) {
    return std::unique_ptr<Tray>(new Tray());
}

Tray::~Tray() = default;

}  // namespace qm::gtk
