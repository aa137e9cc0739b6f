#include "accounting/repeat_window.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace ferlux {
namespace {

// The steps each packet takes: records aged out, and slots moved over while
// the index is resized. More ageing than records made, so that a jump of
// the capture clock empties the log within a few times its size of packets;
// moving fast enough that the new index is done long before it is full.
constexpr std::size_t kAgeStepsPerPacket = 4;
constexpr std::size_t kMoveStepsPerPacket = 16;
// The steps of one idle round: well under a millisecond.
constexpr std::size_t kIdleSteps = 4096;

constexpr std::size_t kBlockBytes = 16384 * sizeof(std::uint64_t);
// An index given up goes back to the system in pieces: all of a large one at
// once costs the system milliseconds.
constexpr std::size_t kPageBytes = 4096;
// How many records ahead of the tail their index slots are loaded.
constexpr std::size_t kPrefetchRecords = 8;
constexpr std::size_t kRetireBytesPerStep = 64 * kPageBytes;

// a - b, saturated: capture times can be anything a file holds.
__int128 Difference(std::int64_t a, std::int64_t b) {
  return static_cast<__int128>(a) - static_cast<__int128>(b);
}

std::uint32_t HighOf(std::uint64_t signature) {
  const auto high = static_cast<std::uint32_t>(signature >> 32);
  return high != 0 ? high : 1;  // 0 marks an empty slot
}

}  // namespace

RepeatWindow::Mapping::Mapping(std::size_t bytes) noexcept {
  bytes = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
  void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return;
  words_ = static_cast<std::uint64_t*>(room);
  bytes_ = bytes;
}

RepeatWindow::Mapping::~Mapping() {
  if (words_ != nullptr) munmap(words_, bytes_);
}

void RepeatWindow::Mapping::GiveBackSome(std::size_t bytes) {
  if (bytes >= bytes_) {
    *this = Mapping();
    return;
  }
  bytes_ -= bytes;
  munmap(reinterpret_cast<char*>(words_) + bytes_, bytes);
}

