/*
 * Gives the fuzz targets a fixed set of interfaces and rules, input files to read, and a slow,
 * simple model to hold the packet classifier against. CheckClassifier sends one packet through the
 * ways of classifying and compares the bytes each adds per rule, at the end with ModelAdditions,
 * which works from the rule list alone. PrepareReaderProcess has to run before the first
 * StartReaderInput, so that files written by relative name land in the private directory. A broken
 * invariant ends in Fail, which aborts the process.
 */
#include "fuzz/fuzz_support.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/protocol.h"
#include "tests/harness/temp_dir.h"

namespace ferlux::fuzz {
namespace {

// Low enough that a long chain of includes ends quickly, high enough for
// libFuzzer's own files next to the lexer chain.
constexpr rlim_t kOpenFileLimit = 64;

// The private directory lives as long as the process and is its working
// directory meanwhile; it goes when the process ends normally.
void EnterPrivateDirectory() {
  // The order of the two statics matters: they are destroyed in reverse, so the process leaves the
  // directory before it is removed.
  static const testing::TempDir directory;
  static const testing::ScopedWorkingDir inside(directory.path());
}

void WriteFile(const char* name, std::string_view text) {
  // Binary mode and an explicit length let zero bytes and line ends reach the reader exactly as
  // the input has them.
  std::ofstream file(name, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  Check(file.good(), "cannot write an input file");
}

// One port-list entry: a single port when first == last, else a range.
void AddPorts(PortList& list, std::uint8_t protocol, std::uint16_t first, std::uint16_t last) {
  if (!list.empty()) list.pop_back();  // the terminator moves behind the new entry
  const bool range = first != last;
  // The header byte holds the entry's own length, 3 or 5 bytes with the header, combined with the
  // protocol bits. TCP port 443 becomes 3 | kPortTcp, 0x01, 0xBB, and then the terminator 0, which
  // no header can equal.
  list.push_back(static_cast<std::uint8_t>((range ? 5 : 3) | protocol));
  const auto push_port = [&list](std::uint16_t port) {
    list.push_back(static_cast<std::uint8_t>(port >> 8));  // network order
    list.push_back(static_cast<std::uint8_t>(port & 0xFF));
  };
  push_port(first);
  if (range) push_port(last);
  list.push_back(0);
}

std::uint32_t Address(const char* text) { return inet_addr(text); }

IpValue Address6(const char* text) {
  IpValue value;
  value.family = AddressFamily::kIpv6;
  inet_pton(AF_INET6, text, value.bytes.data());
  return value;
}

// An address of the rule's family fits its network: the bytes the mask
// fixes are the rule's.
bool ModelAddressFits(const Packet& packet, const PacketAddress& address,
                      const IpValue& rule_address, const IpValue& mask) {
  // A zero mask fits every address of its own family but none of the other, so the fixed list has
  // separate rules for all IPv6 traffic. The rule's address is compared as stored: a bit set
  // outside its mask would keep every address from fitting.
  if (packet.family != rule_address.family) return false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if ((address[i] & mask.bytes[i]) != rule_address.bytes[i]) return false;
  }
  return true;
}

// Port test as a plain walk over the rule's own list; protocol is the port
// lines' name for the packet's protocol (ICMPv6 is ICMP in IPv6).
bool ModelPortMatch(std::uint16_t port, std::uint8_t protocol, const PortList& list) {
  // An empty list accepts any protocol, even one without ports, while a list with entries also
  // demands one of their protocols.
  if (list.empty()) return true;
  const std::uint16_t value = ntohs(port);
  for (std::size_t at = 0; at < list.size() && list[at] != 0;) {
    const std::uint8_t header = list[at];
    const std::size_t length = header & kPortEntryLengthMask;
    // Also keeps the walk moving: a header with length 0 would never advance the position.
    if (length != 3 && length != 5) return false;  // not a list AppendRule makes
    const bool protocol_fits = ((header & kPortIcmp) != 0 && protocol == 1) ||
                               ((header & kPortUdp) != 0 && protocol == 17) ||
                               ((header & kPortTcp) != 0 && protocol == 6);
    const auto port_at = [&list, at](std::size_t k) {
      return static_cast<std::uint16_t>(list[at + k] << 8 | list[at + k + 1]);
    };
    // Both ends of a range belong to it: the bytes 0x04 0x00 0xFF 0xFF give 1024 to 65535, so 1024
    // fits and 1023 does not.
    const bool port_fits =
        length == 5 ? port_at(1) <= value && value <= port_at(3) : value == port_at(1);
    if (protocol_fits && port_fits) return true;
    at += length;
  }
  return false;
}

}  // namespace

// The order is relied on: the fixed rules name interfaces by position, so {1, 2} means wan0 and
// ppp0.
const InterfaceTable& FixedInterfaces() {
  static const InterfaceTable table = [] {
    InterfaceTable t;
    for (const char* name : {"lan0", "wan0", "ppp0"}) t.entries.push_back({name, 3, 0, -1});
    return t;
  }();
  return table;
}

// The order of the rules is part of the test, because a matching rule whose IsCalc() is false
// hides the ones behind it from the packet.
void AppendFixedRules(RuleList& rules) {
  const PortList none;
  rules.AppendRule(true, false, {}, "all traffic", 0, 0, 0, 0, none, none);

  PortList web_src, web_dst;
  // The full range accepts any source port yet still ties the rule to TCP, which an empty list
  // would not.
  AddPorts(web_src, kPortTcp, 0, 65535);
  AddPorts(web_dst, kPortTcp, 80, 80);
  AddPorts(web_dst, kPortTcp, 443, 443);
  rules.AppendRule(true, false, {0}, "web traffic of the office", Address("192.168.1.0"), 0,
                   Address("255.255.255.0"), 0, web_src, web_dst);

  PortList ping_src, ping_dst;
  AddPorts(ping_src, kPortIcmp, 0, 0);
  AddPorts(ping_dst, kPortIcmp, 8, 8);
  rules.AppendRule(true, false, {}, "ping requests", 0, 0, 0, 0, ping_src, ping_dst);

  PortList dns_src, dns_dst;
  AddPorts(dns_src, kPortUdp, 0, 65535);
  AddPorts(dns_dst, kPortUdp, 53, 53);
  AddPorts(dns_dst, kPortTcp, 53, 53);
  rules.AppendRule(false, false, {1, 2}, "name service", 0, 0, 0, 0, dns_src, dns_dst);

  PortList high;
  AddPorts(high, kPortTcp, 1024, 65535);
  AddPorts(high, kPortUdp, 1024, 65535);
  rules.AppendRule(true, true, {2, 0}, "", 0, Address("10.1.2.3"), 0, Address("255.0.0.0"), high,
                   none);

  // IPv6: the office's network (looked up by prefix), ICMPv6 echo
  // requests, a mask of other bits (looked up by address byte), all of it.
  const IpValue any6 = Address6("::");
  rules.AppendRule(true, false, {0}, "web traffic of the office v6", Address6("2001:db8:10::"),
                   any6, Address6("ffff:ffff:ffff::"), any6, web_src, web_dst);
  rules.AppendRule(true, false, {}, "ping requests v6", any6, any6, any6, any6, ping_src, ping_dst);
  // This mask fixes the first four bytes and the last one, a gap no prefix length can express:
  // 2001:db8:5::ff fits, 2001:db8::1 does not.
  rules.AppendRule(false, false, {1}, "", any6, Address6("2001:db8::ff"), any6,
                   Address6("ffff:ffff::ff"), none, none);
  rules.AppendRule(true, true, {}, "all IPv6", any6, any6, any6, any6, none, none);

  rules.AppendRule(false, true, {}, "everything else", 0, 0, 0, 0, none, none);
}

// Returns the bytes the packet should add to each rule, by rule index, with 0 for a rule it does
// not reach or fit.
std::vector<std::uint64_t> ModelAdditions(const RuleList& rules, const Packet& packet,
                                          std::uint8_t position) {
  std::vector<std::uint64_t> added(rules.Count(), 0);
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    const Rule& rule = rules[n];
    // No interfaces listed means all of them. The list need not be sorted; one fixed rule has {2,
    // 0}.
    const bool on_interface = rule.Interfaces.empty() ||
                              std::find(rule.Interfaces.begin(), rule.Interfaces.end(), position) !=
                                  rule.Interfaces.end();
    std::uint8_t protocol = packet.protocol;
    if (packet.family == AddressFamily::kIpv6) {
      // Port lists know ICMPv6 as protocol 1. A real protocol 1 inside IPv6 becomes 0, which fits
      // no entry, so that it cannot pass for ICMPv6.
      protocol = protocol == kProtocolIcmpV6 ? 1 : protocol == 1 ? 0 : protocol;
    }
    if (!on_interface || !ModelAddressFits(packet, packet.src, rule.SrcAddr, rule.SrcMask) ||
        !ModelAddressFits(packet, packet.dst, rule.DstAddr, rule.DstMask) ||
        !ModelPortMatch(htons(packet.src_port), protocol, rule.SrcPorts) ||
        !ModelPortMatch(htons(packet.dst_port), protocol, rule.DstPorts)) {
      continue;
    }
    // With a total length of 60 and a frame length of 74, a rule with HasCalcHdr() adds 74 and
    // another adds 60. The rule that ends the walk is counted too, as the break comes after the
    // addition.
    added[n] = rule.HasCalcHdr() ? packet.frame_length : packet.total_length;
    if (!rule.IsCalc()) break;
  }
  return added;
}

