#pragma once
// Interrupt: another thread's request that a long operation stop early. The operation asks it
// between its steps and while a request runs, and waits on it instead of sleeping, so that the
// request takes effect at once rather than after the wait.
#include <chrono>

namespace qm::rt {

class Interrupt {
public:
    virtual ~Interrupt() = default;
    virtual bool requested() const = 0;
    // Waits `duration`, or less when the interrupt is requested meanwhile; answers requested().
    virtual bool wait_for(std::chrono::nanoseconds duration) const = 0;
};

}  // namespace qm::rt
