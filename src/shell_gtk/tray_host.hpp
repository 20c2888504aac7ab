#pragma once
// Whether the desktop can show a tray icon now. The indicator shows its icon through a
// StatusNotifier host, or, where there is none, in a system tray on the screen; with neither, the
// icon is nowhere to be seen.
#include <chrono>

namespace qm::gtk {

struct TrayHostTiming {
    // How long the StatusNotifier watcher on the session bus may take to answer.
    std::chrono::milliseconds WatcherAnswer{1000};
};

// A StatusNotifier host registered with the watcher on the session bus, or a system-tray manager
// (the owner of _NET_SYSTEM_TRAY_S<screen>) on the X screen. A watcher that does not say whether a
// host registered (no answer in time) counts as having one. Main thread only: it asks the display.
bool tray_icon_can_be_shown(const TrayHostTiming& timing = {});

}  // namespace qm::gtk
