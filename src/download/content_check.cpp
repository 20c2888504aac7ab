#include "download/content_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <span>

#include "runtime/runtime.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/sha1.hpp"
#include "util/text.hpp"

namespace qm::download {

namespace {

using Verdict = ContentCheckOutcome::Verdict;

ContentCheckOutcome check_one(const ContentCheckItem& item, std::span<unsigned char> buffer,
                              const std::function<bool()>& go_on) {
    auto file = open_regular_file(item.place);
    if (!file)
        return {Verdict::Unreadable, file.error().text()};
    // Changed since the planning looked at its size: not the manifest's file, whatever it holds.
    if (file->size != item.size)
        return {Verdict::Changed, {}};
    (void)::posix_fadvise(file->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto digest = Sha1::start();
    if (!digest)
        return {Verdict::Unreadable, "SHA-1 is not available"};
    for (std::uint64_t left = file->size; left > 0;) {
        if (!go_on())
            return {Verdict::NotChecked, {}};
        const ssize_t n = ::read(file->fd.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {Verdict::Unreadable, last_os_error_text()};
        if (n == 0)  // cut short since it was opened
            return {Verdict::Changed, {}};
        digest->update(buffer.data(), static_cast<std::size_t>(n));
        left -= static_cast<std::uint64_t>(n);
    }
    const bool same = ascii_equal_ignoring_case(digest->finish_hex(), trim_white_space(item.sha1));
    return {same ? Verdict::Same : Verdict::Changed, {}};
}

}  // namespace

std::vector<ContentCheckOutcome> check_contents(const std::vector<ContentCheckItem>& items,
                                                const std::function<bool()>& go_on, std::size_t workers) {
    std::vector<ContentCheckOutcome> out(items.size());
    if (items.empty())
        return out;
    // The largest first: a big file started last would keep one reader busy long after the others are done.
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].size > items[b].size; });

    std::atomic<std::size_t> next{0};
    // noexcept: the helpers use the caller's stack, which must not unwind while they run.
    auto work = [&]() noexcept {
        const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(ContentReadChunkBytes);
        for (std::size_t i = next++; i < order.size() && go_on(); i = next++)
            out[order[i]] = check_one(items[order[i]], {buffer.get(), ContentReadChunkBytes}, go_on);
    };
    // The caller is one of the readers; the others come from the runtime's pool, as many as can start: where no thread
    // can (a limit on threads), the check goes on with those it has, and no reader is left to start after it returned.
    // The count lives beside the helpers, which let go of it after they are done with this frame.
    struct Helpers {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t running = 0;
    };
    const auto helpers = std::make_shared<Helpers>();
    const std::size_t wanted = std::min(std::max<std::size_t>(workers, 1), items.size()) - 1;
    for (std::size_t h = 0; h < wanted; ++h) {
        {
            std::lock_guard lock{helpers->mutex};
            ++helpers->running;
        }
        bool started = false;
        try {
            started = rt::try_spawn([&work, helpers] {
                work();
                std::lock_guard lock{helpers->mutex};
                --helpers->running;
                helpers->done.notify_all();
            });
        } catch (...) {  // no memory to queue it: as if it could not start
        }
        if (!started) {
            std::lock_guard lock{helpers->mutex};
            --helpers->running;
            break;
        }
    }
    work();
    std::unique_lock lock{helpers->mutex};
    helpers->done.wait(lock, [&] { return helpers->running == 0; });
    return out;
}

}  // namespace qm::download
