// RepeatWindow: the packets counted during the last window of capture time
// (one second), with the interface (origin) each was seen on, so that the
// copy of a packet that a router forwards from one captured interface to
// another is counted once, however long the other capture thread took to
// hand it over.
//
// A packet repeats when a packet with the same signed fields (equal word
// for word, not merely an equal hash) was seen on another origin within the
// window; identical packets on one origin (a TCP reset sent twice) are both
// counted.
//
// Two parts, both mapped from the system so that memory given up returns at
// once:
// - the log: the records (time, origin, packed signed fields) in the order
//   they were made, in blocks of 128 KiB, each block a bucket of time. The
//   oldest records leave from the tail a few at a time, as new ones come and
//   while the lanes are idle, so ageing costs what the packets cost and never
//   a scan of the table. A record's time is 64-bit microseconds: it never
//   wraps.
// - the index: buckets of one cache line, seven 8-byte slots (32 bits of
//   the signature, the record's place in the log) and a mark. The bucket is
//   chosen from the keyed signature, which nobody outside can steer. An
//   entry whose record has left the tail is dead where it stands: its slot
//   is free for the next entry, so ageing never touches the index and a
//   packet costs one bucket, not the two random reads of a lookup and a
//   deletion. A bucket fills its slots in turn, oldest first; a full one
//   passes its oldest entry on to the next bucket and marks the newest place
//   that went past it, and a lookup goes on to the next bucket only while
//   that mark is alive, so runs end as their records leave, without
//   tombstones. A slow sweep clears dead slots, so that a place held in 32
//   bits is never read after the log has moved on by 2^32 words. The index
//   keeps between 1.25 and 2 slots an entry (1.6 after each resize): when
//   it must grow or shrink, a second index takes the new entries while the
//   live entries of the old one are moved over a few buckets per packet, so
//   no step holds counting for long; records are never copied.
//
// Memory is capped (REPEATMEMORY): when the cap (or the system) refuses
// more room, the oldest records go first, and each that leaves still inside
// the window counts as an overflow; a packet whose copy arrives after its
// record left is counted again. Nothing is ever dropped.
//
// Capture time may jump either way (a stepped clock, replays whose time
// bases differ): a record counts only within the window of a packet's time,
// either way, and records that a jump left far outside it leave from the
// tail.
// Not thread-safe: the accounting stage alone uses it.
#ifndef FERLUX_ACCOUNTING_REPEAT_WINDOW_H_
#define FERLUX_ACCOUNTING_REPEAT_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "packet/packet.h"
#include "support/prefetch.h"

namespace ferlux {

inline constexpr std::int64_t kRepeatWindowUs = 1000000;
// REPEATMEMORY's default, in MiB, and its bounds.
inline constexpr std::size_t kDefaultRepeatMemoryMiB = 256;
inline constexpr std::size_t kLeastRepeatMemoryMiB = 1;
inline constexpr std::size_t kMostRepeatMemoryMiB = 16384;

class RepeatWindow {
  static constexpr std::size_t kSlotsPerBucket = 7;
  static constexpr std::size_t kLeastBuckets = 128;

 public:
  static constexpr std::size_t kLeastTableSlots = kLeastBuckets * kSlotsPerBucket;

  explicit RepeatWindow(std::size_t memory_mib = kDefaultRepeatMemoryMiB,
                        std::int64_t window_us = kRepeatWindowUs);
  RepeatWindow(const RepeatWindow&) = delete;
  RepeatWindow& operator=(const RepeatWindow&) = delete;

  // True when a packet with packet's signed fields was recorded from another
  // origin within the window around timestamp_us (the packet is then a copy
  // and is not recorded). Otherwise records it for origin and returns false.
  // REQUIRES: signature is PacketSignature(packet).
  // Allocates only a block of the log or an index now and then; never
  // throws.
  bool SeenElsewhereOrRecord(const Packet& packet, std::uint64_t signature,
                             std::int64_t timestamp_us, std::uint32_t origin) noexcept;

  // Starts loading the bucket a later lookup of signature reads first, and
  // the one after it, where a full bucket passes its oldest entry on: the
  // index is probed at random, and a large one lives in main memory.
  void Prefetch(std::uint64_t signature) const {
    if (!index_.room) return;
    const std::size_t home = Home(HighOf(signature), index_.buckets);
    PrefetchLine(index_.Bucket(home));
    if (home + 1 < index_.buckets) PrefetchLine(index_.Bucket(home + 1));
  }

  // Moves the capture clock to timestamp_us without a packet (a live
  // interface that is quiet): a bounded step of ageing and of an index
  // resize, so that room left by a burst goes back.
  void Advance(std::int64_t timestamp_us) noexcept;
  // Drops every record and gives back all room (no packet can follow that
  // would be a copy of one seen).
  void Forget() noexcept;

