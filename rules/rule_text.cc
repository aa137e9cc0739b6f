/*
 * Turns a rule and its byte counter into lines of text. One private writer, AppendLines, produces
 * the lines for the statistics block and for both multi-line replies, so a change there shows in
 * all three. The replies build the lines in a fresh string and then patch in an empty line after
 * the header when the rule has no comment. PortText decodes the packed port lists back into
 * readable entries. No state is kept between calls.
 */
#include "rules/rule_text.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "support/text.h"

namespace ferlux {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

constexpr std::array<std::pair<std::uint8_t, std::string_view>, 3> kProtocolNames = {{
    {kPortIcmp, " ICMP"},
    {kPortUdp, " UDP"},
    {kPortTcp, " TCP"},
}};

// Ports lie in network byte order at offsets that can be odd, hence the byte copy instead of a
// pointer cast. Bytes 0x04 0x00 give 1024.
std::uint16_t PortAt(const PortList& list, std::size_t offset) {
  std::uint16_t port;
  std::memcpy(&port, list.data() + offset, sizeof port);
  return ntohs(port);
}

enum class Detail { kFull, kShort };

// IPv4 as the dotted text it always had; IPv6 as inet_ntop writes it.
std::string ValueText(const IpValue& value) {
  return value.IsIpv6() ? IpValueText(value) : Ipv4Text(value.Ipv4());
}

// The lines of rule n's text, each with its CR LF: the file's block.
void AppendLines(std::string& out, const Rule& rule, std::size_t n, ByteCounter counter,
                 const InterfaceTable& interfaces, Detail detail) {
  const auto line = [&out](std::string_view text) {
    out += text;
    out += kLineEnd;
  };
  line("rule " + std::to_string(n) + (rule.IsCalc() ? " calc" : " deny"));
  if (!rule.Comment.empty()) line("  Comment " + rule.Comment);
  if (detail == Detail::kFull) {
    for (const std::uint8_t position : rule.Interfaces) {
      if (position < interfaces.Count()) line("  interface " + interfaces.entries[position].name);
    }
    if (rule.HasCalcHdr()) line("  CalcHdr Y");
    line("  SrcAddr " + ValueText(rule.SrcAddr));
    line("  SrcMask " + ValueText(rule.SrcMask));
    line("  DstAddr " + ValueText(rule.DstAddr));
    line("  DstMask " + ValueText(rule.DstMask));
    line("  SrcPorts:" + PortText(rule.SrcPorts));
    line("  DstPorts:" + PortText(rule.DstPorts));
  }
  line("  Bytes " + CounterToText(counter));
  line("end rule");
}

// A reply piece: the file's lines, with the empty line that the missing
// comment item leaves behind the header.
std::string ReplyText(const Rule& rule, std::size_t n, ByteCounter counter,
                      const InterfaceTable& interfaces, Detail detail) {
  std::string text;
  AppendLines(text, rule, n, counter, interfaces, detail);
  // The first CR LF is the header's, so the empty line lands right behind it: after "rule 0 calc"
  // that is offset 13.
  if (rule.Comment.empty()) text.insert(text.find(kLineEnd) + kLineEnd.size(), kLineEnd);
  return text;
}

}  // namespace

std::string PortText(const PortList& list) {
  std::string text;
  std::size_t offset = 0;
  // A zero header byte ends the list; the size check comes first because a list without entries
  // holds no bytes at all.
  while (offset < list.size() && list[offset] != 0) {
    const std::uint8_t header = list[offset];
    // The length counts the header byte too: 3 for one port, 5 for a range. So 0x25 0x04 0x00 0xFF
    // 0xFF becomes " TCP(1024-65535)".
    const std::size_t length = header & kPortEntryLengthMask;
    for (const auto& [bit, name] : kProtocolNames) {
      if (header & bit) text += name;
    }
    text += "(";
    text += std::to_string(PortAt(list, offset + 1));
    if (length == 5) {
      text += "-";
      text += std::to_string(PortAt(list, offset + 3));
    }
    text += ")";
    offset += length;
  }
  return text;
}

void AppendRuleBlock(std::string& out, const Rule& rule, std::size_t n, ByteCounter counter,
                     const InterfaceTable& interfaces) {
  AppendLines(out, rule, n, counter, interfaces, Detail::kFull);
}

std::string FullRuleText(const Rule& rule, std::size_t n, ByteCounter counter,
                         const InterfaceTable& interfaces) {
  return ReplyText(rule, n, counter, interfaces, Detail::kFull);
}

std::string ShortRuleText(const Rule& rule, std::size_t n, ByteCounter counter) {
  // The short form never walks the interfaces, so an empty table will do.
  return ReplyText(rule, n, counter, InterfaceTable{}, Detail::kShort);
}

std::string CounterLine(std::size_t n, ByteCounter counter) {
  return "rule " + std::to_string(n) + " Bytes " + CounterToText(counter) + std::string(kLineEnd);
}

}  // namespace ferlux
