#pragma once
// The window's work beside another launcher that holds the settings file's lock, as it does while it makes or rebuilds
// the file: the window's thread must never wait for it, however long the runtime's tasks would.
#include <filesystem>
#include <functional>
#include <memory>

#include "support/fake_shell.hpp"
#include "util/folder_lock.hpp"

namespace qm::test {

// The application handle and the log collector that the window's work uses, on `shell` over `log_dir` (made when
// missing), with the settings lock's wait set to an hour; all put back, and the settings cache emptied, when it goes.
class WindowGlobals {
public:
    WindowGlobals(const std::shared_ptr<FakeShell>& shell, const std::filesystem::path& log_dir);
    ~WindowGlobals();
    WindowGlobals(const WindowGlobals&) = delete;
    WindowGlobals& operator=(const WindowGlobals&) = delete;

private:
    FolderLockTiming saved_timing_;
};

// Runs `work` on a thread of its own while another process holds the lock beside `settings`; true when it ended
// within a bound far above what it takes, false when it waited for the other process. Either way the other process
// has let go and `work` has ended when this returns.
bool ends_while_settings_held_elsewhere(const std::filesystem::path& settings, const std::function<void()>& work);

}  // namespace qm::test