  // Records that a packet can still be found by.
  std::size_t Size() const { return entries_; }
  // The most records it held at once.
  std::size_t HighestSize() const { return highest_size_; }
  // Slots of the index that takes new entries; never fewer than
  // kLeastTableSlots.
  std::size_t TableSlots() const { return index_.buckets * kSlotsPerBucket; }
  // Bytes mapped now: the log's blocks and the indexes.
  std::size_t MemoryBytes() const;
  // Buckets of the index that lookups and insertions read, since made: the
  // work the index costs, whatever the machine's load.
  std::uint64_t BucketsRead() const { return buckets_read_; }
  // Records that left while still inside the window because room ran out,
  // and packets that could not be checked at all; since made.
  std::uint64_t Overflows() const { return overflows_; }

 private:
  // Room mapped from the system; empty when the system refused it.
  class Mapping {
   public:
    Mapping() = default;
    explicit Mapping(std::size_t bytes) noexcept;
    ~Mapping();
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    // Unmaps the last bytes of the room (page-aligned), all of it when it
    // has no more.
    void GiveBackSome(std::size_t bytes);
    std::uint64_t* Words() const { return words_; }
    std::size_t Bytes() const { return bytes_; }
    explicit operator bool() const { return words_ != nullptr; }

   private:
    std::uint64_t* words_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Buckets of eight words: kSlotsPerBucket slots, then the mark.
  //
  // A page of the index is written before it is ever read: a page read
  // first is mapped to the system's zero page, and the write that follows
  // makes the system replace it and flush it from every core that runs a
  // thread of the process. A bit a page tells the pages written; a bucket
  // on a page not written yet is empty.
  struct Index {
    static constexpr std::size_t kBucketsPerPage = 64;
    Mapping room;
    Mapping written;  // a bit a page of room
    std::size_t buckets = 0;
    std::uint64_t* Bucket(std::size_t at) const { return room.Words() + at * 8; }
    bool Written(std::size_t at) const {
      const std::size_t page = at / kBucketsPerPage;
      return (written.Words()[page / 64] >> (page % 64) & 1) != 0;
    }
    // Takes an empty bucket on a page not written yet for entry.
    void WriteFirst(std::size_t at, std::uint64_t entry) const {
      const std::size_t page = at / kBucketsPerPage;
      written.Words()[page / 64] |= std::uint64_t{1} << (page % 64);
      std::uint64_t* bucket = Bucket(at);
      bucket[0] = entry;
      bucket[kMark] = std::uint64_t{1} << kTurnShift;
    }
  };

  // A record in the log: a header word (the signature's high 32 bits, the
  // record's size in words, a dead flag), the time, the origin, then the
  // packed signed fields. A header of size 0 ends a block early. A record is
  // dead once no index entry leads to it (the packet was seen again).
  static constexpr std::size_t kHeaderWords = 3;
  static constexpr std::size_t kMostRecordWords = kHeaderWords + kSignedWordsMax;
  static constexpr std::size_t kBlockWords = 16384;  // 128 KiB
  static constexpr std::uint64_t kDead = 1;
  // The mark word: the place of the newest entry that went past the bucket
  // (low 32 bits) when kMarked is set, and the slot the bucket fills next.
  static constexpr std::size_t kMark = kSlotsPerBucket;
  static constexpr std::uint64_t kMarked = std::uint64_t{1} << 32;
  static constexpr int kTurnShift = 40;
  static constexpr std::uint64_t kTurnBits = std::uint64_t{7} << kTurnShift;
  static std::size_t TurnOf(std::uint64_t mark) { return (mark & kTurnBits) >> kTurnShift; }
  static std::uint64_t WithTurn(std::uint64_t mark, std::size_t turn) {
    return (mark & ~kTurnBits) | std::uint64_t{turn == kSlotsPerBucket ? 0 : turn} << kTurnShift;
  }
  // Whether a live entry went past the bucket.
  bool Marked(std::uint64_t mark) const {
    return (mark & kMarked) != 0 && Alive(static_cast<std::uint32_t>(mark) | kMarked);
  }

