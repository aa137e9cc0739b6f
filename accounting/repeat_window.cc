#include "accounting/repeat_window.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace ferlux {
namespace {

// The steps each packet takes: records aged out, and buckets moved over
// while the index is resized. More ageing than records made, so that a jump
// of the capture clock empties the log within a few times its size of
// packets; moving fast enough that the new index is done long before it is
// full.
constexpr std::size_t kAgeStepsPerPacket = 4;
constexpr std::size_t kMoveStepsPerPacket = 2;
// The sweep visits every bucket of the index while the log moves on by at
// most this many words, well under the 2^32 a place can be told apart by
// with the log's own 2^31: one bucket every so many words, not every packet,
// for a sweep that dirties each line it passes costs more than the lookup.
constexpr std::uint64_t kSweepRoundWords = std::uint64_t{1} << 30;
// The steps of one idle round: well under a millisecond.
constexpr std::size_t kIdleSteps = 4096;

constexpr std::size_t kBlockBytes = 16384 * sizeof(std::uint64_t);
// An index given up goes back to the system in pieces: all of a large one at
// once costs the system milliseconds.
constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kRetireBytesPerStep = 64 * kPageBytes;

// Whether a - b lies within limit either way; capture times can be
// anything a file holds, so the difference may not fit.
bool Within(std::int64_t a, std::int64_t b, std::int64_t limit) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return false;
  return difference <= limit && difference >= -limit;
}

// The slots of a bucket whose signature bits are high, as bits, found
// without a branch a slot: four compares of vectors where the machine has
// them.
unsigned MatchingSlots(const std::uint64_t* bucket, std::uint32_t high) {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi32(static_cast<int>(high));
  unsigned matches = 0;
  for (int pair = 0; pair < 4; ++pair) {
    const __m128i words = _mm_load_si128(reinterpret_cast<const __m128i*>(bucket) + pair);
    // Lanes 1 and 3 hold the high halves of the pair's two words.
    const int lanes = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(words, wanted)));
    matches |= static_cast<unsigned>((lanes >> 1 & 1) | (lanes >> 2 & 2)) << (2 * pair);
  }
  return matches & 0x7F;  // the eighth word is the mark
#else
  unsigned matches = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    matches |= unsigned{static_cast<std::uint32_t>(bucket[i] >> 32) == high} << i;
  }
  return matches;
#endif
}

}  // namespace

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

RepeatWindow::Mapping::Mapping(std::size_t bytes) noexcept {
  bytes = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
  void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return;
  // Buckets are read at random: on huge pages a packet's look-up seldom
  // needs a page walk.
  if (bytes >= kHugePageBytes) madvise(room, bytes, MADV_HUGEPAGE);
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
         index_.written.Bytes() + old_.room.Bytes() + old_.written.Bytes() + retiring_.Bytes();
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
    if ((header & kDead) == 0) --entries_;  // its entry dies where it stands
    tail_ += size;
  }
  if (tail_ / kBlockWords != block) ReleaseBlock(block);
  return true;
}

