/*
 * Records one thread's id and passes closures to GLib's default main context, with or without
 * waiting for them to finish.
 */
#include "shell_gtk/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <future>
#include <thread>

namespace qm::gtk {
namespace {
std::atomic<std::thread::id> g_main_thread{};
}

void set_main_thread() {
    g_main_thread.store(std::this_thread::get_id());
}

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread.load();
}

void post_to_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    // GLib calls the function at once if this thread already owns the context.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void run_on_main(const std::function<void()>& fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    // Capturing by reference is sound because this frame stays alive, waiting, until the promise
    // is set.
    post_to_main([&] {
        fn();
        done.set_value();
    });
    future.wait();
}

}  // namespace qm::gtk
