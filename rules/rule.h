// The accounting rules in memory: the Rule record with its compact port
// lists and interface references, the ordered RuleList that owns them, and
// the counters' lock that guards every rule's byte counter together with the
// ring of recent packet signatures.
//
// Shape: filled once at start-up (AppendRule), never changed afterwards, so
// the rules themselves are read without a lock from any thread. Only the
// counters move; they are read and written under the counters' lock alone.
#ifndef FERLUX_RULES_RULE_H_
#define FERLUX_RULES_RULE_H_

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rules/packet_view.h"
#include "support/byte_counter.h"

namespace ferlux {

// Rule flags.
inline constexpr std::uint8_t kRuleCalc = 0x01;     // clear: deny rule
inline constexpr std::uint8_t kRuleCalcHdr = 0x02;  // count the frame length

// Port entry header: bits 0-2 the entry length (3: one port, 5: a range),
// one protocol bit.
inline constexpr std::uint8_t kPortIcmp = 0x08;
inline constexpr std::uint8_t kPortUdp = 0x10;
inline constexpr std::uint8_t kPortTcp = 0x20;
inline constexpr std::uint8_t kPortEntryLengthMask = 0x07;

// A PortList: entries of 3 bytes (header, port) or 5 bytes (header, first
// port, last port), ports in network byte order, then one 0 byte. An empty
// vector stands for "no list".
using PortList = std::vector<std::uint8_t>;

// Positions in the InterfaceTable, in the order the rule named them, none
// twice. Empty stands for "every interface".
using InterfaceRefs = std::vector<std::uint8_t>;

struct Rule {
  std::uint8_t Flags = 0;
  InterfaceRefs Interfaces;
  std::string Comment;        // empty: no comment
  std::uint32_t SrcAddr = 0;  // network order, already ANDed with SrcMask
  std::uint32_t DstAddr = 0;  // network order, already ANDed with DstMask
  std::uint32_t SrcMask = 0;
  std::uint32_t DstMask = 0;
  PortList SrcPorts;
  PortList DstPorts;
  // Guarded by the counters' lock of the owning RuleList once capture runs.
  ByteCounter Bytes;

  bool IsCalc() const { return (Flags & kRuleCalc) != 0; }
  bool HasCalcHdr() const { return (Flags & kRuleCalcHdr) != 0; }
};

// What MatchPacket did with a packet.
enum class MatchResult : std::uint8_t {
  kNotCounted = 0,  // "not calc"
  kCounted = 1,     // "calc"
  kSkipped = 2,     // "skip": repeats a recent packet
};

// 64-bit hash of a packet as a router forwards it: identification,
// protocol, total length, flags/fragment word, addresses and the first 56
// bytes of the IP payload (as far as captured). Leaves out what routers
// rewrite (TOS, TTL, checksum). Allocates nothing.
std::uint64_t PacketSignature(const PacketView& packet);

// The signatures of the most recent packets of all interfaces, size slots
// (1..64; other sizes are brought into that range); slots start empty, so
// nothing matches them until written. Not thread-safe: its owner locks.
class RecentIdRing {
 public:
  explicit RecentIdRing(std::uint8_t size = 12);
  // True when signature is in a written slot; otherwise records it in the
  // oldest slot.
  bool SeenOrRecord(std::uint64_t signature);
  std::uint8_t Size() const { return size_; }

 private:
  std::array<std::uint64_t, 64> slots_{};
  std::uint8_t size_;
  std::uint8_t next_ = 0;     // slot for the next signature
  std::uint8_t written_ = 0;  // slots written so far, at most size_
};

class RuleList {
 public:
  RuleList() = default;
  RuleList(const RuleList&) = delete;
  RuleList& operator=(const RuleList&) = delete;