void RepeatWindow::EvictTail() {
  if (tail_ == head_) return;
  const std::uint64_t header = Word(tail_);
  if ((header >> 1 & 0x1F) != 0 && (header & kDead) == 0) {
    if (Within(last_us_, static_cast<std::int64_t>(Word(tail_ + 1)), window_us_)) ++overflows_;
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
  // All the words, in use or not: a copy of fixed size is a few stores, and
  // RoomForRecord left room for the largest record.
  std::memcpy(record + kHeaderWords, fields.words.data(), sizeof fields.words);
  head_ += size;
}

bool RepeatWindow::FarOutside(std::int64_t record_us, std::int64_t now_us) const {
  return !Within(now_us, record_us, far_us_);
}

void RepeatWindow::Age(std::int64_t now_us, std::size_t steps) {
  for (; steps != 0 && tail_ != head_; --steps) {
    const std::uint64_t header = Word(tail_);
    const bool live = (header >> 1 & 0x1F) != 0 && (header & kDead) == 0;
    if (live && !FarOutside(static_cast<std::int64_t>(Word(tail_ + 1)), now_us)) return;
    PopTail();
  }
}

// --- the index ---

// A bucket is filled in turn, from the slot after the one written last:
// records leave the log oldest first, so that slot is the oldest, and free
// unless the bucket is full. At a full bucket the oldest of its entries and
// the one being placed goes on to the next: the entry that passes a bucket
// is the one that dies soonest, and the mark it leaves stops lookups going
// on past the bucket soon after.
bool RepeatWindow::Insert(const Index& index, std::uint64_t entry) {
  const std::size_t n = index.buckets;
  std::size_t at = Home(static_cast<std::uint32_t>(entry >> 32), n);
  for (std::size_t walked = 0; walked < n; ++walked, at = at + 1 == n ? 0 : at + 1) {
    ++buckets_read_;
    if (TakeTurn(index, at, entry)) return true;
    std::uint64_t* bucket = index.Bucket(at);
    std::uint64_t& mark = bucket[kMark];
    const std::size_t turn = TurnOf(mark);
    for (std::size_t i = 0; i < kSlotsPerBucket; ++i) {
      if (!Alive(bucket[i])) {  // freed out of turn (the packet was seen again)
        bucket[i] = entry;
        return true;
      }
    }
    if (PlaceOf(bucket[turn]) < PlaceOf(entry)) {
      std::swap(bucket[turn], entry);
      mark = WithTurn(mark, turn + 1);
    }
    const std::uint64_t place = PlaceOf(entry);
    if (!Marked(mark) || PlaceOf(mark) < place) {
      mark = (mark & kTurnBits) | kMarked | static_cast<std::uint32_t>(place);
    }
  }
  return false;
}

bool RepeatWindow::Holds(std::uint64_t entry, const SignedFields& fields) const {
  const std::uint64_t* record = &Word(PlaceOf(entry));
  const std::uint64_t header = record[0];
  return (header >> 1 & 0x1F) == kHeaderWords + fields.size && (header & kDead) == 0 &&
         std::memcmp(record + kHeaderWords, fields.words.data(),
                     fields.size * sizeof(std::uint64_t)) == 0;
}

std::uint64_t* RepeatWindow::Find(const Index& index, std::uint32_t high,
                                  const SignedFields& fields) const {
  const std::size_t n = index.buckets;
  std::size_t at = Home(high, n);
  for (std::size_t walked = 0; walked < n; ++walked, at = at + 1 == n ? 0 : at + 1) {
    ++buckets_read_;
    if (!index.Written(at)) return nullptr;
    std::uint64_t* bucket = index.Bucket(at);
    unsigned matches = MatchingSlots(bucket, high);
    for (; matches != 0; matches &= matches - 1) {
      std::uint64_t* slot = &bucket[std::countr_zero(matches)];
      if (Alive(*slot) && Holds(*slot, fields)) return slot;
    }
    if (!Marked(bucket[kMark])) return nullptr;
  }
  return nullptr;
}

bool RepeatWindow::StartResize(std::size_t slots) {
  const std::size_t buckets =
      std::max((slots + kSlotsPerBucket - 1) / kSlotsPerBucket, kLeastBuckets);
  const std::size_t bytes = buckets * 8 * sizeof(std::uint64_t);
  const std::size_t pages = (buckets + Index::kBucketsPerPage - 1) / Index::kBucketsPerPage;
  const std::size_t written_bytes = (pages + 63) / 64 * sizeof(std::uint64_t);
  if (MemoryBytes() + bytes + written_bytes > limit_bytes_) return false;
  Mapping room(bytes);
  Mapping written(written_bytes);
  if (!room || !written) return false;
  std::memset(written.Words(), 0, written.Bytes());  // written first, as the index
  if (index_.room) {
    old_ = std::move(index_);
    cursor_ = 0;
  }
  index_ = Index{std::move(room), std::move(written), buckets};
  swept_ = 0;
  sweep_words_ = std::max<std::uint64_t>(1, kSweepRoundWords / buckets);
  sweep_at_ = head_ + sweep_words_;
  return true;
}

// A bucket moved over keeps its mark: an entry of an earlier bucket that
// went past it may still be waiting in a later one.
void RepeatWindow::MoveSome(std::size_t steps) {
  if (retiring_) retiring_.GiveBackSome(kRetireBytesPerStep);
  for (; steps != 0 && old_.room; --steps) {
    if (old_.Written(cursor_)) {
      std::uint64_t* bucket = old_.Bucket(cursor_);
      for (std::size_t i = 0; i < kSlotsPerBucket; ++i) {
        if (Alive(bucket[i])) Insert(index_, bucket[i]);
        bucket[i] = 0;
      }
    }
    if (++cursor_ == old_.buckets) {
      retiring_ = std::move(old_.room);
      old_ = Index{};
    }
  }
}

// A slot or mark that outlived its record would read as alive again once
// the log has moved on by 2^32 words: the sweep clears it long before.
void RepeatWindow::Sweep(std::size_t steps) {
  if (!index_.room) return;
  sweep_at_ = head_ + sweep_words_;
  for (; steps != 0; --steps) {
    if (index_.Written(swept_)) {
      std::uint64_t* bucket = index_.Bucket(swept_);
      for (std::size_t i = 0; i < kSlotsPerBucket; ++i) {
        if (bucket[i] != 0 && !Alive(bucket[i])) bucket[i] = 0;
      }
      if ((bucket[kMark] & kMarked) != 0 && !Marked(bucket[kMark])) bucket[kMark] &= kTurnBits;
    }
    swept_ = swept_ + 1 == index_.buckets ? 0 : swept_ + 1;
  }
}

bool RepeatWindow::GrowIndex() {
  if (!index_.room) return StartResize(kLeastTableSlots);
  if (old_.room) MoveSome(old_.buckets);  // rarely: a rate that more than doubled meanwhile
  if (StartResize((entries_ + 1) * 8 / 5)) {
    MoveSome(kMoveStepsPerPacket);
    return true;
  }
  // No room for a larger index: the oldest records make way.
  while (Crowded() && tail_ != head_) EvictTail();
  return !Crowded();
}

void RepeatWindow::Shrink() { StartResize(entries_ * 8 / 5); }

bool RepeatWindow::SeenElsewhereOrRecord(const Packet& packet, std::uint64_t signature,
                                         std::int64_t timestamp_us, std::uint32_t origin) noexcept {
  last_us_ = timestamp_us;
  Age(timestamp_us, kAgeStepsPerPacket);
  if (old_.room || retiring_) MoveSome(kMoveStepsPerPacket);
  if (head_ >= sweep_at_) Sweep(1);
  if (Sparse()) Shrink();
  if ((Crowded() && !GrowIndex()) || !RoomForRecord()) {
    ++overflows_;  // not checked, and counted
    return false;
  }
  SignedFields fields;
  PackSignedFields(packet, fields);
  const std::uint32_t high = HighOf(signature);
  std::uint64_t* slot = Find(index_, high, fields);
  if (slot == nullptr && old_.room) slot = Find(old_, high, fields);
  const std::uint64_t entry = Entry(high, head_);
  if (slot != nullptr) {
    std::uint64_t* record = &Word(PlaceOf(*slot));
    const bool fresh = Within(timestamp_us, static_cast<std::int64_t>(record[1]), window_us_);
    if (fresh && record[2] != origin) return true;
    // Seen again on its own interface (counted, and kept longer), or a new
    // packet after the window: the entry moves to a new record.
    record[0] |= kDead;
    *slot = 0;
    --entries_;
  }
  // Mostly the home bucket's slot in turn; Insert cannot fail, as the
  // index has room.
  if (!TakeTurn(index_, Home(high, index_.buckets), entry) && !Insert(index_, entry)) return false;
  Append(high, timestamp_us, origin, fields);
  ++entries_;
  highest_size_ = std::max(highest_size_, entries_);
  return false;
}

void RepeatWindow::Advance(std::int64_t timestamp_us) noexcept {
  Age(timestamp_us, kIdleSteps);
  MoveSome(kIdleSteps / 8);
  if (Sparse()) Shrink();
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
