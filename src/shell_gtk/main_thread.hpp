#pragma once
// Posting work to the GTK main thread from any thread.
#include <functional>

namespace qm::gtk {

// Marks the calling thread as the one that runs the GTK main loop.
void set_main_thread();
bool on_main_thread();
// Queues `fn` on the main loop; never waits.
void post_to_main(std::function<void()> fn);
// Runs `fn` on the main thread and waits for it (runs it at once when already there).
void run_on_main(const std::function<void()>& fn);

}  // namespace qm::gtk
