// Compiling a RuleSet: the packed conditions of the plain walk and the bit
// vectors of the classifier.
#include "rules/rule_set.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <span>
#include <tuple>
#include <vector>

namespace ferlux {

// The compiled form's structures, by their own names.
using namespace classifier;

namespace {

// Ports sit at odd offsets behind a header byte, so they are copied out rather than read through a
// cast pointer, then turned from network to host order.
std::uint16_t LoadPort(const std::uint8_t* bytes) {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return ntohs(value);
}

// The entries of a stored port list: protocol bit, first and last port
// (host order).
struct PortEntry {
  // The header byte without its length bits.
  std::uint8_t protocol_bit;
  std::uint16_t first;
  std::uint16_t last;
};

// Stops at the terminating 0, at a length other than 3 or 5, or at an entry that runs past the
// end, so PortsFit and the port axes read the same entries from a list. A single port comes out
// with last equal to first.
std::vector<PortEntry> EntriesOf(const PortList& list) {
  std::vector<PortEntry> entries;
  std::size_t at = 0;
  while (at < list.size() && list[at] != 0) {
    const std::uint8_t header = list[at];
    const std::size_t length = header & kPortEntryLengthMask;
    if ((length != 3 && length != 5) || list.size() - at < length) break;
    const std::uint16_t first = LoadPort(list.data() + at + 1);
    const std::uint16_t last = length == 5 ? LoadPort(list.data() + at + 3) : first;
    entries.push_back({static_cast<std::uint8_t>(header & ~kPortEntryLengthMask), first, last});
    at += length;
  }
  return entries;
}

}  // namespace

// The constructor does all the compiling, so a set is complete before anyone holds it, and the
// pointer to const keeps it unchanged afterwards.
std::shared_ptr<const RuleSet> RuleSet::Compile(const RuleList& rules) {
  return std::shared_ptr<const RuleSet>(new RuleSet(rules));
}

namespace {
// Counts from 1 because 0 marks a row buffer of SparsePortRow that was never built. Atomic, so
// that sets compiled on different threads get different ids.
std::atomic<std::uint64_t> next_set_id{1};
}  // namespace

// The order matters: CompileClassifier reads the interface bits that CompileConditions stores.
RuleSet::RuleSet(const RuleList& rules) : rules_(rules), id_(next_set_id.fetch_add(1)) {
  flags_.reserve(rules_.Count());
  for (std::size_t n = 0; n < rules_.Count(); ++n) flags_.push_back(rules_[n].Flags);
  CompileConditions();
  CompileClassifier();
}

// Adds up element counts, not vector capacities, and leaves out the rules themselves and the
// per-thread rows of SparsePortRow.
std::size_t RuleSet::CompiledBytes() const {
  std::size_t bytes =
      rows_.size() * sizeof(Word) + flags_.size() + conditions_.size() * sizeof(MatchCondition) +
      wide_.size() * sizeof(WideCondition) + port_pool_.size() +
      address_lanes_.size() * sizeof(AddressLanes) + ipv4_rows_.size() * sizeof(std::uint32_t);
  for (const PrefixAxis& axis : prefixes_) {
    bytes += axis.slots.size() * sizeof(PrefixAxis::Slot) +
             axis.masks.size() * sizeof(AddressWords) +
             axis.scan.size() * sizeof(PrefixAxis::Entry);
  }
  for (const auto& direction : ports_) {
    for (const PortAxis& axis : direction) {
      bytes += axis.starts.size() * sizeof(std::uint16_t) +
               axis.bucket_first.size() * sizeof(std::uint32_t) +
               (axis.first.size() + axis.covering.size()) * sizeof(std::uint32_t);
    }
  }
  return bytes;
}

std::uint8_t RuleSet::ProtocolBit(std::uint8_t protocol, AddressFamily family) {
  // ICMP has a number of its own in each family. ICMPv6 over IPv6 is matched by the ICMP port
  // entries, while the IPv4 number in an IPv6 packet gets 0, and so does the ICMPv6 number over
  // IPv4.
  if (family == AddressFamily::kIpv6) {
    if (protocol == kProtocolIcmpV6) return kPortIcmp;
    if (protocol == kProtocolIcmp) return 0;
  }
  switch (protocol) {
    case kProtocolIcmp:
      return kPortIcmp;
    case kProtocolTcp:
      return kPortTcp;
    case kProtocolUdp:
      return kPortUdp;
    default:
      return 0;  // fits no port entry
  }
}

// Walks 0-ended port entries in [entries, end); port in host order.
bool RuleSet::PortsFit(const std::uint8_t* entries, const std::uint8_t* end, std::uint16_t port,
                       std::uint8_t protocol_bit) {
  while (entries < end && *entries != 0) {
    const std::uint8_t header = *entries;
    const std::size_t length = header & kPortEntryLengthMask;
    if ((length != 3 && length != 5) || static_cast<std::size_t>(end - entries) < length) break;
    // An entry of another protocol is stepped over. A protocol_bit of 0 passes no entry, so the
    // result is then false.
    if (header & protocol_bit) {
      const std::uint16_t first = LoadPort(entries + 1);
      if (length == 5) {
        if (port >= first && port <= LoadPort(entries + 3)) return true;
      } else if (port == first) {
        return true;
      }
    }
    entries += length;
  }
  return false;
}

void RuleSet::CompileConditions() {
  // Puts the lists one behind the other in port_pool_ and returns the offset of this one. Its own
  // 0 byte ends it, so no length is kept. An empty list gets kNoPorts, which keeps "any port"
  // apart from a list that fits nothing.
  auto pool = [this](const PortList& list) {
    if (list.empty()) return kNoPorts;
    const auto offset = static_cast<std::uint32_t>(port_pool_.size());
    port_pool_.insert(port_pool_.end(), list.begin(), list.end());
    return offset;
  };
  conditions_.reserve(rules_.Count());
  for (std::size_t n = 0; n < rules_.Count(); ++n) {
    const Rule& rule = rules_[n];
    MatchCondition condition{};
    condition.src_addr = rule.SrcAddr.Ipv4();
    condition.src_mask = rule.SrcMask.Ipv4();
    condition.dst_addr = rule.DstAddr.Ipv4();
    condition.dst_mask = rule.DstMask.Ipv4();
    condition.flags = rule.Flags;
    // An IPv6 rule does not fit the 32-bit fields, so src_addr becomes its index in wide_, taken
    // before the push, and kWideRule tells readers to use it that way. The flag goes only into the
    // condition; flags_ keeps the rule's own flags.
    if (rule.Family() == AddressFamily::kIpv6) {
      condition.src_addr = static_cast<std::uint32_t>(wide_.size());
      condition.flags |= kWideRule;
      wide_.push_back({WordsOf(rule.SrcAddr.bytes), WordsOf(rule.SrcMask.bytes),
                       WordsOf(rule.DstAddr.bytes), WordsOf(rule.DstMask.bytes)});
    }
    // A rule without interfaces accepts all of them, hence all bits set; otherwise the bits of its
    // listed positions are collected.
    condition.interface_bits = rule.Interfaces.empty() ? 0xFFFFFFFF : 0;
    for (const std::uint8_t position : rule.Interfaces) {
      condition.interface_bits |= InterfaceBit(position);
    }
    condition.src_ports = pool(rule.SrcPorts);
    condition.dst_ports = pool(rule.DstPorts);
    conditions_.push_back(condition);
  }
  CompileAddressLanes();
}

void RuleSet::CompileAddressLanes() {
  // Longer lists get no lanes. The masks short_denies_ and short_calc_headers_ hold one bit a rule
  // in a single Word, so kShortListMost must not exceed 64.
  if (conditions_.size() > kShortListMost) return;
  address_lanes_.resize((conditions_.size() + AddressLanes::kLanes - 1) / AddressLanes::kLanes);
  // Mask 0 with address 1 is a pair that cannot fit, since an address ANDed with 0 is never 1.
  // Lanes past the last rule and lanes of IPv6 rules keep it.
  for (AddressLanes& lanes : address_lanes_) {
    lanes.src_mask.fill(0);
    lanes.src_addr.fill(1);
    lanes.dst_mask.fill(0);
    lanes.dst_addr.fill(1);
  }
  for (std::size_t n = 0; n < conditions_.size(); ++n) {
    const MatchCondition& rule = conditions_[n];
    // Set before IPv6 rules are skipped, because these two masks cover rules of both families.
    if ((rule.flags & kRuleCalc) == 0) short_denies_ |= Word{1} << n;
    if ((rule.flags & kRuleCalcHdr) != 0) short_calc_headers_ |= Word{1} << n;
    if ((rule.flags & kWideRule) != 0) continue;
    AddressLanes& lanes = address_lanes_[n / AddressLanes::kLanes];
    const std::size_t i = n % AddressLanes::kLanes;
    lanes.src_mask[i] = rule.src_mask;
    lanes.src_addr[i] = rule.src_addr;
    lanes.dst_mask[i] = rule.dst_mask;
    lanes.dst_addr[i] = rule.dst_addr;
  }
}

// Returns an index, not a pointer: growing rows_ can move it, so a pointer from Row must not be
// kept across a call. stride_ must be set before the first call.
std::size_t RuleSet::NewRow() {
  const std::size_t row = rows_.size() / stride_;
  rows_.resize(rows_.size() + stride_, 0);
  return row;
}

// A row starts with its summary words, followed by one bit a rule: rule 70 is bit 6 of the second
// rule word. The summary is left alone here; FinishSummaries fills it in.
void RuleSet::SetBit(std::size_t row, std::size_t n) {
  Row(row)[summary_words_ + n / 64] |= Word{1} << (n % 64);
}

// Summary bit w says that rule word w is not zero, so a reader can pass over 64 rules at a time
// where there are none. A row holding only rule 70 gets summary bit 1. It has to run after the
// last SetBit.
void RuleSet::FinishSummaries() {
  const std::size_t rows = rows_.size() / stride_;
  for (std::size_t r = 0; r < rows; ++r) {
    Word* row = Row(r);
    for (std::size_t w = 0; w < words_; ++w) {
      if (row[summary_words_ + w] != 0) row[w / 64] |= Word{1} << (w % 64);
    }
  }
}

void RuleSet::CompileClassifier() {
  const std::size_t count = rules_.Count();
  // An empty list still gets one word, so rows never have zero width. 65 rules give 2 rule words,
  // 1 summary word and a stride of 3.
  words_ = std::max<std::size_t>(1, (count + 63) / 64);
  summary_words_ = (words_ + 63) / 64;
  stride_ = summary_words_ + words_;

  for (const bool destination : {false, true}) {
    CompileAddressAxis(0, destination);
    // The IPv6 byte tables are the fallback for masks that are no prefixes or for too many
    // networks. CompilePrefixAxis adds no row before it refuses, so nothing has to be undone.
    if (!CompilePrefixAxis(destination)) CompileAddressAxis(1, destination);
  }
  // A row with all rules stands in for IPv4 byte positions that have no table, so ANDing it in
  // changes nothing. It holds IPv6 rules too, but an axis has at least one real table, and that
  // one leaves them out.
  const std::size_t pass_row = NewRow();
  for (std::size_t n = 0; n < count; ++n) SetBit(pass_row, n);
  ipv4_rows_.assign(2 * 4 * 256, static_cast<std::uint32_t>(pass_row * stride_));
  for (const std::size_t direction : {0, 1}) {
    const AddressAxis& axis = addresses_[0][direction];
    for (std::size_t i = 0; i < axis.positions.size(); ++i) {
      for (std::size_t value = 0; value < 256; ++value) {
        // Entries are word offsets into rows_, not row numbers. The index runs over direction,
        // byte and value: value 10 in byte 2 of a destination is at (4 + 2) * 256 + 10 = 1546.
        ipv4_rows_[(direction * 4 + axis.positions[i]) * 256 + value] =
            static_cast<std::uint32_t>((axis.row_base + i * 256 + value) * stride_);
      }
    }
  }

  // The interface rows lie one after another from here, so a position is added to the base to find
  // its row.
  interface_base_ = rows_.size() / stride_;
  for (std::size_t position = 0; position < kInterfaceRows; ++position) {
    const std::size_t row = NewRow();
    const std::uint32_t bit = InterfaceBit(static_cast<std::uint8_t>(position));
    for (std::size_t n = 0; n < count; ++n) {
      if (conditions_[n].interface_bits & bit) SetBit(row, n);
    }
    // With a single rule word, that word is the whole answer, so it is copied out for short lists.
    // Its summary is not needed and is not set yet.
    if (words_ == 1) short_interfaces_[position] = Row(row)[summary_words_];
  }

  for (const bool destination : {false, true}) {
    for (const ProtocolClass protocol_class : {kIcmpClass, kTcpClass, kUdpClass, kOtherClass}) {
      CompilePortAxis(protocol_class, destination);
    }
  }
  // Last, because it reads the finished rule words of the rows built above.
  FinishSummaries();
}

// The tables of the byte positions that some rule of the family masks; a
// rule of the other family fits no row.
void RuleSet::CompileAddressAxis(std::size_t family, bool destination) {
  const AddressFamily wanted = family == 1 ? AddressFamily::kIpv6 : AddressFamily::kIpv4;
  const std::size_t count = rules_.Count();
  const auto value_of = [&](const Rule& rule) -> const IpValue& {
    return destination ? rule.DstAddr : rule.SrcAddr;
  };
  const auto mask_of = [&](const Rule& rule) -> const IpValue& {
    return destination ? rule.DstMask : rule.SrcMask;
  };
  AddressAxis& axis = addresses_[family][destination ? 1 : 0];
  // A byte gets 256 rows only if some rule of the family has a mask bit in it. A list whose IPv4
  // sources are all /24 gets bytes 0, 1 and 2, which is 768 rows.
  for (std::size_t b = 0; b < AddressBytes(wanted); ++b) {
    for (std::size_t n = 0; n < count; ++n) {
      if (rules_[n].Family() == wanted && mask_of(rules_[n]).bytes[b] != 0) {
        axis.positions.push_back(static_cast<std::uint8_t>(b));
        break;
      }
    }
  }
  // Without a mask bit anywhere, one table is still built: it is what keeps rules of the other
  // family out of the result.
  if (axis.positions.empty()) axis.positions.push_back(0);
  // The row for value v of the i-th tabulated byte is row_base + i * 256 + v; the rows are made in
  // one go to keep them adjacent.
  axis.row_base = rows_.size() / stride_;
  for (std::size_t i = 0; i < axis.positions.size(); ++i) {
    for (unsigned value = 0; value < 256; ++value) NewRow();
  }
  for (std::size_t n = 0; n < count; ++n) {
    const Rule& rule = rules_[n];
    if (rule.Family() != wanted) continue;
    for (std::size_t i = 0; i < axis.positions.size(); ++i) {
      const std::uint8_t b = axis.positions[i];
      const unsigned mask = mask_of(rule).bytes[b];
      const unsigned fixed = value_of(rule).bytes[b];
      if ((fixed & ~mask) != 0) continue;  // no value fits
      // The values that fit: the fixed bits with every choice of the free
      // ones.
      const unsigned free = ~mask & 0xFF;
      // Runs down through the subsets of the free bits, so masks with gaps work too. Mask 0xFC
      // with fixed 4 leaves free 3 and sets the rule for 7, 6, 5 and 4. The test at 0 must come
      // before the step, which would wrap round to free and never end.
      for (unsigned choice = free;; choice = (choice - 1) & free) {
        SetBit(axis.row_base + i * 256 + (fixed | choice), n);
        if (choice == 0) break;
      }
    }
  }
}

namespace {

// The length of a prefix mask, or -1 for a mask of other bits.
int PrefixLength(const IpValue& mask) {
  int length = 0;
  bool ended = false;
  for (const std::uint8_t byte : mask.bytes) {
    if (ended) {
      if (byte != 0) return -1;
      continue;
    }
    // Full bytes of ones add 8 each, and the first other byte ends the prefix: 255, 255, 240 gives
    // 20. A one after a zero, as in 255, 0, 255, gives -1; an all-zero mask gives 0.
    const int ones = std::countl_one(byte);
    if (static_cast<std::uint8_t>(byte << ones) != 0) return -1;
    length += ones;
    ended = ones < 8;
  }
  return length;
}

// More distinct networks than this in one direction would cost more memory
// (a vector each) than the byte tables.
constexpr std::size_t kMaxPrefixNetworks = 16384;

}  // namespace

// The networks of the IPv6 rules in one direction, if all masks there are
// prefixes: false (nothing built) otherwise.
bool RuleSet::CompilePrefixAxis(bool destination) {
  const std::size_t count = rules_.Count();
  struct Network {
    AddressWords network;
    std::uint8_t length;
  };
  std::vector<Network> networks;
  // -1 marks rules that are not IPv6, which holding then skips.
  std::vector<int> length_of(count, -1);
  for (std::size_t n = 0; n < count; ++n) {
    const Rule& rule = rules_[n];
    if (rule.Family() != AddressFamily::kIpv6) continue;
    const IpValue& mask = destination ? rule.DstMask : rule.SrcMask;
    const int length = PrefixLength(mask);
    if (length < 0) return false;
    length_of[n] = length;
    const IpValue& address = destination ? rule.DstAddr : rule.SrcAddr;
    // A rule with mask length 0 names no network. It still reaches the rows, since holding adds it
    // to none_row and to the longer networks.
    if (length > 0) {
      networks.push_back({WordsOf(address.Masked(mask).bytes), static_cast<std::uint8_t>(length)});
    }
  }
  // Sorted by length, then by address: the removal of duplicates needs equal networks side by
  // side, and the scan list and the list of lengths below rely on the ascending lengths.
  std::sort(networks.begin(), networks.end(), [](const Network& a, const Network& b) {
    return std::tie(a.length, a.network) < std::tie(b.length, b.network);
  });
  networks.erase(std::unique(networks.begin(), networks.end(),
                             [](const Network& a, const Network& b) {
                               return a.length == b.length && a.network == b.network;
                             }),
                 networks.end());
  if (networks.size() > kMaxPrefixNetworks) return false;

  PrefixAxis& axis = prefixes_[destination ? 1 : 0];
  axis.used = true;
  // The rules whose network holds a network (or, for none_row, holds
  // every address): their masks are no longer, and they agree on it.
  const auto holding = [&](const AddressWords& network, int length) {
    const std::size_t row = NewRow();
    for (std::size_t n = 0; n < count; ++n) {
      // A row also takes in the shorter networks around its own, so an address needs only the row
      // of its longest network. With rules for 2001:db8::/32 and 2001:db8:1::/48, the /48 row
      // holds both and the /32 row only the first.
      if (length_of[n] < 0 || length_of[n] > length) continue;
      const Rule& rule = rules_[n];
      const IpValue& mask = destination ? rule.DstMask : rule.SrcMask;
      const IpValue& address = destination ? rule.DstAddr : rule.SrcAddr;
      if (Fits(network, WordsOf(mask.bytes), WordsOf(address.bytes))) SetBit(row, n);
    }
    return row;
  };
  // The row for an address that lies in none of the networks: only rules with mask length 0
  // remain.
  axis.none_row = holding(AddressWords{}, 0);
  // A power of two, so that & (slots - 1) can replace a modulo, and at least twice the number of
  // networks, so that a probe always comes to an empty slot. 100 networks take 256 slots.
  std::size_t slots = 16;
  while (slots < networks.size() * 2) slots *= 2;
  axis.slots.assign(slots, {});
  const auto mask_of = [](int length) {
    IpValue mask;
    for (int i = 0, bits = length; i < 16 && bits > 0; ++i, bits -= 8) {
      mask.bytes[i] = static_cast<std::uint8_t>(0xFF00u >> std::min(bits, 8));
    }
    return WordsOf(mask.bytes);
  };
  // A few networks are kept as a plain list instead of a hash table. The last entry that fits is
  // the longest, because the lengths ascend.
  if (networks.size() <= kScanNetworks) {
    // Shortest first, as the networks are sorted.
    for (const Network& network : networks) {
      axis.scan.push_back(
          {mask_of(network.length), network.network, holding(network.network, network.length)});
    }
    axis.slots.assign(1, {});
    return true;
  }
  for (const Network& network : networks) {
    // Lengths arrive in ascending order, so putting a new one in front leaves them longest first
    // and without repeats.
    if (axis.lengths.empty() || axis.lengths.front() != network.length) {
      axis.lengths.insert(axis.lengths.begin(), network.length);
    }
    // Length 0 marks a free slot, which works because networks of length 0 were never collected.
    // The length is hashed too, as the same address can occur under /32 and /48.
    std::size_t at = PrefixAxis::Hash(network.network, network.length) & (slots - 1);
    while (axis.slots[at].length != 0) at = (at + 1) & (slots - 1);
    axis.slots[at] = {network.network,
                      static_cast<std::uint32_t>(holding(network.network, network.length)),
                      network.length};
  }
  // Kept parallel to lengths: masks[i] belongs to lengths[i].
  for (const std::uint8_t length : axis.lengths) axis.masks.push_back(mask_of(length));
  return true;
}

// A port axis whose rows would take more than this may take the sparse form.
constexpr std::size_t kDensePortAxisBytes = std::size_t{1} << 20;

// Cuts the port axis at every first port and every last port + 1 of the
// entries of the protocol, then sweeps it once, keeping how many entries of
// each rule cover the current interval.
const RuleSet::Word* RuleSet::SparsePortRow(const PortAxis& axis, std::size_t interval,
                                            std::size_t which) const {
  // A sparse axis stores only one base row, so the row of an interval is put together here in a
  // buffer of the calling thread, one for each value of which. The returned pointer holds good
  // until this thread's next call with the same which.
  struct Built {
    std::uint64_t set = 0;  // id_ of the set it was built for
    const PortAxis* axis = nullptr;
    std::size_t interval = 0;
    std::vector<Word> row;
  };
  thread_local std::array<Built, 2 * kClasses> buffers;
  Built& built = buffers[which];
  const Word* base = Row(axis.row_base);
  const auto rules_of = [&axis](std::size_t i) {
    return std::span<const std::uint32_t>(axis.covering.data() + axis.first[i],
                                          axis.first[i + 1] - axis.first[i]);
  };
  // The id is compared as well as the address, because a new set can be placed where a freed one
  // was.
  if (built.set != id_ || built.axis != &axis) {
    built.row.assign(base, base + stride_);
    built.set = id_;
    built.axis = &axis;
  } else if (built.interval == interval) {
    return built.row.data();
  } else {
    // Back to the base row where the rules of the interval it held are.
    for (const std::uint32_t n : rules_of(built.interval)) {
      // Whole words are copied back, summary included. The bits lost with them belong to rules of
      // the same old interval, so the work depends on how many rules cover it and not on the
      // length of the list.
      const std::size_t w = n / 64;
      built.row[summary_words_ + w] = base[summary_words_ + w];
      built.row[w / 64] = base[w / 64];
    }
  }
  for (const std::uint32_t n : rules_of(interval)) {
    const std::size_t w = n / 64;
    // The summary bit is set along with the rule bit, since FinishSummaries only sees rows in
    // rows_.
    built.row[summary_words_ + w] |= Word{1} << (n % 64);
    built.row[w / 64] |= Word{1} << (w % 64);
  }
  built.interval = interval;
  return built.row.data();
}

// An entry becomes two events, +1 at its first port and -1 just past its last. Between two event
// ports the fitting rules do not change: a single TCP entry 80-90 cuts the axis into intervals
// starting at 0, 80 and 91. The dense form stores a row for each interval, the sparse form one
// base row and lists of covering rules.
void RuleSet::CompilePortAxis(ProtocolClass protocol_class, bool destination) {
  // Indexed by ProtocolClass, so the order must follow that enum.
  static constexpr std::uint8_t kBitOfClass[kClasses] = {kPortIcmp, kPortTcp, kPortUdp, 0};
  const std::uint8_t protocol_bit = kBitOfClass[protocol_class];
  const std::size_t count = rules_.Count();

  struct Event {
    std::uint32_t port;
    std::uint32_t rule;
    int change;
  };
  std::vector<Event> events;
  // A rule without a list fits all ports of all protocols and goes into every row. A rule with a
  // list but no entry for this protocol gets no bit on this axis.
  std::vector<bool> without_list(count, false);
  for (std::size_t n = 0; n < count; ++n) {
    const PortList& list = destination ? rules_[n].DstPorts : rules_[n].SrcPorts;
    if (list.empty()) {
      without_list[n] = true;
      continue;
    }
    if (protocol_bit == 0) continue;
    for (const PortEntry& entry : EntriesOf(list)) {
      if ((entry.protocol_bit & protocol_bit) == 0 || entry.last < entry.first) continue;
      events.push_back({entry.first, static_cast<std::uint32_t>(n), +1});
      // For last = 65535 this is 65536, which needs the wider type and lies past the end of the
      // sweep, so it is never applied.
      events.push_back({entry.last + 1u, static_cast<std::uint32_t>(n), -1});
    }
  }
  // The order within one port does not matter. An entry's -1 has a higher port than its own +1, so
  // a rule's count never falls below 0.
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.port < b.port; });

  PortAxis& axis = ports_[destination ? 1 : 0][protocol_class];
  axis.row_base = rows_.size() / stride_;
  // The sparse form when a row an interval would take more than
  // kDensePortAxisBytes and the lists of the covering rules less than half
  // of that: then the axis grows with the rules' entries, not their square.
  const auto sparse_fits = [&] {
    // A dry run of the sweep that only counts intervals and list items. Take 10000 rules with one
    // port each, no two adjacent, all between 1 and 65534: 20001 intervals of 1280 bytes would
    // take about 25 MB, the sparse form about 121 KB.
    std::vector<int> entries(count, 0);
    std::size_t intervals = 0;
    std::size_t listed = 0;
    std::size_t active = 0;
    std::size_t i = 0;
    for (std::uint32_t at = 0; at <= 0xFFFF;) {
      while (i < events.size() && events[i].port == at) {
        int& e = entries[events[i].rule];
        if (e == 0) ++active;
        e += events[i].change;
        if (e == 0) --active;
        ++i;
      }
      ++intervals;
      listed += active;
      at = i < events.size() ? events[i].port : 0x10000;
    }
    const std::size_t dense = intervals * stride_ * sizeof(Word);
    const std::size_t sparse =
        stride_ * sizeof(Word) + (intervals + listed) * sizeof(std::uint32_t);
    return dense > kDensePortAxisBytes && 2 * sparse < dense;
  };
  axis.sparse = sparse_fits();
  if (axis.sparse) {
    // The base row of the sparse form, which SparsePortRow copies: the rules that fit whatever the
    // port is.
    const std::size_t row = NewRow();
    for (std::size_t n = 0; n < count; ++n) {
      if (without_list[n]) SetBit(row, n);
    }
  }
  // The rules whose entries cover the interval, with each one's place among
  // them (for taking it out in one step) and how many of its entries do.
  std::vector<int> covering(count, 0);
  std::vector<std::uint32_t> active;
  std::vector<std::size_t> place(count, 0);
  std::size_t next = 0;
  std::uint32_t start = 0;
  while (start <= 0xFFFF) {
    while (next < events.size() && events[next].port == start) {
      const Event& event = events[next++];
      int& entries = covering[event.rule];
      // Listed only when its count leaves 0, so a rule whose entries overlap still appears once.
      if (entries == 0 && event.change > 0) {
        place[event.rule] = active.size();
        active.push_back(event.rule);
      }
      entries += event.change;
      if (entries == 0) {
        // The last rule moves into the gap, which also works when it is the one being removed. The
        // list loses its order, which is harmless because it is only used to set bits.
        const std::uint32_t last = active.back();
        active[place[event.rule]] = last;
        place[last] = place[event.rule];
        active.pop_back();
      }
    }
    // The first interval starts at 0 even without an event there, so any port falls into some
    // interval.
    axis.starts.push_back(static_cast<std::uint16_t>(start));
    if (axis.sparse) {
      // The rules of interval i are covering[first[i]] up to covering[first[i + 1]].
      axis.first.push_back(static_cast<std::uint32_t>(axis.covering.size()));
      axis.covering.insert(axis.covering.end(), active.begin(), active.end());
    } else {
      // No other rows are added during the sweep, so interval i has row row_base + i.
      const std::size_t row = NewRow();
      for (std::size_t n = 0; n < count; ++n) {
        if (without_list[n]) SetBit(row, n);
      }
      for (const std::uint32_t n : active) SetBit(row, n);
    }
    start = next < events.size() ? events[next].port : 0x10000;
  }
  // One closing entry, so that the last interval has an end to read as well.
  if (axis.sparse) axis.first.push_back(static_cast<std::uint32_t>(axis.covering.size()));
  // Unused places hold the highest port, which keeps the array ascending.
  axis.few_starts.fill(0xFFFF);
  if (axis.starts.size() <= classifier::kScanIntervals) {
    std::copy(axis.starts.begin(), axis.starts.end(), axis.few_starts.begin());
    // Single rule words are copied beside the starts. Not for a sparse axis: it has only its base
    // row, and row_base + i would reach rows of other tables.
    for (std::size_t i = 0; words_ == 1 && !axis.sparse && i < axis.starts.size(); ++i) {
      axis.few_words[i] = Row(axis.row_base + i)[summary_words_];
    }
  } else {
    // The interval of the first port of each bucket, and past the last.
    axis.bucket_first.resize(kPortBuckets + 1);
    // Buckets and starts both ascend, so one pass serves all of them. A port's interval lies
    // between the entry of its bucket and the next entry, which narrows the search; the extra
    // entry at the end gives the last bucket its upper bound.
    std::size_t interval = 0;
    for (std::size_t bucket = 0; bucket <= kPortBuckets; ++bucket) {
      const std::size_t port = bucket << kPortBucketShift;
      while (interval + 1 < axis.starts.size() && axis.starts[interval + 1] <= port) ++interval;
      axis.bucket_first[bucket] = static_cast<std::uint32_t>(interval);
    }
  }
}

}  // namespace ferlux