  // Start-up only. Adds a rule at the end: addresses are ANDed with their
  // masks here, empty build lists become "none", the counter starts at 0.
  // A port build list holds entries followed by a 0 byte (or is empty); the
  // rule keeps exactly the entries and their terminator.
  // REQUIRES: every interface position < 31 (the table holds at most 15).
  void AppendRule(bool calc, bool calc_hdr, const InterfaceRefs& interfaces,
                  const std::string& comment, std::uint32_t src_addr, std::uint32_t dst_addr,
                  std::uint32_t src_mask, std::uint32_t dst_mask, const PortList& src_ports,
                  const PortList& dst_ports);

  std::size_t Count() const { return rules_.size(); }
  // The rule at position n; its shape is constant, its Bytes must be read
  // through ReadCounter while capture runs.
  const Rule& operator[](std::size_t n) const { return rules_[n]; }

  // Start-up only (before the first capture thread): a new empty ring of
  // the given size, 1..64.
  void CreateRing(std::uint8_t size);

  // Counts one decoded packet: skips it when its signature is in the ring,
  // else records it and adds its length to every matching rule up to and
  // including the first matching deny rule. frame_length is the length on
  // the wire (counted by calc-header rules), interface the position of the
  // receiving interface. Allocates nothing.
  // REQUIRES: packet.captured >= kPacketViewMinimum.
  MatchResult MatchPacket(const PacketView& packet, std::uint16_t frame_length,
                          std::uint8_t interface);

  // The counter of rule n as one consistent value, under the counters' lock.
  ByteCounter ReadCounter(std::size_t n) const;
  // Start-up only (statistics reload): direct access to a counter.
  ByteCounter& CounterAtStartUp(std::size_t n) { return rules_[n].Bytes; }
  // Zeroes every counter under the counters' lock, then starts a new period.
  void ResetCounters();
  // Every counter, all read in one hold of the counters' lock.
  std::vector<ByteCounter> ReadCounters() const;
  // Takes `saved` (as ReadCounters gave it) off every counter in one hold of
  // the counters' lock, then starts a new period. What was counted after
  // `saved` was read stays, for the new period: a reset that follows a save
  // loses nothing that arrived while the file was being written.
  // REQUIRES: saved.size() == Count().
  void DeductCounters(const std::vector<ByteCounter>& saved);

 private:
  // What the scan tests of one rule, packed so that a scan over many rules
  // stays within few cache lines. Built by AppendRule next to the Rule.
  struct MatchCondition {
    std::uint32_t src_addr;  // network order, masked
    std::uint32_t src_mask;
    std::uint32_t dst_addr;
    std::uint32_t dst_mask;
    std::uint32_t interface_bits;  // bit p: interface position p; all ones: every one
    std::uint32_t src_ports;       // offset of the entries in port_pool_, or kNoPorts
    std::uint32_t dst_ports;
    std::uint8_t flags;
  };
  static constexpr std::uint32_t kNoPorts = 0xFFFFFFFF;

  // The bit of an interface position in MatchCondition::interface_bits.
  // Positions beyond 30 cannot occur (at most 15 interfaces); they would
  // share the top bit.
  static std::uint32_t InterfaceBit(std::uint8_t position) {
    return std::uint32_t{1} << (position < 31 ? position : 31);
  }

  std::uint32_t PoolPortList(const PortList& list);

  // Constant once capture runs (written by AppendRule during start-up only).
  std::vector<Rule> rules_;
  std::vector<MatchCondition> conditions_;  // one per rule, same positions
  std::vector<std::uint8_t> port_pool_;     // every rule's port entries, each list 0-ended

  // The counters' lock: guards every rules_[i].Bytes and ring_. Held for the
  // whole of one MatchPacket, and by ReadCounter and ResetCounters.
  mutable std::mutex counters_lock_;
  RecentIdRing ring_;
};

// True when port (network order) fits an entry of list for protocol (the IP
// protocol number: 1 ICMP, 6 TCP, 17 UDP); true for an empty list ("none").
bool PortMatch(std::uint16_t port, std::uint8_t protocol, const PortList& list);

// The process's rule list.
RuleList& TheRuleList();

}  // namespace ferlux

#endif  // FERLUX_RULES_RULE_H_
