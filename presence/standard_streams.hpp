#pragma once

namespace qm {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed. A program started with one of them closed would
// otherwise hand that number to the next file or socket it opens, and everything meant for standard output would go
// there. Call first thing in main, before anything is opened.
void keep_standard_descriptors_open();

}  // namespace qm
