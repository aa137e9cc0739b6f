/*
 * Feeds rules lists written to a temporary directory through ReadRulesFile and checks the rules
 * stored, the exact text printed and the period start. The fixture captures standard output around
 * a read and strips the opening line, so a test compares just the error that follows. Its rule
 * list is not cleared between reads: a second read in the same test appends behind the first.
 * Table tests that expect errors or look at one rule per row use a fresh list for each row
 * instead. Error line numbers are worked out from the text of the case, so adding a line to a list
 * moves the number expected.
 */
#include "rules/rules_file.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rules/rule_text.h"
#include "rules/statistics.h"
#include "support/clock.h"
#include "tests/harness/temp_dir.h"

namespace ferlux {
namespace {

IpValue Addr(const char* text) { return IpValue::FromIpv4(inet_addr(text)); }

class RulesFileTest : public ::testing::Test {
 protected:
  RulesFileTest() {
    // The order fixes the positions that the tests expect in Interfaces: lan0 is 0, wan0 is 1,
    // ppp1 is 2.
    for (const char* name : {"lan0", "wan0", "ppp1"}) {
      InterfaceEntry entry;
      entry.name = name;
      interfaces_.entries.push_back(entry);
    }
  }

  // Replaces a file of the same name. Binary mode passes CR and LF through as given, and the
  // unnamed stream closes at the end of its statement, so the text is on disk before the path is
  // used.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Reads text as rules.lst; output_ receives what was printed after the
  // "Read list-file" line.
  bool Read(const std::string& text) { return ReadPath(Write("rules.lst", text)); }

  // Returns the reader's result and leaves in output_ what came after the opening line, so an
  // empty output_ means that no error was printed. That line is expected even for a file that
  // cannot be opened, since it is printed before the attempt.
  bool ReadPath(const std::string& path) {
    ::testing::internal::CaptureStdout();
    const bool ok = ReadRulesFile(path, rules_, interfaces_);
    output_ = ::testing::internal::GetCapturedStdout();
    const std::string first = "Read list-file: " + path + "...\r\n";
    EXPECT_EQ(output_.substr(0, first.size()), first);
    output_.erase(0, first.size());
    return ok;
  }

  // The line an error on line n of rules.lst prints.
  std::string ErrorLine(const std::string& message, int line,
                        const std::string& name = "rules.lst") {
    return message + " in \"" + (dir_ / name).string() + "\" at line " + std::to_string(line) +
           "\r\n";
  }

