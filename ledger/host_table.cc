/*
 * Counts traffic per host in one flat array of atomic words: a slot for each host, then one last
 * slot, at index slots_, for everything without a slot of its own. A slot holds running totals and
 * bases, and the figures of the current period are total minus base. Find leads a host to its slot
 * through Home and Probe. Readers take the words with CopyWords and turn that copy into rows, and
 * ApplyDeduction later raises the bases by what was saved and frees the idle slots. The host count
 * and the period number are plain members, so the functions that change the table belong to one
 * writer.
 */
#include "ledger/host_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>

namespace ferlux {
namespace {

// Networks of up to this many host bits get one slot per host.
constexpr unsigned kDenseBits = 16;

// Keys are left-aligned in 128 bits, so an IPv4 /24 mask is the top 24 bits. Zero needs its own
// case because shifting by the full width is undefined.
HostKey TopBits(unsigned count) {
  if (count == 0) return 0;
  return ~HostKey{0} << (128 - count);
}

std::uint64_t High(HostKey key) { return static_cast<std::uint64_t>(key >> 64); }
std::uint64_t Low(HostKey key) { return static_cast<std::uint64_t>(key); }

// Subtraction wraps modulo 2^64, which the bases set by Continue depend on.
HostFigures Less(const HostFigures& a, const HostFigures& b) {
  HostFigures out;
  for (std::size_t i = 0; i < kHostFigures; ++i) out[i] = a[i] - b[i];
  return out;
}

bool AllZero(const HostFigures& figures) {
  return std::all_of(figures.begin(), figures.end(), [](std::uint64_t f) { return f == 0; });
}

void AddTo(HostFigures& sum, const HostFigures& more) {
  for (std::size_t i = 0; i < kHostFigures; ++i) sum[i] += more[i];
}

}  // namespace

// The binary search needs hosts sorted by key; a host that is not listed gets all zeros.
HostFigures HostDeduction::For(HostKey key) const {
  const auto found = std::lower_bound(hosts.begin(), hosts.end(), key,
                                      [](const auto& entry, HostKey k) { return entry.first < k; });
  if (found == hosts.end() || found->first != key) return {};
  return found->second;
}

// The rows must name each host at most once: the merge joins equal keys across the two lists, not
// within one.
void HostDeduction::Add(std::span<const HostRow> rows) {
  HostDeduction more;
  for (const HostRow& row : rows) {
    if (row.other) {
      AddTo(more.other, row.period);
    } else {
      more.hosts.emplace_back(row.key, row.period);
    }
  }
  std::sort(more.hosts.begin(), more.hosts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Add(more);
}

// A linear merge of two sorted lists that keeps the result sorted for For. Keys {1, 3} and {3, 5}
// give {1, 3, 5}, with the figures of 3 summed.
void HostDeduction::Add(const HostDeduction& more) {
  std::vector<std::pair<HostKey, HostFigures>> merged;
  merged.reserve(hosts.size() + more.hosts.size());
  auto a = hosts.begin();
  auto b = more.hosts.begin();
  while (a != hosts.end() || b != more.hosts.end()) {
    if (b == more.hosts.end() || (a != hosts.end() && a->first < b->first)) {
      merged.push_back(*a++);
    } else if (a == hosts.end() || b->first < a->first) {
      merged.push_back(*b++);
    } else {
      merged.push_back(*a++);
      AddTo(merged.back().second, (b++)->second);
    }
  }
  hosts = std::move(merged);
  AddTo(other, more.other);
}

HostTable::HostTable(const HostsLine& line, std::uint32_t max_hosts, const SipKey& hash_key)
    : line_(line),
      address_bytes_(AddressBytes(line.network.family)),
      max_hosts_(max_hosts),
      hash_key_(hash_key) {
  network_mask_ = TopBits(line.prefix);
  host_mask_ = TopBits(line.host_prefix);
  network_ = KeyOf(line.network.bytes) & network_mask_;
  // Prefix 16 with host prefix 24 leaves 8 host bits: 256 dense slots and a shift of 104.
  const unsigned host_bits = line.host_prefix - line.prefix;
  host_shift_ = 128 - line.host_prefix;
  if (host_bits <= kDenseBits) {
    dense_ = true;
    slots_ = std::size_t{1} << host_bits;
  } else {
    // At most half full: probes stay short.
    const std::uint64_t wanted = 2 * std::uint64_t{max_hosts};
    // A power of two lets Home and Probe wrap with a mask: 1000 hosts want 2000 slots and get
    // 2048. The spare slots also guarantee that a probe for an absent host meets an empty one and
    // ends.
    slots_ = std::bit_ceil(std::max<std::uint64_t>(wanted, 16));
  }
  words_ = std::make_unique<std::atomic<std::uint64_t>[]>(WordCount());
  // Marked as in use for good, so that Rows does not skip it; Probe never reaches this index.
  Slot(slots_)[kState].store(1, std::memory_order_relaxed);
}

std::size_t HostTable::Home(HostKey host) const {
  if (dense_) {
    // With both prefixes 0 the shift would be 128, which is undefined.
    if (slots_ == 1) return 0;
    return static_cast<std::size_t>(host >> host_shift_) & (slots_ - 1);
  }
  const std::uint64_t words[2] = {High(host), Low(host)};
  return static_cast<std::size_t>(SipHash13(hash_key_, words)) & (slots_ - 1);
}

// Returns the host's slot or the empty one where it belongs; the caller tells them apart by
// kState.
std::size_t HostTable::Probe(HostKey host) const {
  std::size_t index = Home(host);
  if (dense_) return index;
  for (;;) {
    const std::atomic<std::uint64_t>* slot = Slot(index);
    if (slot[kState].load(std::memory_order_relaxed) == 0) return index;
    if (slot[kKeyHigh].load(std::memory_order_relaxed) == High(host) &&
        slot[kKeyLow].load(std::memory_order_relaxed) == Low(host)) {
      return index;
    }
    index = (index + 1) & (slots_ - 1);
  }
}

void HostTable::Take(std::size_t index, HostKey host) {
  std::atomic<std::uint64_t>* slot = Slot(index);
  slot[kKeyHigh].store(High(host), std::memory_order_relaxed);
  slot[kKeyLow].store(Low(host), std::memory_order_relaxed);
  slot[kState].store(1, std::memory_order_relaxed);
  ++hosts_;
}

// In a hashed table, emptying a single slot would cut the probe chains running through it, so
// ApplyDeduction empties all slots before it seats any host again.
void HostTable::Free(std::size_t index) {
  std::atomic<std::uint64_t>* slot = Slot(index);
  for (std::size_t w = 0; w < kSlotWords; ++w) slot[w].store(0, std::memory_order_relaxed);
  --hosts_;
}

std::atomic<std::uint64_t>* HostTable::Find(HostKey host) {
  const std::size_t index = Probe(host);
  std::atomic<std::uint64_t>* slot = Slot(index);
  if (slot[kState].load(std::memory_order_relaxed) != 0) return slot;
  // The limit holds for dense tables too. Hosts already seated keep their slots; only new ones
  // fall through to the shared slot, and the first of these in a period records the period's
  // number.
  if (hosts_ < max_hosts_) {
    Take(index, host);
    return slot;
  }
  if (!overflowed_) {
    overflowed_ = true;
    overflow_mark_.store(period_, std::memory_order_relaxed);
  }
  return Slot(slots_);
}

// With total 650, base 100 and 400 saved, the base becomes 500 and the host stays with 150. With
// total 500 nothing is left, and its slot is freed for another host.
void HostTable::ApplyDeduction(const HostDeduction& deduction) {
  // Bases first, so that what is left is what counted since the save.
  std::vector<std::pair<HostKey, std::array<std::uint64_t, 8>>> kept;
  for (std::size_t index = 0; index < slots_; ++index) {
    std::atomic<std::uint64_t>* slot = Slot(index);
    if (slot[kState].load(std::memory_order_relaxed) == 0) continue;
    const HostKey key = HostKey{slot[kKeyHigh].load(std::memory_order_relaxed)} << 64 |
                        slot[kKeyLow].load(std::memory_order_relaxed);
    const HostFigures saved = deduction.For(key);
    bool counted_since = false;
    std::array<std::uint64_t, 8> counts{};
    for (std::size_t i = 0; i < kHostFigures; ++i) {
      counts[i] = slot[kTotals + i].load(std::memory_order_relaxed);
      counts[4 + i] = slot[kBases + i].load(std::memory_order_relaxed) + saved[i];
      counted_since = counted_since || counts[i] != counts[4 + i];
    }
    Free(index);
    if (counted_since) kept.emplace_back(key, counts);
  }
  // Kept hosts go back in probe order of the emptied table (a dense one
  // puts them where they were).
  for (const auto& [key, counts] : kept) {
    const std::size_t index = Probe(key);
    Take(index, key);
    std::atomic<std::uint64_t>* slot = Slot(index);
    for (std::size_t i = 0; i < 8; ++i)
      slot[kTotals + i].store(counts[i], std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t>* other = Slot(slots_);
  for (std::size_t i = 0; i < kHostFigures; ++i)
    SingleWriterAdd(other[kBases + i], deduction.other[i]);
  ++period_;
  overflowed_ = false;
}

// Carries earlier figures into the table without touching the totals: 100 makes the base 2^64 -
// 100, and 0 minus that is 100 again. Returns false when the table is full and the host's figures
// went to the shared slot.
bool HostTable::Continue(std::optional<HostKey> key, const HostFigures& figures) {
  std::atomic<std::uint64_t>* slot = key ? Find(*key) : Slot(slots_);
  // period = total - base = figures while nothing has been counted yet.
  for (std::size_t i = 0; i < kHostFigures; ++i) SingleWriterAdd(slot[kBases + i], 0 - figures[i]);
  return !key || slot != Slot(slots_);
}

void HostTable::CopyWords(std::span<std::uint64_t> out) const {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = words_[i].load(std::memory_order_relaxed);
}

// Needs a copy of the whole array, shared slot included. A pending deduction is one not yet
// applied; it is subtracted here as if it were. Rows whose period is all zero are left out.
std::vector<HostRow> HostTable::Rows(std::span<const std::uint64_t> words,
                                     const HostDeduction* pending) const {
  std::vector<HostRow> rows;
  for (std::size_t index = 0; index <= slots_; ++index) {
    const std::uint64_t* slot = &words[index * kSlotWords];
    if (slot[kState] == 0) continue;
    HostRow row;
    row.other = index == slots_;
    if (!row.other) row.key = HostKey{slot[kKeyHigh]} << 64 | slot[kKeyLow];
    HostFigures base;
    for (std::size_t i = 0; i < kHostFigures; ++i) {
      row.total[i] = slot[kTotals + i];
      base[i] = slot[kBases + i];
    }
    if (pending != nullptr) AddTo(base, row.other ? pending->other : pending->For(row.key));
    row.period = Less(row.total, base);
    if (!AllZero(row.period)) rows.push_back(row);
  }
  // The other slot is last already; the hashed ones come in hash order.
  std::sort(rows.begin(), rows.end(), [](const HostRow& a, const HostRow& b) {
    if (a.other != b.other) return b.other;
    return a.key < b.key;
  });
  return rows;
}

std::string HostTable::HostText(const HostRow& row) const {
  if (row.other) return "other";
  PacketAddress bytes{};
  for (std::size_t i = 0; i < 16; ++i)
    bytes[i] = static_cast<std::uint8_t>(row.key >> (120 - 8 * i));
  IpValue value;
  value.family = line_.network.family;
  value.bytes = bytes;
  std::string text = IpValueText(value);
  if (line_.host_prefix < 8 * address_bytes_) text += "/" + std::to_string(line_.host_prefix);
  return text;
}

std::optional<HostKey> HostTable::KeyOfText(std::string_view text) const {
  const std::size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  IpValue value;
  const int family = address_bytes_ == 4 ? AF_INET : AF_INET6;
  if (inet_pton(family, address.c_str(), value.bytes.data()) != 1) return std::nullopt;
  const bool full = line_.host_prefix == 8 * address_bytes_;
  if (full != (slash == std::string_view::npos)) return std::nullopt;
  if (!full && text.substr(slash) != "/" + std::to_string(line_.host_prefix)) return std::nullopt;
  const HostKey key = KeyOf(value.bytes);
  if ((key & network_mask_) != network_ || (key & host_mask_) != key) return std::nullopt;
  return key;
}

}  // namespace ferlux
