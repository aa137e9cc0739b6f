// The rules list reader on arbitrary file contents (a main file and a second
// file it may INCLUDE). A list read without error must be well formed, must
// survive the statistics file and come back from it with every counter, and
// must be answered by every server command.
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rules/rule.h"
#include "rules/rules_file.h"
#include "rules/statistics.h"
#include "server/protocol.h"
#include "support/clock.h"
#include "support/run_state.h"
#include "support/text.h"
#include "tests/harness/packets.h"

namespace ferlux::fuzz {
namespace {

constexpr char kStatisticsFile[] = "stat";

void CheckPortList(const PortList& list) {
  if (list.empty()) return;
  std::size_t at = 0;
  while (at < list.size() && list[at] != 0) {
    const std::uint8_t header = list[at];
    const std::uint8_t length = header & kPortEntryLengthMask;
    Check(length == 3 || length == 5, "port entry of a length other than 3 or 5");
    const std::uint8_t protocol = header & ~kPortEntryLengthMask;
    Check(protocol == kPortIcmp || protocol == kPortUdp || protocol == kPortTcp,
          "port entry without exactly one protocol bit");
    at += length;
  }
  Check(at + 1 == list.size(), "port list not ended by exactly one 0 byte");
}

void CheckRule(const Rule& rule, const InterfaceTable& interfaces) {
  Check((rule.Flags & ~(kRuleCalc | kRuleCalcHdr)) == 0, "unknown rule flag");
  Check(rule.SrcAddr.Masked(rule.SrcMask) == rule.SrcAddr, "source address not masked");
  Check(rule.DstAddr.Masked(rule.DstMask) == rule.DstAddr, "destination address not masked");
  Check(rule.SrcMask.family == rule.Family() && rule.DstAddr.family == rule.Family() &&
            rule.DstMask.family == rule.Family(),
        "values of mixed families in one rule");
  Check(rule.Comment.size() <= kMaxTextLength, "comment longer than 255");
  std::set<std::uint8_t> seen;
  for (std::uint8_t position : rule.Interfaces) {
    Check(position < interfaces.Count(), "interface reference outside the table");
    Check(seen.insert(position).second, "interface referenced twice");
  }
  CheckPortList(rule.SrcPorts);
  CheckPortList(rule.DstPorts);
}

// The first port of a list's first entry and the protocol it is for.
struct FirstPort {
  std::uint8_t protocol = 6;
  std::uint8_t high = 0, low = 0;  // network order
};
FirstPort FirstPortOf(const PortList& list) {
  FirstPort first;
  if (list.size() < 3) return first;
  first.protocol = (list[0] & kPortIcmp) != 0 ? 1 : (list[0] & kPortUdp) != 0 ? 17 : 6;
  first.high = list[1];
  first.low = list[2];
  return first;
}

// Matches one packet made for each rule (its addresses, the first ports of
// its lists, its first interface) and compares every counter with what a
// plain walk over the rules says.
void CheckMatching(RuleList& rules) {
  const std::shared_ptr<const RuleSet> set = RuleSet::Compile(rules);
  std::array<std::uint8_t, 64> ip{};
  for (std::size_t n = 0; n < rules.Count() && n < 32; ++n) {
    const Rule& rule = rules[n];
    const FirstPort src = FirstPortOf(rule.SrcPorts);
    const FirstPort dst = FirstPortOf(rule.DstPorts);
    const auto total_length = static_cast<std::uint16_t>(40 + n);
    const std::uint8_t protocol = rule.SrcPorts.empty() ? dst.protocol : src.protocol;
    const bool icmp = protocol == 1;
    const std::uint8_t position = rule.Interfaces.empty() ? 0 : rule.Interfaces[0];
    ip.fill(0);
    if (rule.Family() == AddressFamily::kIpv6) {
      ip[0] = 0x60;
      ip[5] = 8;  // payload length: the transport header's first 8 bytes
      ip[6] = icmp ? kProtocolIcmpV6 : protocol;
      std::memcpy(&ip[8], rule.SrcAddr.bytes.data(), 16);
      std::memcpy(&ip[24], rule.DstAddr.bytes.data(), 16);
      if (icmp) {
        ip[40] = dst.low, ip[41] = src.low;
      } else {
        ip[40] = src.high, ip[41] = src.low, ip[42] = dst.high, ip[43] = dst.low;
      }
      Packet packet;
      Check(ReadIpv6Packet(ip, 62, packet), "a whole IPv6 header was not read");
      CheckClassifier(*set, packet, position);
      continue;
    }
    testing::WriteIpv4Packet(
        {.src = Ipv4Text(rule.SrcAddr.Ipv4()),
         .dst = Ipv4Text(rule.DstAddr.Ipv4()),
         .protocol = protocol,
         // ICMP: the type is the destination's first port, the code the source's.
         .src_port = static_cast<std::uint16_t>(icmp ? src.low : src.high << 8 | src.low),
         .dst_port = static_cast<std::uint16_t>(icmp ? dst.low : dst.high << 8 | dst.low),
         .id = static_cast<std::uint16_t>(n << 8 | 0x5A),  // one per packet
         .payload = total_length - 20u,
         .ports_only = true},
        ip);
    Packet packet;
    Check(ReadIpv4Packet(ip, static_cast<std::uint16_t>(total_length + 14), packet),
          "a whole header was not read");
    CheckClassifier(*set, packet, position);
  }
}

// A counter value that differs from rule to rule and uses all 64 bits.
std::uint64_t CounterOf(std::size_t n) { return 0x9E3779B97F4A7C15ull * (n + 1); }

// Writes the statistics of rules, reads the same files into a second list,
// loads the statistics into it and compares every counter and the period.
void CheckStatisticsRoundTrip(RuleList& rules, const InterfaceTable& interfaces) {
  for (std::size_t n = 0; n < rules.Count(); ++n) rules.CounterAtStartUp(n).value = CounterOf(n);
  const std::string period_start = GetPeriodStart();
  {
    std::ofstream file(kStatisticsFile, std::ios::binary | std::ios::trunc);
    file << StatisticsText(rules, interfaces);
    Check(file.good(), "cannot write the statistics file");
  }
  RuleList again;
  Check(ReadRulesFile(kMainFile, again, interfaces), "the second reading failed");
  Check(again.Count() == rules.Count(), "the second reading gave another number of rules");
  ReadStatistics(kStatisticsFile, again);
  for (std::size_t n = 0; n < again.Count(); ++n) {
    Check(again[n].Bytes.value == CounterOf(n), "a counter was not restored");
  }
  Check(GetPeriodStart() == period_start, "the period start was not restored");
}

// Every command that answers must end its reply with the 0 byte.
void CheckCommands(const RuleList& rules, const InterfaceTable& interfaces) {
  const Ledger& ledger = LedgerOf(rules);
  for (const char* command : {"RULES", "COMMENTS", "STAT", "RULES COMMENT *", "STAT NUMBER 0-99"}) {
    SinkConnection sink;
    std::string line = command;
    Check(HandleCommand(sink, line, ledger, interfaces), "a well-formed command ended the session");
    Check(sink.LastByte() == 0, "a reply did not end with the 0 byte");
  }
}

}  // namespace
}  // namespace ferlux::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferlux;
  fuzz::StartReaderInput(data, size);
  const InterfaceTable& interfaces = fuzz::FixedInterfaces();
  RuleList rules;
  if (!ReadRulesFile(fuzz::kMainFile, rules, interfaces)) return 0;
  for (std::size_t n = 0; n < rules.Count(); ++n) fuzz::CheckRule(rules[n], interfaces);
  fuzz::CheckMatching(rules);
  fuzz::CheckCommands(rules, interfaces);
  fuzz::CheckStatisticsRoundTrip(rules, interfaces);
  return 0;
}
