// The heap figures of the STATE reply, from glibc's allocator and the
// kernel's estimate of memory available to new allocations.
#ifndef FERLUX_SERVER_MEMORY_FIGURES_H_
#define FERLUX_SERVER_MEMORY_FIGURES_H_

#include <cstdint>

namespace ferlux {

struct MemoryFigures {
  std::int32_t used = 0;       // bytes allocated from the heap
  std::int32_t available = 0;  // heap's free bytes + MemAvailable
};

// Both figures capped at 2147483647.
MemoryFigures ReadMemoryFigures();

}  // namespace ferlux

#endif  // FERLUX_SERVER_MEMORY_FIGURES_H_
