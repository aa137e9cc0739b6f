// RepeatWindow: the signatures of the packets counted during the last
// window of capture time (one second), with the interface (origin) each was
// seen on, so that the copy of a packet that a router forwards from one
// captured interface to another is counted once, however long the other
// capture thread took to hand it over.
//
// A packet repeats when the same signature was seen on another origin within
// the window; identical packets on one origin (a TCP reset sent twice) are
// both counted. One open-addressing hash table: an entry older than the
// window counts as free for a new signature (it is overwritten in place),
// so a lookup and its record cost one probe sequence, mostly one cache
// line. When the slots ever written pass half the table, the entries that
// left the window are swept out in place (one pass, moving the others back
// towards their home slots); when the entries still in the window need more
// room, or leave most of it unused, the table is built again at a size that
// fits them, so it follows the packet rate both ways. Times are kept in
// units of 64 µs.
// Not thread-safe: the accounting stage alone uses it.
#ifndef FERLUX_ACCOUNTING_REPEAT_WINDOW_H_
#define FERLUX_ACCOUNTING_REPEAT_WINDOW_H_

#include <cstddef>
#include <cstdint>

namespace ferlux {

inline constexpr std::int64_t kRepeatWindowUs = 1000000;

class RepeatWindow {
 public:
  explicit RepeatWindow(std::int64_t window_us = kRepeatWindowUs);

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
    explicit Slots(std::size_t count);
    ~Slots();
    Slots(Slots&& other) noexcept;
    Slots& operator=(Slots&& other) noexcept;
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

}  // namespace ferlux

#endif  // FERLUX_ACCOUNTING_REPEAT_WINDOW_H_
