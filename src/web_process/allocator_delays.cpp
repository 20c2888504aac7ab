#include "web_process/allocator_delays.hpp"

#include <dlfcn.h>

#include <cstdint>

namespace qm::web_process {

namespace {

constexpr double LookEveryMs = 10;
constexpr std::uint64_t FreeForNs = 5'000'000;
// Values of the expected kind lie within a minute; anything else is not what this was written for.
constexpr double LongestMs = 60'000;
constexpr std::uint64_t LongestNs = 60'000'000'000ULL;

}  // namespace

bool return_free_memory_sooner() {
    auto* look_every = static_cast<double*>(dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds"));
    auto* free_for = static_cast<std::uint64_t*>(dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta"));
    if (!look_every || !free_for)
        return false;
    if (!(*look_every > 0 && *look_every <= LongestMs) || *free_for == 0 || *free_for > LongestNs)
        return false;
    // The allocator's own thread reads both on each round; an aligned 8-byte store is whole on the
    // machines this is built for, and either value alone is a valid setting.
    *look_every = LookEveryMs;
    *free_for = FreeForNs;
    return true;
}

}  // namespace qm::web_process
