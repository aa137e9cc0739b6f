// RepeatWindow: the signatures of the packets counted during the last
// window of capture time (one second), with the interface (origin) each was
// seen on, so that the copy of a packet that a router forwards from one
// captured interface to another is counted once, however long the other
// capture thread took to hand it over.
//
// A packet repeats when the same signature was seen on another origin within
// the window; identical packets on one origin (a TCP reset sent twice) are
// both counted. Two hash tables, each holding one window's worth (at most
// kMostSignatures): the
// current one and the one before; when the current window is over the older
// table is emptied and becomes the current one. So nothing older than two
// windows stays, and the tables are as large as the packet rate needs (they
// grow by doubling, and shrink again when the rate falls). Not thread-safe:
// the accounting stage alone uses it.
#ifndef FERLUX_ACCOUNTING_REPEAT_WINDOW_H_
#define FERLUX_ACCOUNTING_REPEAT_WINDOW_H_

#include <cstdint>

namespace ferlux {

inline constexpr std::int64_t kRepeatWindowUs = 1000000;

class RepeatWindow {
 public:
  explicit RepeatWindow(std::int64_t window_us = kRepeatWindowUs);

  // True when signature was recorded from another origin within the window
  // around timestamp_us (the packet is then a copy and is not recorded).
  // Otherwise records it for origin and returns false. Allocates only when a
  // table grows.
  bool SeenElsewhereOrRecord(std::uint64_t signature, std::int64_t timestamp_us,
                             std::uint32_t origin);

  // Moves the capture clock to timestamp_us without a packet (a live
  // interface that is quiet): windows that are over are dropped.
  void Advance(std::int64_t timestamp_us) { Rotate(timestamp_us); }
  // Drops every signature and gives back the tables' room (no packet can
  // follow that would be a copy of one seen).
  void Forget();

  // Signatures held, both tables together.
  std::size_t Size() const { return current_.used + previous_.used; }
  // Highest Size() seen so far.
  std::size_t HighestSize() const { return highest_size_; }

 private:
  static constexpr std::size_t kFirstTableSize = 1024;

  // 16 bytes: the capture time in units of 64 µs, modulo 2^32 (76 hours),
  // is exact enough for a window of a second.
  struct Entry {
    std::uint64_t signature;  // 0: empty slot
    std::uint32_t ticks;
    std::uint32_t origin;
  };
  static constexpr int kTickShift = 6;
  // Room for entries, all zero (empty) when made, mapped from the system
  // directly: emptying it hands its pages back, so that the memory of a
  // burst does not stay with the process.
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
    void Zero();

   private:
    Entry* entries_;
    std::size_t count_;
    std::size_t bytes_;
  };
  struct Table {
    Slots slots{kFirstTableSize};  // a power of two in size
    std::size_t used = 0;

    Entry* Find(std::uint64_t signature);
    void Put(const Entry& entry);  // REQUIRES: not present
    void Clear();
  };
  // A window holds at most this many signatures: at higher rates it is
  // closed early, so that its memory stays bounded (8 MiB a table) also for
  // a replay whose packets all carry one capture time.
  static constexpr std::size_t kMostSignatures = 1 << 18;

  void Rotate(std::int64_t timestamp_us);

  const std::int64_t window_us_;
  const std::int64_t window_ticks_;
  Table current_;
  Table previous_;
  std::int64_t current_start_us_;
  bool started_ = false;
  std::size_t highest_size_ = 0;
};

}  // namespace ferlux

#endif  // FERLUX_ACCOUNTING_REPEAT_WINDOW_H_