void CheckClassifier(const RuleSet& rules, const Packet& packet, std::uint8_t position) {
  std::vector<std::uint64_t> classified(rules.Count(), 0);
  std::vector<std::uint64_t> walked(rules.Count(), 0);
  std::vector<std::size_t> order;
  const bool counted =
      rules.ClassifyByVectors(packet, position, [&](std::size_t n, std::uint32_t length) {
        // Strictly rising indexes also rule out that a rule is given twice for one packet.
        Check(order.empty() || order.back() < n, "the classifier gave rules out of order");
        order.push_back(n);
        classified[n] += length;
      });
  const bool walked_counted = rules.PlainWalk(
      packet, position, [&](std::size_t n, std::uint32_t length) { walked[n] += length; });
  // The return value must be true exactly when at least one rule was given to the callback.
  Check(counted == walked_counted && counted == !order.empty(),
        "the classifier and the plain walk disagree on whether the packet counts");
  Check(classified == walked, "the classifier and the plain walk disagree");
  // The short list's way is tried only up to 64 rules; the ten fixed rules are within that.
  if (rules.Count() <= 64) {
    std::vector<std::uint64_t> short_list(rules.Count(), 0);
    rules.ClassifyShortList(packet, position,
                            [&](std::size_t n, std::uint32_t length) { short_list[n] += length; });
    Check(short_list == walked, "the short list's way and the plain walk disagree");
  }
  // Comparing with the model as well catches a mistake that the other ways have in common.
  std::vector<std::uint64_t> model = ModelAdditions(rules.List(), packet, position);
  Check(walked == model, "the plain walk differs from the model");
}

