// The counting core's repeat window and signature as they were before the
// keyed, capped window: the reference the window benchmark compares against.
// Kept only here; nothing of the service uses it.
#ifndef FERLUX_BENCH_LEGACY_WINDOW_H_
#define FERLUX_BENCH_LEGACY_WINDOW_H_

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "packet/packet.h"

namespace ferlux::bench {
namespace legacy {

inline std::size_t Home(std::uint64_t signature, std::size_t size) {
  return static_cast<std::size_t>((signature * 0x9E3779B97F4A7C15ull) >> 20) & (size - 1);
}

inline std::uint64_t Stored(std::uint64_t signature) { return signature == 0 ? 1 : signature; }

inline std::uint64_t Mum(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t Word(const std::uint8_t* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace legacy

// The unkeyed signature of fixed constants.
inline std::uint64_t LegacySignature(const Packet& packet) {
  using legacy::Mum;
  using legacy::Word;
  constexpr std::uint64_t kSeed[] = {
      0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull,
      0x1d8e4e27c47d124full, 0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
      0xd6e8feb86659fd93ull, 0x94d049bb133111ebull, 0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull,
      0x4cf5ad432745937full, 0x6a09e667f3bcc909ull,
  };
  const std::uint64_t fields = static_cast<std::uint64_t>(packet.total_length) |
                               static_cast<std::uint64_t>(packet.identification) << 16 |
                               static_cast<std::uint64_t>(packet.fragment) << 32 |
                               static_cast<std::uint64_t>(packet.protocol) << 48 |
                               static_cast<std::uint64_t>(packet.payload_length) << 56;
  const std::uint8_t* src = packet.src.data();
  const std::uint8_t* dst = packet.dst.data();
  const std::uint8_t* p = packet.payload.data();
  const std::uint64_t ipv6_fields =
      static_cast<std::uint64_t>(packet.flow) << 32 | packet.fragment_id;
  return Mum(fields ^ kSeed[0], Word(src) ^ kSeed[1]) + Mum(ipv6_fields ^ kSeed[12], kSeed[13]) +
         Mum(Word(dst) ^ kSeed[2], Word(src + 8) ^ kSeed[3]) +
         Mum(Word(dst + 8) ^ kSeed[4], Word(p) ^ kSeed[5]) +
         Mum(Word(p + 8) ^ kSeed[6], Word(p + 16) ^ kSeed[7]) +
         Mum(Word(p + 24) ^ kSeed[8], Word(p + 32) ^ kSeed[9]) +
         Mum(Word(p + 40) ^ kSeed[10], Word(p + 48) ^ kSeed[11]);
}

class LegacyRepeatWindow {
 public:
  LegacyRepeatWindow() : window_ticks_(1000000 >> kTickShift) {}

  // True when signature was recorded from another origin within the window
  // around timestamp_us (the packet is then a copy and is not recorded).
  // Otherwise records it for origin and returns false. Allocates only when
  // the table is built again.
  bool SeenElsewhereOrRecord(std::uint64_t signature, std::int64_t timestamp_us,
                             std::uint32_t origin);

  // Starts loading the slot a later lookup of signature reads first: the
  // table is probed at random, and a large one lives in main memory.
  void Prefetch(std::uint64_t signature) const;

  // Moves the capture clock to timestamp_us without a packet (a live
  // interface that is quiet), so that a table left large by a burst shrinks.
  void Advance(std::int64_t timestamp_us);
  // Drops every signature and gives back the table's room (no packet can
  // follow that would be a copy of one seen).
  void Forget();

  // Signatures recorded since the table was last built (at least those in
  // the window, at most all it holds).
  std::size_t Size() const { return live_; }
  // The most signatures within the window found when the table was built
  // again.
  std::size_t HighestSize() const { return highest_size_; }
  // Slots of the table now.
  std::size_t TableSlots() const { return slots_.size(); }

 private:
  // 16 bytes. The time in units of 64 µs, modulo 2^32 (76 hours).
  struct Entry {
    std::uint64_t signature;  // 0: never written
    std::uint32_t ticks;
    std::uint32_t origin;
  };
  static constexpr int kTickShift = 6;
  static constexpr std::size_t kFirstTableSize = 1024;

  // Room for entries, all zero (never written) when made, mapped from the
  // system directly, so that a table given up returns its pages at once.
  class Slots {
   public:
    explicit Slots(std::size_t count)
        : entries_(nullptr), count_(count), bytes_(count * sizeof(Entry)) {
      void* room =
          mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (room == MAP_FAILED) throw std::bad_alloc();
      entries_ = static_cast<Entry*>(room);
    }
    ~Slots() {
      if (entries_ != nullptr) munmap(entries_, bytes_);
    }
    Slots(Slots&& other) noexcept
        : entries_(std::exchange(other.entries_, nullptr)),
          count_(std::exchange(other.count_, 0)),
          bytes_(std::exchange(other.bytes_, 0)) {}
    Slots& operator=(Slots&& other) noexcept {
      std::swap(entries_, other.entries_);
      std::swap(count_, other.count_);
      std::swap(bytes_, other.bytes_);
      return *this;
    }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    std::size_t size() const { return count_; }
    Entry& operator[](std::size_t i) { return entries_[i]; }
    const Entry* At(std::size_t i) const { return entries_ + i; }

   private:
    Entry* entries_;
    std::size_t count_;
    std::size_t bytes_;
  };

  // Within the window either way: a live packet held past the hold can be
  // counted after a later copy of it.
  bool Fresh(const Entry& entry, std::uint32_t now) const {
    const std::int64_t age = static_cast<std::int32_t>(now - entry.ticks);
    return age <= window_ticks_ && age >= -static_cast<std::int64_t>(window_ticks_);
  }
  std::size_t CountFresh(std::uint32_t now);
  void Rebuild(std::uint32_t now);
  void Sweep(std::uint32_t now);

  const std::uint32_t window_ticks_;
  Slots slots_{kFirstTableSize};  // a power of two in size
  std::size_t written_ = 0;       // slots ever written since the table was built
  std::size_t live_ = 0;          // an estimate between rebuilds: records made
  std::size_t highest_size_ = 0;
};

inline std::size_t LegacyRepeatWindow::CountFresh(std::uint32_t now) {
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].signature != 0 && Fresh(slots_[i], now)) ++fresh;
  }
  return fresh;
}

// A table of the size that the entries in the window need, holding just
// them.
inline void LegacyRepeatWindow::Rebuild(std::uint32_t now) {
  const std::size_t fresh = CountFresh(now);
  Slots old(std::max(kFirstTableSize, std::bit_ceil(4 * fresh + 1)));
  std::swap(old, slots_);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < old.size(); ++i) {
    const Entry& entry = old[i];
    if (entry.signature == 0 || !Fresh(entry, now)) continue;
    std::size_t at = legacy::Home(entry.signature, slots_.size());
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
inline void LegacyRepeatWindow::Sweep(std::uint32_t now) {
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
    std::size_t at = legacy::Home(entry.signature, size);
    while (slots_[at].signature != 0) at = (at + 1) & mask;
    slots_[at] = entry;
  }
  written_ = fresh;
  live_ = fresh;
  highest_size_ = std::max(highest_size_, fresh);
}

inline bool LegacyRepeatWindow::SeenElsewhereOrRecord(std::uint64_t signature,
                                                      std::int64_t timestamp_us,
                                                      std::uint32_t origin) {
  const std::uint64_t key = legacy::Stored(signature);
  const auto now = static_cast<std::uint32_t>(timestamp_us >> kTickShift);
  const std::size_t mask = slots_.size() - 1;
  Entry* reusable = nullptr;
  std::size_t at = legacy::Home(key, slots_.size());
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

inline void LegacyRepeatWindow::Prefetch(std::uint64_t signature) const {
  __builtin_prefetch(slots_.At(legacy::Home(legacy::Stored(signature), slots_.size())));
}

inline void LegacyRepeatWindow::Advance(std::int64_t timestamp_us) {
  const auto now = static_cast<std::uint32_t>(timestamp_us >> kTickShift);
  // Only a table larger than its first size can give anything back.
  if (slots_.size() > kFirstTableSize && 8 * CountFresh(now) < slots_.size()) Rebuild(now);
}

inline void LegacyRepeatWindow::Forget() {
  slots_ = Slots(kFirstTableSize);
  written_ = 0;
  live_ = 0;
}

}  // namespace ferlux::bench

#endif  // FERLUX_BENCH_LEGACY_WINDOW_H_
