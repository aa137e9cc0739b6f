// Starting a cache line's load ahead of its use.
#ifndef FERLUX_SUPPORT_PREFETCH_H_
#define FERLUX_SUPPORT_PREFETCH_H_

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace ferlux {

// Starts loading the cache line that holds address. A function that does
// nothing but prefetch can be taken for pure by the optimiser, and a call
// to it whose result is unused dropped with the prefetch: the empty volatile
// statement keeps it.
inline void PrefetchLine(const void* address) {
  __builtin_prefetch(address);
  asm volatile("" : : "r"(address));
}

#if defined(__x86_64__)
// Whether the processor has the prefetch for writing (CPUID 0x80000001,
// ECX bit 8). Read before its dynamic initialisation (by another static
// initialiser) it is false, and a plain prefetch is used: harmless.
inline bool ProcessorPrefetchesForWrite() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 8)) != 0;
}
inline const bool kPrefetchesForWrite = ProcessorPrefetchesForWrite();
#endif

// Starts taking the cache line that holds address for writing: a line last
// read or written on another core comes over owned, so that the stores that
// follow do not wait for it. A plain prefetch where the processor has no
// prefetch for writing.
inline void PrefetchLineForWrite(void* address) {
#if defined(__x86_64__)
  if (kPrefetchesForWrite) {
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
    return;
  }
#endif
  __builtin_prefetch(address, 1);
  asm volatile("" : : "r"(address));
}

inline constexpr std::size_t kCacheLineBytes = 64;

// Calls prefetch(line) for every cache line that object covers.
template <class T, class Prefetch>
void ForEachLineOf(T& object, Prefetch&& prefetch) {
  const auto first = reinterpret_cast<std::uintptr_t>(&object);
  for (std::uintptr_t line = first & ~(kCacheLineBytes - 1); line < first + sizeof(T);
       line += kCacheLineBytes) {
    prefetch(reinterpret_cast<void*>(line));
  }
}

// Every cache line of object.
template <class T>
void PrefetchObject(const T& object) {
  ForEachLineOf(object, [](const void* line) { PrefetchLine(line); });
}

// Every cache line of object, for writing.
template <class T>
void PrefetchObjectForWrite(T& object) {
  ForEachLineOf(object, [](void* line) { PrefetchLineForWrite(line); });
}

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_PREFETCH_H_
