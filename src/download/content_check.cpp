#include "download/content_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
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

// One reader's buffer: large enough that a read costs little beside hashing it, small enough that a cancel is seen
// within a few milliseconds.
constexpr std::size_t ContentReadChunkBytes = 512 * 1024;

ContentCheckOutcome check_one(const ContentCheckItem& item, std::span<unsigned char> buffer,
                              const std::function<bool()>& cancelled) {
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
        if (cancelled())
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
                                                const std::function<bool()>& cancelled, std::size_t workers) {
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
        for (std::size_t i = next++; i < order.size() && !cancelled(); i = next++)
            out[order[i]] = check_one(items[order[i]], {buffer.get(), ContentReadChunkBytes}, cancelled);
    };
    // The caller is one of the readers; the others come from the runtime's pool, which grows rather than queue them.
    const std::size_t helpers = std::min(std::max<std::size_t>(workers, 1), items.size()) - 1;
    std::vector<std::future<void>> running;
    running.reserve(helpers);
    for (std::size_t h = 0; h < helpers; ++h)
        running.push_back(rt::spawn_with_result(work));
    work();
    for (auto& helper : running)
        helper.get();
    return out;
}

}  // namespace qm::download
