// The hosts of one HOSTS rule: for every host of the rule's network that
// the rule counted, bytes and packets sent and received, since start and
// for the period, and one host "other" for the hosts beyond MAXHOSTS.
//
// Slots go to hosts in the order they are first seen in the period; a host
// that finds every slot taken is counted as "other". A network of at most
// 2^16 hosts has one slot per host, found by position (dense); a larger one
// an open-addressing table of twice MAXHOSTS slots (at most twice the
// network's hosts), found by a keyed hash so that chosen addresses cannot
// make lookups slow.
//
// Threads: the accounting stage (the ledger's writer) is the only writer,
// between the ledger's BeginPacket and EndPacket; readers copy the words
// under the ledger's sequence count (CopyWords) and make rows of the copy.
// Like a rule's counts, a host's period is its counts since start less a
// base; a reset adds to the bases exactly what the save wrote (a
// HostDeduction, applied by the writer) and frees the slots of hosts that
// have counted nothing since, so that their places go to the hosts of the
// new period. A host's counts since start begin when it takes a slot.
#ifndef FERLUX_LEDGER_HOST_TABLE_H_
#define FERLUX_LEDGER_HOST_TABLE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/interface_counters.h"
#include "packet/packet.h"
#include "rules/rule.h"
#include "support/siphash.h"

namespace ferlux {

// An address cut to its host prefix as one 128-bit number, most significant
// bit first; an IPv4 address fills the top 32 bits.
using HostKey = unsigned __int128;

// Positions in the four figures of a host.
enum HostFigure : std::size_t {
  kSentBytes = 0,
  kSentPackets = 1,
  kReceivedBytes = 2,
  kReceivedPackets = 3,
  kHostFigures = 4,
};
using HostFigures = std::array<std::uint64_t, kHostFigures>;

// One host as a reader sees it.
struct HostRow {
  bool other = false;  // the host "other"; key is then 0
  HostKey key = 0;
  HostFigures period{};
  HostFigures total{};  // since the host took its slot

  std::uint64_t PeriodBytes() const { return period[kSentBytes] + period[kReceivedBytes]; }
  std::uint64_t TotalBytes() const { return total[kSentBytes] + total[kReceivedBytes]; }
  bool operator==(const HostRow&) const = default;
};

// The period counts a save wrote for the hosts of one rule, taken off at a
// reset. Sorted by key; other apart.
struct HostDeduction {
  std::vector<std::pair<HostKey, HostFigures>> hosts;
  HostFigures other{};

  // The figures saved for key (zero when it was not saved).
  HostFigures For(HostKey key) const;
  // Adds the rows of a saved period.
  void Add(std::span<const HostRow> rows);
  // Adds another deduction.
  void Add(const HostDeduction& more);
};

class HostTable {
 public:
  // REQUIRES: max_hosts >= 1; line of the rule's family.
  HostTable(const HostsLine& line, std::uint32_t max_hosts, const SipKey& hash_key);
  HostTable(const HostTable&) = delete;
  HostTable& operator=(const HostTable&) = delete;

  const HostsLine& Line() const { return line_; }
  bool Dense() const { return dense_; }
  // Slots of the table, other not included.
  std::size_t Slots() const { return slots_; }
  // Bytes the table holds.
  std::size_t MemoryBytes() const { return WordCount() * sizeof(std::uint64_t); }

  // --- the writer ---

  // Adds a packet that the rule counted with length to its source host
  // (sent) and its destination host (received), each when it lies in the
  // network. Allocates nothing.
  void Add(const Packet& packet, std::uint32_t length) {
    const HostKey src = KeyOf(packet.src);
    const HostKey dst = KeyOf(packet.dst);
    if ((src & network_mask_) == network_) Count(src & host_mask_, kSentBytes, length);
    if ((dst & network_mask_) == network_) Count(dst & host_mask_, kReceivedBytes, length);
  }
  // Takes deduction off the bases and frees the slots of the hosts that
  // have counted nothing since; the next period starts with the hosts kept.
  // Allocates.
  void ApplyDeduction(const HostDeduction& deduction);
  // Start-up, before the writer runs: the period of key (or of other)
  // continues from figures. False when every slot was taken, so that the
  // figures went to other.
  bool Continue(std::optional<HostKey> key, const HostFigures& figures);

