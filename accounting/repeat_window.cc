#include "accounting/repeat_window.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

namespace ferlux {
namespace {

// The slot index of a signature: its high bits, which the signature's final
// mixing spreads well.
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

void RepeatWindow::Slots::Zero() {
  // Pages given back read as zero when touched again.
  if (madvise(entries_, bytes_, MADV_DONTNEED) != 0) std::memset(entries_, 0, bytes_);
}

RepeatWindow::RepeatWindow(std::int64_t window_us)
    : window_us_(window_us), window_ticks_(window_us >> kTickShift), current_start_us_(0) {}

RepeatWindow::Entry* RepeatWindow::Table::Find(std::uint64_t signature) {
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = Home(signature, slots.size());; i = (i + 1) & mask) {
    Entry& entry = slots[i];
    if (entry.signature == signature) return &entry;
    if (entry.signature == 0) return nullptr;
  }
}

void RepeatWindow::Table::Put(const Entry& entry) {
  if (2 * (used + 1) > slots.size()) {
    Slots old(2 * slots.size());
    std::swap(old, slots);
    used = 0;
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (old[i].signature != 0) Put(old[i]);
    }
  }
  const std::size_t mask = slots.size() - 1;
  std::size_t i = Home(entry.signature, slots.size());
  while (slots[i].signature != 0) i = (i + 1) & mask;
  slots[i] = entry;
  ++used;
}

void RepeatWindow::Table::Clear() {
  // Back to a size that fits the last window's rate, no smaller than the first.
  const std::size_t fitting = std::max(kFirstTableSize, std::bit_ceil(4 * used + 1));
  if (fitting < slots.size()) {
    slots = Slots(fitting);
  } else {
    slots.Zero();
  }
  used = 0;
}

void RepeatWindow::Forget() {
  current_.used = 0;
  previous_.used = 0;
  current_.Clear();
  previous_.Clear();
  started_ = false;
}

void RepeatWindow::Rotate(std::int64_t timestamp_us) {
  if (!started_) {
    started_ = true;
    current_start_us_ = timestamp_us;
    return;
  }
  if (timestamp_us - current_start_us_ < window_us_ && current_.used < kMostSignatures) return;
  if (timestamp_us - current_start_us_ >= 2 * window_us_) current_.Clear();
  std::swap(current_, previous_);
  current_.Clear();
  current_start_us_ = timestamp_us;
}

bool RepeatWindow::SeenElsewhereOrRecord(std::uint64_t signature, std::int64_t timestamp_us,
                                         std::uint32_t origin) {
  Rotate(timestamp_us);
  const std::uint64_t key = Stored(signature);
  const auto ticks = static_cast<std::uint32_t>(timestamp_us >> kTickShift);
  auto within = [&](const Entry& entry) {
    const std::int64_t age = static_cast<std::int32_t>(ticks - entry.ticks);
    return age <= window_ticks_ && age >= -window_ticks_;
  };
  Entry* seen = current_.Find(key);
  if (seen == nullptr || !within(*seen)) {
    Entry* older = previous_.Find(key);
    if (older != nullptr && within(*older)) {
      if (older->origin != origin) return true;
    }
  } else if (seen->origin != origin) {
    return true;
  }
  if (seen != nullptr) {
    *seen = Entry{key, ticks, origin};
  } else {
    current_.Put(Entry{key, ticks, origin});
  }
  highest_size_ = std::max(highest_size_, Size());
  return false;
}

}  // namespace ferlux