// The ledgers are owned here, and a returned reference lasts through the next 64 calls; the 65th
// drops it. Holding them by pointer keeps their addresses when the vector grows or its first
// element goes.
const Ledger& LedgerOf(const RuleList& rules) {
  static std::vector<std::unique_ptr<Ledger>> ledgers;
  if (ledgers.size() > 64) ledgers.erase(ledgers.begin());
  ledgers.push_back(std::make_unique<Ledger>(RuleSet::Compile(rules), FixedInterfaces().Count()));
  ledgers.back()->ContinuePeriod(rules);
  return *ledgers.back();
}

void PrepareReaderProcess() {
  EnterPrivateDirectory();

  rlimit limit{};
  Check(getrlimit(RLIMIT_NOFILE, &limit) == 0, "getrlimit");
  // Only the soft limit changes, and only downwards: 1024 becomes 64, while 32 stays 32.
  limit.rlim_cur = std::min(limit.rlim_cur, kOpenFileLimit);
  Check(setrlimit(RLIMIT_NOFILE, &limit) == 0, "setrlimit");
}

// Splits at the first 0xFF alone, so later ones stay in the included file: A 0xFF B 0xFF C gives A
// and B 0xFF C. Without a 0xFF the included file is empty. Both files are written on each call, so
// nothing of the previous input remains.
void StartReaderInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* end = data + size;
  const std::uint8_t* split = std::find(data, end, std::uint8_t{0xFF});
  const std::uint8_t* second = split == end ? end : split + 1;
  WriteFile(kMainFile, std::string_view(reinterpret_cast<const char*>(data),
                                        static_cast<std::size_t>(split - data)));
  WriteFile(kIncludedFile, std::string_view(reinterpret_cast<const char*>(second),
                                            static_cast<std::size_t>(end - second)));
  ResetRunState();
}

void Fail(std::string_view what) {
  // The text is printed by length because a string_view need not end with a zero byte.
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void SinkConnection::Send(std::string_view data) {
  Check(data.size() <= kReplyPieceSize, "a reply piece is larger than kReplyPieceSize");
  bytes_sent_ += data.size();
  // An empty piece leaves the last byte as it was, so the check for the closing 0 byte still sees
  // the last one really sent.
  if (!data.empty()) last_byte_ = static_cast<unsigned char>(data.back());
}

}  // namespace ferlux::fuzz
