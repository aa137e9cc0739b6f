#include "server/memory_figures.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

namespace ferlux {
namespace {

constexpr std::uint64_t kFigureCap = std::numeric_limits<std::int32_t>::max();

std::int32_t Capped(std::uint64_t bytes) {
  return static_cast<std::int32_t>(std::min(bytes, kFigureCap));
}

// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
std::uint64_t SystemMemoryAvailable() {
  // Lines read "MemAvailable:   123456 kB"; some other lines have no unit.
  std::ifstream meminfo("/proc/meminfo");
  constexpr std::string_view kKey = "MemAvailable:";
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.compare(0, kKey.size(), kKey) == 0) {
      return std::strtoull(line.c_str() + kKey.size(), nullptr, 10) * 1024;
    }
  }
  return 0;
}

}  // namespace

MemoryFigures ReadMemoryFigures() {
  const struct mallinfo2 heap = mallinfo2();
  MemoryFigures figures;
  figures.used = Capped(std::uint64_t{heap.uordblks} + heap.hblkhd);
  figures.available = Capped(std::uint64_t{heap.fordblks} + SystemMemoryAvailable());
  return figures;
}

}  // namespace ferlux