RepeatWindow::Mapping::Mapping(Mapping&& other) noexcept
    : words_(std::exchange(other.words_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

RepeatWindow::Mapping& RepeatWindow::Mapping::operator=(Mapping&& other) noexcept {
  std::swap(words_, other.words_);
  std::swap(bytes_, other.bytes_);
  return *this;
}

RepeatWindow::RepeatWindow(std::size_t memory_mib, std::int64_t window_us)
    : window_us_(window_us),
      far_us_(window_us + window_us / 8),
      limit_bytes_(std::clamp(memory_mib, kLeastRepeatMemoryMiB, kMostRepeatMemoryMiB) << 20),
      blocks_(std::bit_ceil(std::max<std::size_t>(2, limit_bytes_ / kBlockBytes))) {}

std::size_t RepeatWindow::MemoryBytes() const {
  return (mapped_blocks_ + (spare_ ? 1 : 0)) * kBlockBytes + index_.room.Bytes() +
         old_.room.Bytes() + retiring_.Bytes();
}

// --- the log ---

void RepeatWindow::ReleaseBlock(std::uint64_t block) {
  Mapping& room = blocks_[block & (blocks_.size() - 1)];
  if (!spare_) {
    spare_ = std::move(room);
  } else {
    room = Mapping();
  }
  --mapped_blocks_;
}

bool RepeatWindow::PopTail() {
  if (tail_ == head_) return false;
  const std::uint64_t header = Word(tail_);
  const std::size_t size = (header >> 1) & 0x1F;
  const std::uint64_t block = tail_ / kBlockWords;
  if (size == 0) {
    tail_ = (block + 1) * kBlockWords;  // the rest of the block is unused
  } else {
    if ((header & kDead) == 0) {
      EraseEntry((header & 0xFFFFFFFF00000000ull) | static_cast<std::uint32_t>(tail_));
      --entries_;
    }
    tail_ += size;
  }
  if (tail_ / kBlockWords != block) ReleaseBlock(block);
  PrefetchTailEntry();
  return true;
}

// The records about to leave were made about a window ago: their index
// slots are long out of the cache. Loading starts a few records ahead.
void RepeatWindow::PrefetchTailEntry() {
  if (ahead_ <= tail_) {
    ahead_ = tail_;
    ahead_records_ = 0;
  } else if (ahead_records_ != 0) {
    --ahead_records_;
  }
  while (ahead_records_ < kPrefetchRecords && ahead_ < head_ && index_.room) {
    const std::uint64_t header = Word(ahead_);
    const std::size_t size = header >> 1 & 0x1F;
    if (size == 0) {
      ahead_ = (ahead_ / kBlockWords + 1) * kBlockWords;
      continue;
    }
    if ((header & kDead) == 0) {
      __builtin_prefetch(
          &index_.Slots()[Home(static_cast<std::uint32_t>(header >> 32), index_.slots)]);
    }
    ahead_ += size;
    ++ahead_records_;
  }
}

void RepeatWindow::EvictTail() {
  if (tail_ == head_) return;
  const std::uint64_t header = Word(tail_);
  if ((header >> 1 & 0x1F) != 0 && (header & kDead) == 0) {
    const __int128 age = Difference(last_us_, static_cast<std::int64_t>(Word(tail_ + 1)));
    if (age <= window_us_ && age >= -window_us_) ++overflows_;
  }
  PopTail();
}

void RepeatWindow::DropTailBlock() {
  const std::uint64_t block = tail_ / kBlockWords;
  while (tail_ != head_ && tail_ / kBlockWords == block) EvictTail();
}

bool RepeatWindow::TakeBlock() {
  const bool ring_full = mapped_blocks_ == blocks_.size();
  const bool over_limit = MemoryBytes() + (spare_ ? 0 : kBlockBytes) > limit_bytes_;
  if (ring_full || over_limit) {
    // The head lies in a later block, so the tail block empties.
    if (mapped_blocks_ < 2) return false;
    DropTailBlock();
  }
  Mapping room = spare_ ? std::move(spare_) : Mapping(kBlockBytes);
  if (!room) {
    if (mapped_blocks_ < 2) return false;
    DropTailBlock();
    room = std::move(spare_);
    if (!room) return false;
  }
  blocks_[(blocks_end_ / kBlockWords) & (blocks_.size() - 1)] = std::move(room);
  blocks_end_ += kBlockWords;
  ++mapped_blocks_;
  return true;
}

bool RepeatWindow::RoomForRecord() {
  if (head_ + kMostRecordWords <= blocks_end_) return true;
  const std::uint64_t end = blocks_end_;
  if (!TakeBlock()) return false;
  if (head_ < end) Word(head_) = 0;  // ends the block early
  head_ = end;
  return true;
}

void RepeatWindow::Append(std::uint32_t high, std::int64_t timestamp_us, std::uint32_t origin,
                          const SignedFields& fields) {
  const std::size_t size = kHeaderWords + fields.size;
  std::uint64_t* record = &Word(head_);
  record[0] = std::uint64_t{high} << 32 | size << 1;
  record[1] = static_cast<std::uint64_t>(timestamp_us);
  record[2] = origin;
  std::memcpy(record + kHeaderWords, fields.words.data(), fields.size * sizeof(std::uint64_t));
  head_ += size;
}

bool RepeatWindow::FarOutside(std::int64_t record_us, std::int64_t now_us) const {
  const __int128 age = Difference(now_us, record_us);
  return age > far_us_ || age < -far_us_;
}

void RepeatWindow::Age(std::int64_t now_us, std::size_t steps) {
  for (; steps != 0 && tail_ != head_; --steps) {
    const std::uint64_t header = Word(tail_);
    const bool live = (header >> 1 & 0x1F) != 0 && (header & kDead) == 0;
    if (live && !FarOutside(static_cast<std::int64_t>(Word(tail_ + 1)), now_us)) return;
    PopTail();
  }
}

std::uint64_t RepeatWindow::PlaceOf(std::uint64_t entry) const {
  // Every record lies less than 2^32 words behind the head.
  const std::uint32_t behind =
      static_cast<std::uint32_t>(head_) - static_cast<std::uint32_t>(entry);
  return head_ - behind;
}

// --- the index ---

void RepeatWindow::Place(Index& index, std::uint64_t entry) {
  std::uint64_t* slots = index.Slots();
  std::size_t at = Home(static_cast<std::uint32_t>(entry >> 32), index.slots);
  while (slots[at] != 0) at = at + 1 == index.slots ? 0 : at + 1;
  slots[at] = entry;
  ++index.used;
}

bool RepeatWindow::Erase(Index& index, std::uint64_t entry) {
  std::uint64_t* slots = index.Slots();
  const std::size_t n = index.slots;
  std::size_t hole = Home(static_cast<std::uint32_t>(entry >> 32), n);
  for (;; hole = hole + 1 == n ? 0 : hole + 1) {
    if (slots[hole] == 0) return false;
    if (slots[hole] == entry) break;
  }
  // Backward shift: each later entry of the run that may sit in the hole
  // (its home is not between the hole and itself) moves there.
  for (std::size_t j = hole;;) {
    j = j + 1 == n ? 0 : j + 1;
    const std::uint64_t next = slots[j];
    if (next == 0) break;
    const std::size_t home = Home(static_cast<std::uint32_t>(next >> 32), n);
    const bool home_after_hole =
        hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!home_after_hole) {
      slots[hole] = next;
      hole = j;
    }
  }
  slots[hole] = 0;
  --index.used;
  return true;
}

void RepeatWindow::EraseEntry(std::uint64_t entry) {
  if (index_.room && Erase(index_, entry)) return;
  if (old_.room) Erase(old_, entry);
}

std::uint64_t* RepeatWindow::Find(const Index& index, std::uint32_t high,
                                  const SignedFields& fields) const {
  std::uint64_t* slots = index.Slots();
  const std::size_t size = kHeaderWords + fields.size;
  for (std::size_t at = Home(high, index.slots);; at = at + 1 == index.slots ? 0 : at + 1) {
    const std::uint64_t entry = slots[at];
    if (entry == 0) return nullptr;
    if (static_cast<std::uint32_t>(entry >> 32) != high) continue;
    const std::uint64_t* record = &Word(PlaceOf(entry));
    if ((record[0] >> 1 & 0x1F) == size && std::memcmp(record + kHeaderWords, fields.words.data(),
                                                       fields.size * sizeof(std::uint64_t)) == 0) {
      return &slots[at];
    }
  }
}

bool RepeatWindow::StartResize(std::size_t slots) {
  slots = std::max(slots, kLeastSlots);
  const std::size_t bytes = slots * sizeof(std::uint64_t);
  if (MemoryBytes() + bytes > limit_bytes_) return false;
  Mapping room(bytes);
  if (!room) return false;
  if (index_.room) {
    old_ = std::move(index_);
    // Moving starts just past an empty slot, so that no run of slots is
    // split between the two indexes.
    stop_ = 0;
    while (old_.Slots()[stop_] != 0) ++stop_;
    cursor_ = stop_;
  }
  index_ = Index{std::move(room), slots, 0};
  return true;
}

// Moves whole runs: it stops only just past an empty slot, so every entry
// still in the old index has its home there too, and a lookup that starts
// at a slot already moved finds it empty at once.
void RepeatWindow::MoveSome(std::size_t steps) {
  if (retiring_) retiring_.GiveBackSome(kRetireBytesPerStep);
  if (!old_.room) return;
  std::uint64_t* slots = old_.Slots();
  for (;;) {
    const std::uint64_t entry = slots[cursor_];
    if (entry != 0) {
      Place(index_, entry);
      slots[cursor_] = 0;
      --old_.used;
    }
    cursor_ = cursor_ + 1 == old_.slots ? 0 : cursor_ + 1;
    if (cursor_ == stop_) {
      retiring_ = std::move(old_.room);
      old_ = Index{};
      return;
    }
    if (steps != 0) --steps;
    if (steps == 0 && entry == 0) return;
  }
}

bool RepeatWindow::RoomForEntry() {
  if (!index_.room) return StartResize(kLeastSlots);
  // More than 4 entries in 5 slots: probe runs grow long. The entries still
  // in the old index count, as they all move to the new one.
  const auto crowded = [this] { return (index_.used + old_.used + 1) * 5 > index_.slots * 4; };
  if (!crowded()) return true;
  if (old_.room) {
    MoveSome(old_.slots);  // rarely: a rate that more than doubled meanwhile
    if (!crowded()) return true;
  }
  if (!old_.room && StartResize((entries_ + 1) * 8 / 5)) {
    MoveSome(kMoveStepsPerPacket);
    return true;
  }
  // No room for a larger index: the oldest records make way.
  while (crowded() && tail_ != head_) EvictTail();
  return !crowded();
}

void RepeatWindow::ShrinkIfSparse() {
  if (old_.room || index_.slots <= kLeastSlots || 2 * entries_ >= index_.slots) return;
  StartResize(entries_ * 8 / 5);
}

bool RepeatWindow::SeenElsewhereOrRecord(const Packet& packet, std::uint64_t signature,
                                         std::int64_t timestamp_us, std::uint32_t origin) noexcept {
  last_us_ = timestamp_us;
  Age(timestamp_us, kAgeStepsPerPacket);
  MoveSome(kMoveStepsPerPacket);
  ShrinkIfSparse();
  if (!RoomForEntry() || !RoomForRecord()) {
    ++overflows_;  // not checked, and counted
    return false;
  }
  SignedFields fields;
  PackSignedFields(packet, fields);
  const std::uint32_t high = HighOf(signature);
  std::uint64_t* slot = Find(index_, high, fields);
  if (slot == nullptr && old_.room) slot = Find(old_, high, fields);
  if (slot != nullptr) {
    std::uint64_t* record = &Word(PlaceOf(*slot));
    const __int128 age = Difference(timestamp_us, static_cast<std::int64_t>(record[1]));
    const bool fresh = age <= window_us_ && age >= -window_us_;
    if (fresh && record[2] != origin) return true;
    // Seen again on its own interface (counted, and kept longer), or a new
    // packet after the window: the entry moves to a new record.
    record[0] |= kDead;
    *slot = Entry(high, head_);
    Append(high, timestamp_us, origin, fields);
    return false;
  }
  Place(index_, Entry(high, head_));
  Append(high, timestamp_us, origin, fields);
  ++entries_;
  highest_size_ = std::max(highest_size_, entries_);
  return false;
}

void RepeatWindow::Prefetch(std::uint64_t signature) const {
  if (index_.room) __builtin_prefetch(&index_.Slots()[Home(HighOf(signature), index_.slots)]);
}

void RepeatWindow::Advance(std::int64_t timestamp_us) noexcept {
  Age(timestamp_us, kIdleSteps);
  MoveSome(kIdleSteps);
  ShrinkIfSparse();
}

void RepeatWindow::Forget() noexcept {
  for (Mapping& block : blocks_) block = Mapping();
  spare_ = Mapping();
  mapped_blocks_ = 0;
  tail_ = head_ = blocks_end_;
  index_ = Index{};
  old_ = Index{};
  retiring_ = Mapping();
  entries_ = 0;
}

}  // namespace ferlux
