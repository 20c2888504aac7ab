#pragma once
// Whether the desktop can show a tray icon now. The indicator shows its icon through a
// StatusNotifier host, or, where there is none, in a system tray on the screen; with neither, the
// icon is nowhere to be seen.
#include <chrono>
#include <functional>
#include <memory>

namespace qm::gtk {

// Follows the StatusNotifier watcher on the session bus and the system-tray manager (the owner of
// _NET_SYSTEM_TRAY_S<screen>) on the X screen. The watcher's answer is kept up to date in the
// background (its name on the bus, its host signals, asynchronous reads), so that asking never
// waits on the bus: a watcher that holds its name but does not answer would otherwise hold up the
// main loop. Main thread only.
class TrayHostWatch {
public:
    // `changed` runs on the main thread whenever the answer may have changed.
    static std::unique_ptr<TrayHostWatch> start(std::function<void()> changed);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // A StatusNotifier host registered with the watcher, or a system-tray manager on the screen. A
    // watcher that has not said whether a host registered (no answer yet, or none at all) counts as
    // having one, and so does the time before the bus has said whether there is a watcher.
    bool icon_can_be_shown() const;

    // Sends what the launcher still has queued for the session bus (the tray menu's answers), waiting
    // at most `limit`: a process that ends right after would leave the caller without its answer.
    void flush_bus(std::chrono::milliseconds limit);

private:
    TrayHostWatch() = default;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::gtk