  // --- the log ---
  std::uint64_t& Word(std::uint64_t at) const {
    return blocks_[(at / kBlockWords) & (blocks_.size() - 1)].Words()[at % kBlockWords];
  }
  // Makes sure that a record of the largest size fits at head_. False when
  // no room could be had.
  bool RoomForRecord();
  bool TakeBlock();
  void ReleaseBlock(std::uint64_t block);
  // Lets the records of the tail block go, to take the block for new ones.
  void DropTailBlock();
  // Removes the tail record because room ran out.
  void EvictTail();
  void Append(std::uint32_t high, std::int64_t timestamp_us, std::uint32_t origin,
              const SignedFields& fields);
  // Removes the tail record. Returns false at an empty log.
  bool PopTail();
  // Lets records far outside the window around now_us leave, at most
  // steps of them.
  void Age(std::int64_t now_us, std::size_t steps);
  bool FarOutside(std::int64_t record_us, std::int64_t now_us) const;
  // Whether the place in the low 32 bits of word (a slot or a mark) is a
  // record still in the log; false for an empty word.
  bool Alive(std::uint64_t word) const {
    const std::uint32_t behind =
        static_cast<std::uint32_t>(head_) - static_cast<std::uint32_t>(word);
    return word != 0 && behind != 0 && behind <= head_ - tail_;
  }
  // The full place of a live slot's or mark's record.
  std::uint64_t PlaceOf(std::uint64_t word) const {
    return head_ - (static_cast<std::uint32_t>(head_) - static_cast<std::uint32_t>(word));
  }

  // --- the index ---
  static std::uint32_t HighOf(std::uint64_t signature) {
    const auto high = static_cast<std::uint32_t>(signature >> 32);
    return high != 0 ? high : 1;  // 0 marks an empty slot
  }
  static std::size_t Home(std::uint32_t high, std::size_t buckets) {
    return static_cast<std::size_t>((std::uint64_t{high} * buckets) >> 32);
  }
  static std::uint64_t Entry(std::uint32_t high, std::uint64_t place) {
    return std::uint64_t{high} << 32 | static_cast<std::uint32_t>(place);
  }
  // Puts the entry into its home bucket, or where the oldest entries that
  // went past full buckets come to, marking the buckets they pass. False
  // when the index has no free slot.
  bool Insert(const Index& index, std::uint64_t entry);
  // The slot of the live entry whose record holds fields, or null.
  std::uint64_t* Find(const Index& index, std::uint32_t high, const SignedFields& fields) const;
  bool Holds(std::uint64_t entry, const SignedFields& fields) const;
  // More than 4 entries in 5 slots, or no index: runs grow long. The
  // entries still in the old index count, as they all move to the new one.
  bool Crowded() const { return (entries_ + 1) * 5 > TableSlots() * 4; }
  bool Sparse() const {
    return !old_.room && TableSlots() > kLeastTableSlots && 2 * entries_ < TableSlots();
  }
  // Makes room for one more entry: a larger index, or the oldest records
  // leave.
  bool GrowIndex();
  void Shrink();
  // Takes the slot in turn of the bucket at for entry, if it is free (it is
  // unless the bucket is full).
  bool TakeTurn(const Index& index, std::size_t at, std::uint64_t entry) const {
    if (!index.Written(at)) {
      index.WriteFirst(at, entry);
      return true;
    }
    std::uint64_t* bucket = index.Bucket(at);
    std::uint64_t& mark = bucket[kMark];
    const std::size_t turn = TurnOf(mark);
    if (Alive(bucket[turn])) return false;
    bucket[turn] = entry;
    mark = WithTurn(mark, turn + 1);
    return true;
  }
  bool StartResize(std::size_t slots);
  // Moves the live entries of up to steps buckets of the old index over.
  void MoveSome(std::size_t steps);
  // Clears the dead slots and marks of up to steps buckets.
  void Sweep(std::size_t steps);

  const std::int64_t window_us_;
  const std::int64_t far_us_;  // a record this far from now leaves the tail
  const std::size_t limit_bytes_;

  // The log: blocks_ is a ring (a power of two in size, at most 2^31 words
  // in all) of the blocks from tail_ to head_ (places count words since the
  // window was made and never wrap).
  std::vector<Mapping> blocks_;
  Mapping spare_;  // a block given back, kept for the next one needed
  std::uint64_t tail_ = 0;
  std::uint64_t head_ = 0;
  std::uint64_t blocks_end_ = 0;  // the first place past the mapped blocks
  std::size_t mapped_blocks_ = 0;

  // The index that takes new entries, and while resizing the old one, moved
  // over from its bucket cursor_ on.
  Index index_;
  Index old_;
  std::size_t cursor_ = 0;
  std::size_t swept_ = 0;          // the next bucket of index_ the sweep clears
  std::uint64_t sweep_words_ = 1;  // the log's words between two buckets swept
  std::uint64_t sweep_at_ = 0;     // the head at which the next bucket is swept
  Mapping retiring_;               // an old index, going back to the system a piece a step

  // Live entries: records still in the log that an entry leads to.
  std::size_t entries_ = 0;
  std::size_t highest_size_ = 0;
  std::int64_t last_us_ = 0;  // the time of the latest packet
  std::uint64_t overflows_ = 0;
  mutable std::uint64_t buckets_read_ = 0;
};

}  // namespace ferlux

#endif  // FERLUX_ACCOUNTING_REPEAT_WINDOW_H_