  // Must stay ahead of dir_, which is initialised from it: members are initialised in the order
  // they are declared.
  testing::TempDir temp_;
  const std::filesystem::path dir_{temp_.path()};
  InterfaceTable interfaces_;
  RuleList rules_;
  std::string output_;
};

// --- port lists --------------------------------------------------------------

struct PortCase {
  const char* lines;  // inside RULE CALC ... END
  const char* src;    // port text of the source list
  const char* dst;
};

// The colon parts source from destination, and "*" is 0-65535. A number left out counts as 0, so
// ":80" has source port 0 and "-80" is 0-80. After a range even "x" separates entries, while "80x"
// is an error in BadValuesReportTheirLine. A second colon only starts another destination entry,
// and several lines in one rule add to the same two lists.
TEST_F(RulesFileTest, PortListsAsWritten) {
  const PortCase cases[] = {
      {"TCP 80", " TCP(80)", ""},
      {"TCP *:80", " TCP(0-65535)", " TCP(80)"},
      {"UDP 53:1024-65535", " UDP(53)", " UDP(1024-65535)"},
      {"TCP 80,443:*", " TCP(80) TCP(443)", " TCP(0-65535)"},
      {"TCP :80", " TCP(0)", " TCP(80)"},
      {"TCP 80.81", " TCP(80) TCP(81)", ""},
      {"TCP -80", " TCP(0-80)", ""},
      {"TCP 1000-2000x81", " TCP(1000-2000) TCP(81)", ""},
      {"TCP 65535", " TCP(65535)", ""},
      {"TCP 0065535", " TCP(65535)", ""},
      {"ICMP 8:0", " ICMP(8)", " ICMP(0)"},
      {"TCP  80 , 81 :  90 - 95", " TCP(80) TCP(81)", " TCP(90-95)"},
      {"TCP 1:2:3", " TCP(1)", " TCP(2) TCP(3)"},
      {"TCP", " TCP(0)", ""},
      {"TCP 80\nUDP 53", " TCP(80) UDP(53)", ""},
      {"TCP 80:25\nUDP :53", " TCP(80) UDP(0)", " TCP(25) UDP(53)"},
  };
  std::string text;
  // Every case becomes one rule of a single file, so rule n is case n.
  for (const PortCase& c : cases) text += std::string("RULE CALC\n") + c.lines + "\nEND\n";
  ASSERT_TRUE(Read(text)) << output_;
  // A fatal check, because the loop below indexes the rules by case number.
  ASSERT_EQ(rules_.Count(), std::size(cases));
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(cases[n].lines);
    EXPECT_EQ(PortText(rules_[n].SrcPorts), cases[n].src);
    EXPECT_EQ(PortText(rules_[n].DstPorts), cases[n].dst);
  }
}

// Pins the stored bytes. The header holds the protocol bit and the entry's length, so 0x25 is TCP
// with 5 bytes and 0x13 is UDP with 3; ports follow high byte first and a zero byte closes the
// list. The UDP line has no colon and therefore adds nothing to the destination list.
TEST_F(RulesFileTest, PortListEncoding) {
  ASSERT_TRUE(Read("RULE CALC\nTCP 1024-65535:80\nUDP 7\nEND\n")) << output_;
  EXPECT_EQ(rules_[0].SrcPorts, (PortList{0x25, 0x04, 0x00, 0xFF, 0xFF, 0x13, 0x00, 0x07, 0x00}));
  EXPECT_EQ(rules_[0].DstPorts, (PortList{0x23, 0x00, 0x50, 0x00}));
}

TEST_F(RulesFileTest, PortListGrowsPastOneKilobyte) {
  std::string text = "RULE CALC\n";
  for (int port = 1; port <= 400; ++port) text += "UDP " + std::to_string(port) + ":*\n";
  text += "END\n";
  ASSERT_TRUE(Read(text)) << output_;
  const PortList& src = rules_[0].SrcPorts;
  // One port takes 3 bytes and a range 5, plus the closing zero: 1201 bytes for the source, and
  // 2001 for the destination, where each "*" is stored as a range.
  ASSERT_EQ(src.size(), 400u * 3 + 1);
  EXPECT_EQ(src.back(), 0);
  // Port 400 is the last entry and starts at byte 1197; its low byte is at 1199.
  EXPECT_EQ(src[399 * 3], 0x13);
  EXPECT_EQ(src[399 * 3 + 2], 144);  // 400 = 0x0190
  EXPECT_EQ(rules_[0].DstPorts.size(), 400u * 5 + 1);
}

struct ErrorCase {
  const char* lines;  // inside RULE CALC; the error is on the last one
  const char* message;
};

// The ends of a range must rise, so even 80-80 is refused. A port above 65535 is reported as a bad
// value before the order of the range matters, as 65536-65537 shows. Interface names are compared
// without regard to case when looking for duplicates, unknown keywords are echoed as written, and
// RULE inside an open rule is just another unknown keyword.
TEST_F(RulesFileTest, BadValuesReportTheirLine) {
  const ErrorCase cases[] = {
      {"TCP 80-80", "Error range of ports"},
      {"TCP 2000-1000", "Error range of ports"},
      {"TCP 80-", "Error range of ports"},
      {"TCP 80x", "Error value of port"},
      {"TCP 80 81", "Error value of port"},
      {"COMMENT x\nUDP 53;54", "Error value of port"},
      {"DSTADDR 10.0.0.x", "Invalid address"},
      {"TCP 70000", "Error value of port"},
      {"TCP 65536-65537", "Error value of port"},
      {"UDP 53:1024-99999", "Error value of port"},
      {"TCP 80:99999999999999999999", "Error value of port"},
      {"INTERFACE eth0", "Error value of interface or interface not specified in config file"},
      {"INTERFACE", "Error value of interface or interface not specified in config file"},
      {"INTERFACE lan0\nINTERFACE LAN0", "Duplicate interface"},
      {"PROTO 6", "Identifier expected: PROTO"},
      {"Proto\t6", "Identifier expected: Proto"},
      {"RULE CALC", "Identifier expected: RULE"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.lines);
    RuleList fresh;
    const std::string lines = c.lines;
    const int line = 2 + static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
    ::testing::internal::CaptureStdout();
    // The END and the whole rule after the faulty line must have no effect: the read stops at the
    // first error, which leaves one message and an empty list.
    const std::string path = Write("rules.lst", "RULE CALC\n" + lines + "\nEND\nRULE DENY\nEND\n");
    EXPECT_FALSE(ReadRulesFile(path, fresh, interfaces_));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Read list-file: " + path + "...\r\n" + ErrorLine(c.message, line));
    EXPECT_EQ(fresh.Count(), 0u);
  }
}

// With no rule open only RULE is accepted. All that follows it is taken as the kind, so "1 CALC"
// is not CALC.
TEST_F(RulesFileTest, StatementsOutsideARule) {
  const ErrorCase cases[] = {
      {"END", "Identifier expected: END"},     {"srcAddr 10.0.0.1", "Identifier expected: srcAddr"},
      {"RULE 1 CALC", "Invalid type of rule"}, {"RULE", "Invalid type of rule"},
      {"RULE COUNT", "Invalid type of rule"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.lines);
    RuleList fresh;
    ::testing::internal::CaptureStdout();
    const std::string path = Write("rules.lst", std::string("# lead\n\n") + c.lines + "\n");
    EXPECT_FALSE(ReadRulesFile(path, fresh, interfaces_));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Read list-file: " + path + "...\r\n" + ErrorLine(c.message, 3));
  }
}

TEST_F(RulesFileTest, FirstErrorEndsTheReadAndKeepsEarlierRules) {
  EXPECT_FALSE(Read("RULE CALC\nEND\nRULE CALC\nTCP 9-1\nEND\nRULE DENY\nEND\n"));
  EXPECT_EQ(output_, ErrorLine("Error range of ports", 4));
  EXPECT_EQ(rules_.Count(), 1u);
}

// --- addresses and masks -----------------------------------------------------

TEST_F(RulesFileTest, AddressesAreMaskedWhicheverLineComesFirst) {
  ASSERT_TRUE(
      Read("RULE CALC\nSRCADDR 10.1.2.3\nSRCMASK 255.255.0.0\n"
           "DSTMASK 255.0.0.0\nDSTADDR 192.168.7.9\nEND\n"
           "RULE CALC\nSRCMASK 255.255.255.255\nSRCADDR 10.1.2.3\nDSTMASK 255.255.255.255\nEND\n"))
      << output_;
  EXPECT_EQ(rules_[0].SrcAddr, Addr("10.1.0.0"));
  EXPECT_EQ(rules_[0].SrcMask, Addr("255.255.0.0"));
  EXPECT_EQ(rules_[0].DstAddr, Addr("192.0.0.0"));
  EXPECT_EQ(rules_[0].DstMask, Addr("255.0.0.0"));
  EXPECT_EQ(rules_[1].SrcAddr, Addr("10.1.2.3"));
  EXPECT_EQ(rules_[1].SrcMask, Addr("255.255.255.255"));
  EXPECT_EQ(rules_[1].DstMask, Addr("255.255.255.255"));
  EXPECT_EQ(rules_[1].DstAddr, Addr("192.168.7.9"));
}

// Each row is one rule read on its own: the values stored, or the message.
struct AddressCase {
  const char* lines;
  const char* message;  // nullptr: read without error
  // The defaults are what a rule gets when it sets nothing, so a row spells out values only up to
  // the last one that differs.
  const char* src_addr = "0.0.0.0";
  const char* src_mask = "0.0.0.0";
  const char* dst_addr = "0.0.0.0";
  const char* dst_mask = "0.0.0.0";
};

TEST_F(RulesFileTest, AddressAndMaskValues) {
  const AddressCase cases[] = {
      // What the lenient reading used to turn into another rule.
      {"SRCMASK /24", nullptr, "0.0.0.0", "255.255.255.0"},
      {"SRCMASK banana", "Invalid address"},
      {"SRCMASK 255.255.255.0.0", "Invalid address"},
      {"SRCMASK 24", "Invalid address"},
      {"DSTMASK 255.255.255", "Invalid address"},
      {"SRCADDR 010.1.1.1", "Invalid address"},
      // Prefix forms: the address and the mask together, or the mask alone.
      {"SRCADDR 192.168.1.77/24", nullptr, "192.168.1.0", "255.255.255.0"},
      {"DSTADDR 10.1.2.3/8", nullptr, "0.0.0.0", "0.0.0.0", "10.0.0.0", "255.0.0.0"},
      {"SRCADDR 10.1.2.3/32", nullptr, "10.1.2.3", "255.255.255.255"},
      {"DSTADDR 10.1.2.3/0", nullptr},
      {"DSTMASK /0\nDSTADDR 1.2.3.4", nullptr},
      {"SRCADDR 10.1.2.3\nSRCMASK /31", nullptr, "10.1.2.2", "255.255.255.254"},
      // The last line that sets a value wins.
      {"SRCADDR 10.1.2.3/8\nSRCMASK 255.255.0.0", nullptr, "10.1.0.0", "255.255.0.0"},
      {"SRCMASK 255.255.0.0\nSRCADDR 10.1.2.3/24", nullptr, "10.1.2.0", "255.255.255.0"},
      // Any bits make a mask.
      {"SRCADDR 10.1.2.3\nSRCMASK 255.0.255.0", nullptr, "10.0.2.0", "255.0.255.0"},
      // Broadcast traffic can be counted.
      {"DSTADDR 255.255.255.255\nDSTMASK 255.255.255.255", nullptr, "0.0.0.0", "0.0.0.0",
       "255.255.255.255", "255.255.255.255"},
      {"SRCADDR 255.255.255.255/32", nullptr, "255.255.255.255", "255.255.255.255"},
      {"SRCADDR 0.0.0.0", nullptr},
      // Malformed in every other way.
      {"SRCADDR", "Invalid address"},
      {"SRCADDR 1.2.3.256", "Invalid address"},
      {"SRCADDR 1.2.3.4.", "Invalid address"},
      {"SRCADDR 1..3.4", "Invalid address"},
      {"SRCADDR 0x1.2.3.4", "Invalid address"},
      {"SRCADDR 1.2.3.0004", "Invalid address"},
      {"SRCADDR 1.2.3.4/33", "Invalid address"},
      {"SRCADDR 1.2.3.4/", "Invalid address"},
      {"SRCADDR 1.2.3.4/08", "Invalid address"},
      {"SRCADDR 1.2.3.4/-1", "Invalid address"},
      {"SRCADDR 1.2.3.4/24 x", "Invalid address"},
      {"SRCADDR 1.2.3.4 /24", "Invalid address"},
      {"SRCADDR /24", "Invalid address"},
      {"SRCMASK 255.255.0.0/16", "Invalid address"},
      {"SRCMASK /", "Invalid address"},
      {"DSTMASK /129", "Invalid address"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.lines);
    RuleList fresh;
    const std::string lines = c.lines;
    const int line = 2 + static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
    ::testing::internal::CaptureStdout();
    const std::string path = Write("rules.lst", "RULE CALC\n" + lines + "\nEND\n");
    const bool ok = ReadRulesFile(path, fresh, interfaces_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string head = "Read list-file: " + path + "...\r\n";
    if (c.message != nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(out, head + ErrorLine(c.message, line));
      // A row that expects an error has no rule to compare.
      continue;
    }
    // Fatal, as the checks below need the one rule that the row should have produced.
    ASSERT_TRUE(ok) << out;
    ASSERT_EQ(fresh.Count(), 1u);
    EXPECT_EQ(fresh[0].SrcAddr, Addr(c.src_addr));
    EXPECT_EQ(fresh[0].SrcMask, Addr(c.src_mask));
    EXPECT_EQ(fresh[0].DstAddr, Addr(c.dst_addr));
    EXPECT_EQ(fresh[0].DstMask, Addr(c.dst_mask));
  }
}

// Each row is one rule read on its own: its values as inet_ntop writes
// them, or the message and whether it stands at the END line.
struct FamilyCase {
  const char* lines;
  const char* message;  // nullptr: read without error
  // Errors within one value appear on its own line; a clash between values can only be seen once
  // the rule is complete.
  bool at_end = false;  // the message is the family rule's, at END
  const char* src_addr = "::";
  const char* src_mask = "::";
  const char* dst_addr = "::";
  const char* dst_mask = "::";
};

std::string Text(const IpValue& value) { return IpValueText(value); }

// Prefixes need not end on a group boundary: /52 keeps the top four bits of the fourth group, so
// 00ff becomes 0. With the mask ffff:ffff::ff00:ff the last two groups of 2001:db8::1:2 turn into
// 0 and 2. A mask of /33 passes on its own line, since it could belong to IPv6, and fails at END
// next to an IPv4 address, whereas /129 fits neither family and fails at once.
TEST_F(RulesFileTest, Ipv6ValuesAndTheFamilyRule) {
  const FamilyCase cases[] = {
      {"SRCADDR 2001:db8:10::/48", nullptr, false, "2001:db8:10::", "ffff:ffff:ffff::"},
      {"SRCADDR 2001:db8:10:ff::1/52", nullptr, false, "2001:db8:10::", "ffff:ffff:ffff:f000::"},
      {"SRCADDR ::/0", nullptr},
      {"DSTADDR 2001:db8::7\nDSTMASK /64", nullptr, false,
       "::", "::", "2001:db8::", "ffff:ffff:ffff:ffff::"},
      {"DSTADDR 2001:db8::7/128", nullptr, false, "::", "::", "2001:db8::7",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // A mask of any bits, and the IPv4-mapped form inet_pton reads.
      {"SRCADDR 2001:db8::1:2\nSRCMASK ffff:ffff::ff00:ff", nullptr, false, "2001:db8::2",
       "ffff:ffff::ff00:ff"},
      {"DSTADDR ::ffff:10.1.2.3/128", nullptr, false, "::", "::", "::ffff:10.1.2.3",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // A prefix alone takes the family of the addresses; longer than 32 it
      // can only be IPv6.
      {"SRCMASK /64", nullptr, false, "::", "ffff:ffff:ffff:ffff::"},
      {"SRCADDR 10.1.2.3\nSRCMASK /33", "Invalid address", true},
      {"SRCADDR 10.0.0.0/8\nDSTADDR 2001:db8::/32", "Invalid address", true},
      {"SRCADDR 2001:db8::\nSRCMASK 255.255.0.0", "Invalid address", true},
      {"SRCADDR 2001:db8::/129", "Invalid address"},
      {"SRCADDR 2001:db8::/048", "Invalid address"},
      {"SRCADDR 2001:db8:::1", "Invalid address"},
      {"SRCADDR 2001:db8::g", "Invalid address"},
      {"SRCADDR 2001:db8:: /48", "Invalid address"},
      {"SRCADDR 2001:db8::/48/48", "Invalid address"},
      {"SRCADDR [2001:db8::1]", "Invalid address"},
      {"SRCMASK ffff::/16", "Invalid address"},
  };
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.lines);
    RuleList fresh;
    const std::string lines = c.lines;
    const int line = 2 + static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
    ::testing::internal::CaptureStdout();
    const std::string path = Write("rules.lst", "RULE CALC\n" + lines + "\nEND\n");
    const bool ok = ReadRulesFile(path, fresh, interfaces_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.message != nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(out, "Read list-file: " + path + "...\r\n" +
                         ErrorLine(c.message, c.at_end ? line + 1 : line));
      EXPECT_EQ(fresh.Count(), 0u);
      continue;
    }
    ASSERT_TRUE(ok) << out;
    ASSERT_EQ(fresh.Count(), 1u);
    EXPECT_EQ(fresh[0].Family(), AddressFamily::kIpv6);
    // Values that the row never set must have taken the family of the others.
    for (const IpValue* value :
         {&fresh[0].SrcAddr, &fresh[0].SrcMask, &fresh[0].DstAddr, &fresh[0].DstMask}) {
      EXPECT_EQ(value->family, AddressFamily::kIpv6);
    }
    EXPECT_EQ(Text(fresh[0].SrcAddr), c.src_addr);
    EXPECT_EQ(Text(fresh[0].SrcMask), c.src_mask);
    EXPECT_EQ(Text(fresh[0].DstAddr), c.dst_addr);
    EXPECT_EQ(Text(fresh[0].DstMask), c.dst_mask);
  }
}

// The values carried over from the rule before count for the family rule;
// a mask given as a prefix length carries over as one.
TEST_F(RulesFileTest, CarryOverAcrossFamilies) {
  // The first rule's /0 destination mask is never replaced. It has to become an IPv6 mask for the
  // second and third rules and an IPv4 one again for the fourth, which works only if it is carried
  // as a length. The fourth rule sets both addresses, because an IPv6 address left from before
  // would clash.
  ASSERT_TRUE(
      Read("RULE CALC\nSRCADDR 10.0.0.0/8\nDSTMASK /0\nEND\n"
           "RULE CALC\nSRCADDR 2001:db8::/32\nDSTADDR ::\nEND\n"
           "RULE CALC\nSRCADDR 2001:db8:5::/48\nEND\n"
           "RULE CALC\nSRCADDR 0.0.0.0/0\nDSTADDR 192.168.1.0\nEND\n"))
      << output_;
  ASSERT_EQ(rules_.Count(), 4u);
  EXPECT_EQ(Text(rules_[1].DstMask), "::");
  EXPECT_EQ(Text(rules_[2].SrcAddr), "2001:db8:5::");
  EXPECT_EQ(Text(rules_[2].SrcMask), "ffff:ffff:ffff::");
  EXPECT_EQ(rules_[3].Family(), AddressFamily::kIpv4);
  EXPECT_EQ(Text(rules_[3].DstMask), "0.0.0.0");

  // The destination of the IPv4 rule before is carried into an IPv6 rule.
  EXPECT_FALSE(Read("RULE CALC\nDSTADDR 10.0.0.1\nEND\nRULE CALC\nSRCADDR ::/0\nEND\n"));
  EXPECT_EQ(output_, ErrorLine("Invalid address", 6));
}

TEST_F(RulesFileTest, APrefixCarriesOverLikeAnyAddressAndMask) {
  ASSERT_TRUE(Read("RULE CALC\nSRCADDR 10.1.0.0/16\nEND\nRULE DENY\nDSTADDR 1.2.3.4/30\nEND\n"))
      << output_;
  // The source comes wholly from the rule before, with the mask that its /16 had set.
  EXPECT_EQ(rules_[1].SrcAddr, Addr("10.1.0.0"));
  EXPECT_EQ(rules_[1].SrcMask, Addr("255.255.0.0"));
  // A /30 clears the two lowest bits, and 4 has neither of them set, so the address stays as
  // written.
  EXPECT_EQ(rules_[1].DstAddr, Addr("1.2.3.4"));
  EXPECT_EQ(rules_[1].DstMask, Addr("255.255.255.252"));
}

TEST_F(RulesFileTest, AddressesCarryOverFromThePreviousRule) {
  ASSERT_TRUE(
      Read("RULE CALC\nEND\n"
           "RULE CALC\nSRCADDR 10.9.9.9\nSRCMASK 255.0.0.0\nDSTADDR 1.2.3.4\n"
           "DSTMASK 255.255.255.255\nEND\n"
           "RULE DENY\nDSTADDR 5.6.7.8\nEND\n"))
      << output_;
  // Before the first rule: 0.0.0.0 with mask 0.0.0.0, matching everything.
  EXPECT_EQ(rules_[0].SrcAddr, Addr("0.0.0.0"));
  EXPECT_EQ(rules_[0].SrcMask, Addr("0.0.0.0"));
  EXPECT_EQ(rules_[0].DstAddr, Addr("0.0.0.0"));
  EXPECT_EQ(rules_[0].DstMask, Addr("0.0.0.0"));
  EXPECT_EQ(rules_[2].SrcAddr, Addr("10.0.0.0"));
  EXPECT_EQ(rules_[2].SrcMask, Addr("255.0.0.0"));
  EXPECT_EQ(rules_[2].DstAddr, Addr("5.6.7.8"));
  EXPECT_EQ(rules_[2].DstMask, Addr("255.255.255.255"));
}

TEST_F(RulesFileTest, EveryReadStartsFromZeroAddresses) {
  ASSERT_TRUE(Read("RULE CALC\nSRCADDR 10.0.0.1\nSRCMASK 255.255.255.255\nEND\n"));
  ASSERT_TRUE(Read("RULE CALC\nEND\n"));
  // Index 1 is the rule of the second read, appended behind that of the first. Carried values live
  // in the reader, which is created anew for each call.
  EXPECT_EQ(rules_[1].SrcAddr, Addr("0.0.0.0"));
  EXPECT_EQ(rules_[1].SrcMask, Addr("0.0.0.0"));
}

// --- the grammar -------------------------------------------------------------

TEST_F(RulesFileTest, EmptyAndCommentOnlyFilesHoldNoRules) {
  EXPECT_TRUE(Read(""));
  EXPECT_TRUE(Read("# nothing\n\n   # indented\r\n\n"));
  // Covers the second read alone, as output_ is replaced each time; the count below covers both.
  EXPECT_EQ(output_, "");
  EXPECT_EQ(rules_.Count(), 0u);
}

TEST_F(RulesFileTest, KeywordsAndKindsInAnyCase) {
  ASSERT_TRUE(
      Read("rule calc\n  comment a\n  tcp 80\nend\n"
           "Rule Deny\n  Interface WAN0\n  srcaddr 10.0.0.0\nEnd\n"
           "RULE  CALC\nEND\nRULE\tdeny\nEND\n"))
      << output_;
  ASSERT_EQ(rules_.Count(), 4u);
  // A tab or a run of blanks separates keyword and value like one space.
  EXPECT_TRUE(rules_[2].IsCalc());
  EXPECT_FALSE(rules_[3].IsCalc());
  // Comparing the whole field also shows that no other flag was set.
  EXPECT_EQ(rules_[0].Flags, kRuleCalc);
  EXPECT_EQ(rules_[0].Comment, "a");
  EXPECT_EQ(PortText(rules_[0].SrcPorts), " TCP(80)");
  EXPECT_EQ(rules_[1].Flags, 0);
  // WAN0 finds wan0, the entry at position 1.
  EXPECT_EQ(rules_[1].Interfaces, (InterfaceRefs{1}));
}

TEST_F(RulesFileTest, InterfacesInTheOrderNamed) {
  ASSERT_TRUE(Read("RULE CALC\nINTERFACE PPP1\nINTERFACE lan0\nEND\n")) << output_;
  // Positions are kept as named and not sorted: ppp1 is 2 and lan0 is 0.
  EXPECT_EQ(rules_[0].Interfaces, (InterfaceRefs{2, 0}));
}

TEST_F(RulesFileTest, ARuleWithoutOptionalLinesHasNone) {
  // Text after END is ignored and does not make the line an error.
  ASSERT_TRUE(Read("RULE DENY\nEND ignored value\n"));
  const Rule& rule = rules_[0];
  EXPECT_TRUE(rule.Interfaces.empty());
  // A list that never got an entry has no closing zero either; it is truly empty.
  EXPECT_TRUE(rule.SrcPorts.empty());
  EXPECT_TRUE(rule.DstPorts.empty());
  EXPECT_TRUE(rule.Comment.empty());
  EXPECT_EQ(rule.Bytes.value, 0u);
}

TEST_F(RulesFileTest, LastCommentWinsWithItsSpaces) {
  // A later COMMENT replaces the earlier one instead of adding to it, and the blank at the end of
  // the line is dropped.
  ASSERT_TRUE(Read("RULE CALC\nCOMMENT first\nCOMMENT  office to  web \nEND\n"));
  // The blanks after the keyword separate; those inside the value stay.
  EXPECT_EQ(rules_[0].Comment, "office to  web");
}

// Only the first character counts, so "yes" works like "Y". Any other value leaves the flag alone
// rather than clearing it, which is why Y followed by N is still set. The rules are DENY
// throughout to show that the flag does not depend on the kind.
TEST_F(RulesFileTest, CalcHeaderFlag) {
  const struct {
    const char* lines;
    bool set;
  } cases[] = {
      {"CALCHDR Y", true},  {"CALCHDR yes", true},          {"CALCHDR 1", true},
      {"CALCHDR N", false}, {"CALCHDR 0", false},           {"CALCHDR", false},
      {"CALCHDR  Y", true}, {"CALCHDR Y\nCALCHDR N", true},
  };
  std::string text;
  for (const auto& c : cases) text += std::string("RULE DENY\n") + c.lines + "\nEND\n";
  ASSERT_TRUE(Read(text)) << output_;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(cases[n].lines);
    EXPECT_EQ(rules_[n].HasCalcHdr(), cases[n].set);
    EXPECT_FALSE(rules_[n].IsCalc());
  }
}

TEST_F(RulesFileTest, FileEndingInsideARuleReportsItsRuleLine) {
  EXPECT_FALSE(Read("RULE CALC\nCOMMENT kept\nEND\n# next\nRULE DENY\nCOMMENT lost\n\n"));
  EXPECT_EQ(output_, ErrorLine("END expected", 5));
  ASSERT_EQ(rules_.Count(), 1u);
  EXPECT_EQ(rules_[0].Comment, "kept");

  // The RULE line may stand in an included file.
  Write("head.inc", "RULE CALC\n  TCP 80\n");
  EXPECT_FALSE(Read("INCLUDE " + (dir_ / "head.inc").string() + "\n  UDP 53\n"));
  // The remembered position includes the file, so the message names head.inc although the input
  // ended in rules.lst.
  EXPECT_EQ(output_, ErrorLine("END expected", 1, "head.inc"));
}

TEST_F(RulesFileTest, RuleMayEndInAnIncludedFile) {
  // The text after the file name on the INCLUDE line takes the place of %0, so this line reads TCP
  // 443. The END here closes the rule that was opened in the including file.
  Write("tail.inc", "  TCP %0\nEND\nRULE DENY\nEND\n");
  EXPECT_TRUE(Read("RULE CALC\nINCLUDE " + (dir_ / "tail.inc").string() +
                   " 443\n"
                   "RULE CALC\nCOMMENT after\nEND\n"))
      << output_;
  // In order: the rule closed by tail.inc, the DENY rule wholly inside it, and the rule that
  // follows the INCLUDE.
  ASSERT_EQ(rules_.Count(), 3u);
  EXPECT_EQ(PortText(rules_[0].SrcPorts), " TCP(443)");
  EXPECT_FALSE(rules_[1].IsCalc());
  EXPECT_EQ(rules_[2].Comment, "after");
}

TEST_F(RulesFileTest, ErrorInAnIncludedFileNamesThatFile) {
  Write("bad.inc", "# one\nTCP 5-5\n");
  EXPECT_FALSE(Read("RULE CALC\nINCLUDE " + (dir_ / "bad.inc").string() + "\nEND\n"));
  EXPECT_EQ(output_, ErrorLine("Error range of ports", 2, "bad.inc"));
}

TEST_F(RulesFileTest, IncludeThatCannotBeOpenedFailsTheRead) {
  const std::string missing = (dir_ / "missing.inc").string();
  EXPECT_FALSE(Read("RULE CALC\nEND\nINCLUDE " + missing + "\nRULE DENY\nEND\n"));
  // The failure is reported at the INCLUDE line of the file that asked, and the rule completed
  // before it stays.
  EXPECT_EQ(output_, ErrorLine("Error open \"" + missing + "\": No such file or directory", 3));
  EXPECT_EQ(rules_.Count(), 1u);
}

TEST_F(RulesFileTest, IncludeCycleFailsTheRead) {
  const std::string list = (dir_ / "rules.lst").string();
  Write("office.inc", "RULE DENY\nEND\nINCLUDE " + list + "\n");
  // rules.lst is still open when office.inc names it again on its third line, so the error belongs
  // to office.inc.
  EXPECT_FALSE(Read("RULE CALC\nEND\nINCLUDE " + (dir_ / "office.inc").string() + "\n"));
  EXPECT_EQ(output_,
            ErrorLine("INCLUDE cycle: \"" + list + "\" is already being read", 3, "office.inc"));
  // One rule from each file was complete before the cycle was met.
  EXPECT_EQ(rules_.Count(), 2u);
}

TEST_F(RulesFileTest, EleventhRuleKeepsTheEarlierOnes) {
  std::string text;
  for (int n = 0; n < 11; ++n) text += "RULE CALC\nCOMMENT r" + std::to_string(n) + "\nEND\n";
  ASSERT_TRUE(Read(text));
  ASSERT_EQ(rules_.Count(), 11u);
  // Comments r0 to r10 in file order show that later appends left the earlier rules intact.
  for (std::size_t n = 0; n < 11; ++n) EXPECT_EQ(rules_[n].Comment, "r" + std::to_string(n));
}

// --- opening and the period start --------------------------------------------

TEST_F(RulesFileTest, MissingFileFailsAndLeavesThePeriodStart) {
  // Cleared first so that a start set by the read could not go unnoticed. A file that cannot be
  // opened makes ReadRulesFile return before it reaches StartPeriodNow.
  SetPeriodStart("");
  const std::string missing = (dir_ / "none.lst").string();
  EXPECT_FALSE(ReadPath(missing));
  EXPECT_EQ(output_, "Error open \"" + missing + "\": No such file or directory\r\n");
  EXPECT_EQ(GetPeriodStart(), "");
}

TEST_F(RulesFileTest, EveryOpenedReadStartsThePeriod) {
  SetPeriodStart("");
  EXPECT_TRUE(Read("RULE CALC\nEND\n"));
  // The value depends on when the test runs, so only its length is compared.
  EXPECT_EQ(GetPeriodStart().size(), 19u);
  SetPeriodStart("");
  // END outside a rule is an error, yet the start is set: once the file is open, the result of the
  // read plays no part in it.
  EXPECT_FALSE(Read("END\n"));
  EXPECT_EQ(GetPeriodStart().size(), 19u);
}

}  // namespace
}  // namespace ferlux
