#pragma once

namespace qm::web_process {

// The engine's allocator gives the memory that its heap frees back to the system only once it has
// lain free for a while (300 ms, looked at every 100 ms). Painting frees megabytes and takes them
// again within that time, so the process holds both for a moment. This has it look every 10 ms and
// give back what has lain free for 5 ms. The engine offers both as exported variables outside its
// public headers; they are changed only where they are found with values of the expected kind
// (milliseconds as a floating-point number, nanoseconds as an unsigned integer). True if changed.
bool return_free_memory_sooner();

}  // namespace qm::web_process
