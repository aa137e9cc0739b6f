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
// - the index: 8-byte slots (32 bits of the signature, the record's place in
//   the log) in open addressing with linear probing and deletion by backward
//   shift, so no slot is ever left as a tombstone. The slot is chosen from
//   the keyed signature, which nobody outside can steer. It keeps between 1.25
//   and 2 slots an entry (1.6 after each resize): when it must grow or
//   shrink, a second index takes
//   the new entries while the old one is moved over a few slots per packet,
//   so no step holds counting for long; records are never copied.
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

namespace ferlux {

inline constexpr std::int64_t kRepeatWindowUs = 1000000;
// REPEATMEMORY's default, in MiB, and its bounds.
inline constexpr std::size_t kDefaultRepeatMemoryMiB = 256;
inline constexpr std::size_t kLeastRepeatMemoryMiB = 1;
inline constexpr std::size_t kMostRepeatMemoryMiB = 16384;

class RepeatWindow {
 public:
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

  // Starts loading the slot a later lookup of signature reads first: the
  // index is probed at random, and a large one lives in main memory.
  void Prefetch(std::uint64_t signature) const;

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
  // Slots of the index that takes new entries.
  std::size_t TableSlots() const { return index_.slots; }
  // Bytes mapped now: the log's blocks and the indexes.
  std::size_t MemoryBytes() const;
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

  struct Index {
    Mapping room;
    std::size_t slots = 0;
    std::size_t used = 0;
    std::uint64_t* Slots() const { return room.Words(); }
  };

  // A record in the log: a header word (the signature's high 32 bits, the
  // record's size in words, a dead flag), the time, the origin, then the
  // packed signed fields. A header of size 0 ends a block early.
  static constexpr std::size_t kHeaderWords = 3;
  static constexpr std::size_t kMostRecordWords = kHeaderWords + kSignedWordsMax;
  static constexpr std::size_t kBlockWords = 16384;  // 128 KiB
  static constexpr std::size_t kLeastSlots = 1024;
  static constexpr std::uint64_t kDead = 1;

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
  // Removes the tail record, with its index entry. Returns false at an
  // empty log.
  bool PopTail();
  void PrefetchTailEntry();
  // Lets records far outside the window around now_us leave, at most
  // steps of them.
  void Age(std::int64_t now_us, std::size_t steps);
  bool FarOutside(std::int64_t record_us, std::int64_t now_us) const;
  // The full place of an index entry's record.
  std::uint64_t PlaceOf(std::uint64_t entry) const;

  // --- the index ---
  static std::size_t Home(std::uint32_t high, std::size_t slots) {
    return static_cast<std::size_t>((std::uint64_t{high} * slots) >> 32);
  }
  static std::uint64_t Entry(std::uint32_t high, std::uint64_t place) {
    return std::uint64_t{high} << 32 | static_cast<std::uint32_t>(place);
  }
  static void Place(Index& index, std::uint64_t entry);
  static bool Erase(Index& index, std::uint64_t entry);
  // The slot of the entry whose record holds fields, or null.
  std::uint64_t* Find(const Index& index, std::uint32_t high, const SignedFields& fields) const;
  void EraseEntry(std::uint64_t entry);
  // Makes sure the index can take one more entry.
  bool RoomForEntry();
  bool StartResize(std::size_t slots);
  void MoveSome(std::size_t steps);
  void ShrinkIfSparse();

  const std::int64_t window_us_;
  const std::int64_t far_us_;  // a record this far from now leaves the tail
  const std::size_t limit_bytes_;

  // The log: blocks_ is a ring (a power of two in size) of the blocks from
  // tail_ to head_ (places count words since the window was made and never
  // wrap).
  std::vector<Mapping> blocks_;
  Mapping spare_;  // a block given back, kept for the next one needed
  std::uint64_t tail_ = 0;
  std::uint64_t head_ = 0;
  std::uint64_t blocks_end_ = 0;  // the first place past the mapped blocks
  std::uint64_t ahead_ = 0;       // records up to here have their slots loading
  std::size_t ahead_records_ = 0;
  std::size_t mapped_blocks_ = 0;

  // The index that takes new entries, and while resizing the old one, moved
  // over from its slot cursor_ on, one whole run of slots at a time, until
  // the cursor comes round to stop_.
  Index index_;
  Index old_;
  std::size_t cursor_ = 0;
  std::size_t stop_ = 0;
  Mapping retiring_;  // an old index, going back to the system a piece a step

  std::size_t entries_ = 0;
  std::size_t highest_size_ = 0;
  std::int64_t last_us_ = 0;  // the time of the latest packet
  std::uint64_t overflows_ = 0;
};

}  // namespace ferlux

#endif  // FERLUX_ACCOUNTING_REPEAT_WINDOW_H_
