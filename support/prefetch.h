// Starting a cache line's load ahead of its use.
#ifndef FERLUX_SUPPORT_PREFETCH_H_
#define FERLUX_SUPPORT_PREFETCH_H_

namespace ferlux {

// Starts loading the cache line that holds address. A function that does
// nothing but prefetch can be taken for pure by the optimiser, and a call
// to it whose result is unused dropped with the prefetch: the empty volatile
// statement keeps it.
inline void PrefetchLine(const void* address) {
  __builtin_prefetch(address);
  asm volatile("" : : "r"(address));
}

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_PREFETCH_H_