  // Hosts diverted to other: a number that changes with each period in
  // which a host was first diverted (0: never). Any thread.
  std::uint64_t OverflowMark() const { return overflow_mark_.load(std::memory_order_relaxed); }

  // --- readers ---

  // Words of the table; CopyWords fills exactly that many.
  std::size_t WordCount() const { return (slots_ + 1) * kSlotWords; }
  void CopyWords(std::span<std::uint64_t> out) const;
  // The hosts with any period count in a copy of the words, less pending
  // (a reset that the writer has not applied yet), ordered by key, other
  // last (when it has a count).
  std::vector<HostRow> Rows(std::span<const std::uint64_t> words,
                            const HostDeduction* pending) const;

  // "192.168.1.5", "2001:db8:10:1::/64" (a prefix when the host prefix is
  // shorter than the address), or "other".
  std::string HostText(const HostRow& row) const;
  // The key of a host text as HostText writes it; nothing when it is not a
  // host of this table's network and host prefix.
  std::optional<HostKey> KeyOfText(std::string_view text) const;

  // The key of an address of the table's family, not cut.
  HostKey KeyOf(const PacketAddress& address) const {
    HostKey key = 0;
    for (std::size_t i = 0; i < address_bytes_; ++i) key = key << 8 | address[i];
    return key << (128 - 8 * address_bytes_);
  }

 private:
  // A slot: state (0 free, 1 taken), key high and low, four counts since
  // start, four bases.
  static constexpr std::size_t kSlotWords = 11;
  static constexpr std::size_t kState = 0;
  static constexpr std::size_t kKeyHigh = 1;
  static constexpr std::size_t kKeyLow = 2;
  static constexpr std::size_t kTotals = 3;
  static constexpr std::size_t kBases = 7;

  std::atomic<std::uint64_t>* Slot(std::size_t index) const { return &words_[index * kSlotWords]; }
  void Count(HostKey host, std::size_t figure, std::uint32_t length) {
    std::atomic<std::uint64_t>* slot = TakenDenseSlot(host);
    if (slot == nullptr) slot = Find(host);
    SingleWriterAdd(slot[kTotals + figure], length);
    SingleWriterAdd(slot[kTotals + figure + 1]);
  }
  // The common case inline: the slot of a host of a dense table that has
  // one already; null otherwise.
  std::atomic<std::uint64_t>* TakenDenseSlot(HostKey host) const {
    if (!dense_) return nullptr;
    const std::size_t index =
        slots_ == 1 ? 0 : static_cast<std::size_t>(host >> host_shift_) & (slots_ - 1);
    std::atomic<std::uint64_t>* slot = Slot(index);
    return slot[kState].load(std::memory_order_relaxed) != 0 ? slot : nullptr;
  }
  // The slot of host, taking a free one for a new host while there is
  // room; otherwise other's.
  std::atomic<std::uint64_t>* Find(HostKey host);
  // The dense position or the first probe of a hashed one.
  std::size_t Home(HostKey host) const;
  // The hashed slot of host, or the free slot where it would go.
  std::size_t Probe(HostKey host) const;
  void Take(std::size_t index, HostKey host);
  void Free(std::size_t index);

  // Constant after construction.
  const HostsLine line_;
  const std::size_t address_bytes_;
  HostKey network_ = 0;
  HostKey network_mask_ = 0;
  HostKey host_mask_ = 0;
  unsigned host_shift_ = 0;  // dense: the key bits below the host prefix
  bool dense_ = false;
  std::size_t slots_ = 0;  // a power of two
  const std::uint32_t max_hosts_;
  const SipKey hash_key_;
  // Written by the writer alone, read by any thread under the ledger's
  // sequence count; slot index slots_ is other.
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
  std::atomic<std::uint64_t> overflow_mark_{0};

  // Owned by the writer.
  std::uint32_t hosts_ = 0;   // taken slots
  std::uint64_t period_ = 1;  // periods begun, for the overflow mark
  bool overflowed_ = false;   // in this period
};

}  // namespace ferlux

#endif  // FERLUX_LEDGER_HOST_TABLE_H_
