#include "accounting/repeat_window.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

namespace ferlux {
namespace {

// The slot index of a signature: its high bits after a multiplication,
// which spreads any bits of the signature.
std::size_t Home(std::uint64_t signature, std::size_t size) {
  return static_cast<std::size_t>((signature * 0x9E3779B97F4A7C15ull) >> 20) & (size - 1);
}

std::uint64_t Stored(std::uint64_t signature) { return signature == 0 ? 1 : signature; }

}  // namespace

RepeatWindow::Slots::Slots(std::size_t count)
    : entries_(nullptr), count_(count), bytes_(count * sizeof(Entry)) {
  void* room = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) throw std::bad_alloc();
  entries_ = static_cast<Entry*>(room);
}

RepeatWindow::Slots::~Slots() {
  if (entries_ != nullptr) munmap(entries_, bytes_);
}

RepeatWindow::Slots::Slots(Slots&& other) noexcept
    : entries_(std::exchange(other.entries_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      bytes_(std::exchange(other.bytes_, 0)) {}

RepeatWindow::Slots& RepeatWindow::Slots::operator=(Slots&& other) noexcept {
  std::swap(entries_, other.entries_);
  std::swap(count_, other.count_);
  std::swap(bytes_, other.bytes_);
  return *this;
}

RepeatWindow::RepeatWindow(std::int64_t window_us)
    : window_ticks_(static_cast<std::uint32_t>(window_us >> kTickShift)) {}

std::size_t RepeatWindow::CountFresh(std::uint32_t now) {
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].signature != 0 && Fresh(slots_[i], now)) ++fresh;
  }
  return fresh;
}

// A table of the size that the entries in the window need, holding just
// them.
void RepeatWindow::Rebuild(std::uint32_t now) {
  const std::size_t fresh = CountFresh(now);
  Slots old(std::max(kFirstTableSize, std::bit_ceil(4 * fresh + 1)));
  std::swap(old, slots_);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < old.size(); ++i) {
    const Entry& entry = old[i];
    if (entry.signature == 0 || !Fresh(entry, now)) continue;
    std::size_t at = Home(entry.signature, slots_.size());
    while (slots_[at].signature != 0) at = (at + 1) & mask;
    slots_[at] = entry;
  }
  written_ = fresh;
  live_ = fresh;
  highest_size_ = std::max(highest_size_, fresh);
}

// Empties the slots of entries out of the window, then places every entry
// again from its home slot, walking from an empty slot so that each probe
// sequence is whole again before it is used. Sequential, no allocation.
void RepeatWindow::Sweep(std::uint32_t now) {
  const std::size_t size = slots_.size();
  const std::size_t mask = size - 1;
  std::size_t fresh = 0;
  std::size_t start = size;
  for (std::size_t i = 0; i < size; ++i) {
    Entry& entry = slots_[i];
    if (entry.signature != 0 && !Fresh(entry, now)) entry.signature = 0;
    if (entry.signature == 0) {
      if (start == size) start = i;
    } else {
      ++fresh;
    }
  }
  for (std::size_t k = 1; k <= size; ++k) {
    const std::size_t i = (start + k) & mask;
    if (slots_[i].signature == 0) continue;
    const Entry entry = slots_[i];
    slots_[i].signature = 0;
    std::size_t at = Home(entry.signature, size);
    while (slots_[at].signature != 0) at = (at + 1) & mask;
    slots_[at] = entry;
  }
  written_ = fresh;
  live_ = fresh;
  highest_size_ = std::max(highest_size_, fresh);
}

bool RepeatWindow::SeenElsewhereOrRecord(std::uint64_t signature, std::int64_t timestamp_us,
                                         std::uint32_t origin) {
  const std::uint64_t key = Stored(signature);
  const auto now = static_cast<std::uint32_t>(timestamp_us >> kTickShift);
  const std::size_t mask = slots_.size() - 1;
  Entry* reusable = nullptr;
  std::size_t at = Home(key, slots_.size());
  for (;; at = (at + 1) & mask) {
    Entry& entry = slots_[at];
    if (entry.signature == 0) break;
    if (!Fresh(entry, now)) {
      if (reusable == nullptr) reusable = &entry;
      continue;
    }
    if (entry.signature != key) continue;
    if (entry.origin != origin) return true;
    entry.ticks = now;  // seen again on its own interface: counted, and kept longer
    return false;
  }
  if (reusable != nullptr) {
    *reusable = Entry{key, now, origin};
  } else {
    slots_[at] = Entry{key, now, origin};
    ++written_;
  }
  ++live_;
  if (2 * written_ > slots_.size()) {
    Sweep(now);
    // The window needs more than a quarter of the table: a larger one.
    if (4 * written_ > slots_.size()) Rebuild(now);
  }
  return false;
}

void RepeatWindow::Prefetch(std::uint64_t signature) const {
  __builtin_prefetch(slots_.At(Home(Stored(signature), slots_.size())));
}

void RepeatWindow::Advance(std::int64_t timestamp_us) {
  const auto now = static_cast<std::uint32_t>(timestamp_us >> kTickShift);
  // Only a table larger than its first size can give anything back.
  if (slots_.size() > kFirstTableSize && 8 * CountFresh(now) < slots_.size()) Rebuild(now);
}

void RepeatWindow::Forget() {
  slots_ = Slots(kFirstTableSize);
  written_ = 0;
  live_ = 0;
}

}  // namespace ferlux
