// The statistics file: the writer's exact text and the reader's handling of
// files written by it, damaged ones and ones that no longer fit the rules.
#include "rules/statistics.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>

#include "support/clock.h"
#include "tests/harness/temp_dir.h"

namespace ferlux {
namespace {

// The top of the counter's 64-bit range, 18446744073709551615 in decimal. Writing and reading it
// back shows that neither direction narrows the value or treats it as signed.
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

std::uint32_t Address(const char* text) { return inet_addr(text); }

// One port entry (3 bytes) or range entry (5 bytes), ports in network order.
void AddPort(PortList& list, std::uint8_t protocol, std::uint16_t port) {
  // The first byte combines the protocol bits with the entry's own length, 3. Port 443 is 0x01BB,
  // so it is stored as 0x01, 0xBB whatever the byte order of the host.
  list.insert(list.end(),
              {static_cast<std::uint8_t>(protocol | 3), static_cast<std::uint8_t>(port >> 8),
               static_cast<std::uint8_t>(port & 0xFF)});
}
void AddRange(PortList& list, std::uint8_t protocol, std::uint16_t first, std::uint16_t last) {
  // The same layout with length 5 and two ports: 1024-65535 is stored as 0x04, 0x00, 0xFF, 0xFF
  // after the first byte.
  list.insert(list.end(),
              {static_cast<std::uint8_t>(protocol | 5), static_cast<std::uint8_t>(first >> 8),
               static_cast<std::uint8_t>(first & 0xFF), static_cast<std::uint8_t>(last >> 8),
               static_cast<std::uint8_t>(last & 0xFF)});
}
// Works on its own copy, so the caller's list stays without the closing zero byte. Zero cannot be
// mistaken for an entry, since an entry's first byte has its length (3 or 5) mixed in. Rules
// without ports pass an empty list with no zero.
PortList Ended(PortList list) {
  list.push_back(0);
  return list;
}

// A fixed table, so the expected text does not depend on the interfaces of the machine running the
// test. Rules refer to entries by index: 0 is written as lan0 and 1 as ppp0.
InterfaceTable TwoInterfaces() {
  InterfaceTable table;
  table.entries.resize(2);
  table.entries[0].name = "lan0";
  table.entries[1].name = "ppp0";
  return table;
}

// Three rules covering every kind of line: interfaces, calc-header, port
// lists with a range, no comment, a masked address, the largest counter.
void AppendSampleRules(RuleList& rules) {
  PortList src0, dst0, dst2, src2;
  AddRange(src0, kPortTcp, 0, 65535);
  AddPort(dst0, kPortTcp, 80);
  AddPort(dst0, kPortTcp, 443);
  // Both addresses come before both masks in the argument list: source, destination, source mask,
  // destination mask. The file groups them the other way, each address followed by its mask.
  rules.AppendRule(true, true, {0}, "office to web servers", Address("192.168.1.0"),
                   Address("0.0.0.0"), Address("255.255.255.0"), Address("0.0.0.0"), Ended(src0),
                   Ended(dst0));
  rules.AppendRule(false, false, {}, "", Address("10.1.2.3"), Address("172.16.5.4"),
                   Address("255.255.0.0"), Address("255.255.255.255"), {}, {});
  // For ICMP the port field holds the message type, here 8, and it is written as ICMP(8).
  AddPort(src2, kPortIcmp, 8);
  // The range goes in before the single port and the interfaces are given as 1, 0. The expected
  // text keeps both orders, so a writer that sorted either list would fail.
  AddRange(dst2, kPortUdp, 1024, 65535);
  AddPort(dst2, kPortUdp, 53);
  rules.AppendRule(true, false, {1, 0}, "two interfaces", Address("0.0.0.0"), Address("10.0.0.0"),
                   Address("0.0.0.0"), Address("255.0.0.0"), Ended(src2), Ended(dst2));
  // Rule 1 is given no counter here, and its block is expected to say "Bytes 0".
  rules.CounterAtStartUp(0).value = 734003;
  rules.CounterAtStartUp(2).value = kLargest;
}

// The expected blocks without the period header, whose end time changes from run to run. Comment,
// interface and CalcHdr lines appear when the rule has something to put there, while the two port
// lines stay even when their lists are empty.
const char kSampleBlocks[] =
    "rule 0 calc\r\n"
    "  Comment office to web servers\r\n"
    "  interface lan0\r\n"
    "  CalcHdr Y\r\n"
    "  SrcAddr 192.168.1.0\r\n"
    "  SrcMask 255.255.255.0\r\n"
    "  DstAddr 0.0.0.0\r\n"
    "  DstMask 0.0.0.0\r\n"
    "  SrcPorts: TCP(0-65535)\r\n"
    "  DstPorts: TCP(80) TCP(443)\r\n"
    "  Bytes 734003\r\n"
    "end rule\r\n"
    "rule 1 deny\r\n"
    "  SrcAddr 10.1.0.0\r\n"
    "  SrcMask 255.255.0.0\r\n"
    "  DstAddr 172.16.5.4\r\n"
    "  DstMask 255.255.255.255\r\n"
    "  SrcPorts:\r\n"
    "  DstPorts:\r\n"
    "  Bytes 0\r\n"
    "end rule\r\n"
    "rule 2 calc\r\n"
    "  Comment two interfaces\r\n"
    "  interface ppp0\r\n"
    "  interface lan0\r\n"
    "  SrcAddr 0.0.0.0\r\n"
    "  SrcMask 0.0.0.0\r\n"
    "  DstAddr 10.0.0.0\r\n"
    "  DstMask 255.0.0.0\r\n"
    "  SrcPorts: ICMP(8)\r\n"
    "  DstPorts: UDP(1024-65535) UDP(53)\r\n"
    "  Bytes 18446744073709551615\r\n"
    "end rule\r\n";

// Checks the shape of a date-time and not its value, because the end of the period is the moment
// of writing.
const std::regex kDateTime(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)");

// The rule blocks of a file: what follows the header and its empty line.
std::string BlocksOf(const std::string& text) { return text.substr(text.find("\r\n\r\n") + 4); }

// ---------------------------------------------------------------------------
// Writer

TEST(StatisticsWriterTest, WritesHeaderAndEveryBlockExactly) {
  RuleList rules;
  AppendSampleRules(rules);
  // The period start is shared by the whole process and outlives a test, so each test that looks
  // at it sets it first.
  SetPeriodStart("01/03/2002 00:00:00");
  const std::string text = StatisticsText(rules, TwoInterfaces());

  // The first empty line ends the header. Splitting there lets the header be matched by pattern
  // and the blocks be compared byte for byte.
  const std::size_t header_end = text.find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos) << text;
  const std::string header = text.substr(0, header_end);
  EXPECT_TRUE(std::regex_match(
      header, std::regex(R"(Period: 01/03/2002 00:00:00 - \d\d/\d\d/\d{4} \d\d:\d\d:\d\d)")))
      << header;
  EXPECT_EQ(text.substr(header_end + 4), kSampleBlocks);

  // The control thread writes counters it read all at once beforehand.
  std::vector<ByteCounter> counters;
  for (std::size_t n = 0; n < rules.Count(); ++n) counters.push_back(rules[n].Bytes);
  // The rule itself still holds 0. A 42 in the text therefore proves that this overload takes its
  // numbers from the vector and not from the rules.
  counters[1].value = 42;
  const std::string from_snapshot = StatisticsText(rules, counters, TwoInterfaces());
  std::string expected_blocks = kSampleBlocks;
  // The replaced piece is 11 characters long: two spaces, "Bytes", a space, "0", CR and LF. It
  // occurs once in the sample, in the block of rule 1.
  expected_blocks.replace(expected_blocks.find("  Bytes 0\r\n"), 11, "  Bytes 42\r\n");
  EXPECT_EQ(from_snapshot.substr(from_snapshot.find("\r\n\r\n") + 4), expected_blocks);
}

IpValue V6(const char* text) {
  IpValue value;
  value.family = AddressFamily::kIpv6;
  // inet_pton returns 1 for a valid address and fills the 16 bytes in network order. The check
  // does not end the test, so after a bad literal it runs on with whatever bytes the value holds.
  EXPECT_EQ(inet_pton(AF_INET6, text, value.bytes.data()), 1) << text;
  return value;
}

// Both rules carry host bits that the mask must remove before the address is shortened:
// 2001:db8:10::77 under a 48-bit mask becomes 2001:db8:10::, and fe80::1:2 under a 120-bit mask
// loses its last byte and becomes fe80::1:0.
TEST(StatisticsWriterTest, Ipv6BlocksAsInetNtopWritesTheValuesInTheSameLayout) {
  RuleList rules;
  PortList icmp;
  AddPort(icmp, kPortIcmp, 128);
  rules.AppendRule(true, false, {}, "office v6", V6("2001:db8:10::77"), V6("::"),
                   V6("ffff:ffff:ffff::"), V6("::"), {}, Ended(icmp));
  rules.AppendRule(false, true, {1}, "", V6("::"), V6("fe80::1:2"), V6("::"),
                   V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00"), {}, {});
  rules.CounterAtStartUp(0).value = 1280;
  EXPECT_EQ(BlocksOf(StatisticsText(rules, TwoInterfaces())),
            "rule 0 calc\r\n"
            "  Comment office v6\r\n"
            "  SrcAddr 2001:db8:10::\r\n"
            "  SrcMask ffff:ffff:ffff::\r\n"
            "  DstAddr ::\r\n"
            "  DstMask ::\r\n"
            "  SrcPorts:\r\n"
            "  DstPorts: ICMP(128)\r\n"
            "  Bytes 1280\r\n"
            "end rule\r\n"
            "rule 1 deny\r\n"
            "  interface ppp0\r\n"
            "  CalcHdr Y\r\n"
            "  SrcAddr ::\r\n"
            "  SrcMask ::\r\n"
            "  DstAddr fe80::1:0\r\n"
            "  DstMask ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00\r\n"
            "  SrcPorts:\r\n"
            "  DstPorts:\r\n"
            "  Bytes 0\r\n"
            "end rule\r\n");
}

TEST(StatisticsWriterTest, NoRulesGivesThePeriodLineAndAnEmptyLine) {
  RuleList rules;
  SetPeriodStart("");
  const std::string text = StatisticsText(rules, TwoInterfaces());
  // An empty period start leaves two spaces between the colon and the dash.
  ASSERT_EQ(text.substr(0, 11), "Period:  - ");
  // The prefix takes 11 characters and a date-time 19, so the date-time fills positions 11 to 29
  // and the rest starts at 30: the end of the period line followed by the empty line.
  EXPECT_TRUE(std::regex_match(text.substr(11, 19), kDateTime)) << text;
  EXPECT_EQ(text.substr(30), "\r\n\r\n");
}

// ---------------------------------------------------------------------------
// Reader

class StatisticsReaderTest : public ::testing::Test {
 protected:
  // Binary mode keeps each CR LF as given. The stream is a temporary, so the file is flushed and
  // closed at the end of the statement, before a reader opens it; an earlier file of that name is
  // replaced.
  void Write(const std::string& content) { std::ofstream(file_, std::ios::binary) << content; }

  // Reads the file into rules and returns what was printed.
  std::string Read(RuleList& rules) {
    ::testing::internal::CaptureStdout();
    // Drops the returned result and uses the default error mode and interface table. Tests that
    // need the result or their own table call ReadStatistics themselves.
    ReadStatistics(file_, rules);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string Announce() const { return "Read statistics: " + file_ + "...\r\n"; }
  // Lines are counted from 1, and empty lines count too, so the header's blank line shifts the
  // blocks by one.
  std::string At(const std::string& message, int line) const {
    return message + " in \"" + file_ + "\" at line " + std::to_string(line) + "\r\n";
  }

  // Must stay declared before file_: members are initialised in order of declaration, and the path
  // is made from this directory.
  testing::TempDir dir_;
  const std::string file_ = dir_.File("ferlux.stat");
};

// Printed when the number of blocks closed by "end rule" differs from the number of rules, so a
// block cut short by an error is not counted.
const std::string kCountWarning =
    "Warning. rules list and statistic's files has different numbers of rules.\r\n";

TEST_F(StatisticsReaderTest, RestoresEveryCounterAndThePeriodStartOfAWrittenFile) {
  RuleList written;
  AppendSampleRules(written);
  // 2^32, the first value that does not fit in 32 bits.
  written.CounterAtStartUp(1).value = 4294967296;
  SetPeriodStart("21/12/2002 09:05:07");
  Write(StatisticsText(written, TwoInterfaces()));

  RuleList rules;
  AppendSampleRules(rules);
  // AppendSampleRules has just set these counters. Without clearing them the checks below would
  // pass even if nothing were read.
  for (std::size_t n = 0; n < rules.Count(); ++n) CounterClear(rules.CounterAtStartUp(n));
  SetPeriodStart("01/01/2000 00:00:00");

  EXPECT_EQ(Read(rules), Announce());
  EXPECT_EQ(GetPeriodStart(), "21/12/2002 09:05:07");
  EXPECT_EQ(rules[0].Bytes.value, 734003u);
  EXPECT_EQ(rules[1].Bytes.value, 4294967296u);
  EXPECT_EQ(rules[2].Bytes.value, kLargest);
}

TEST_F(StatisticsReaderTest, RestoresAFileWithBlocksOfBothFamilies) {
  RuleList written;
  AppendSampleRules(written);
  // Added as rule 3, after the three IPv4 rules, so the reader has to cope with a change of
  // address family in the middle of the file.
  written.AppendRule(true, false, {}, "v6", V6("2001:db8::"), V6("::"), V6("ffff:ffff::"), V6("::"),
                     {}, {});
  written.CounterAtStartUp(3).value = 99;
  Write(StatisticsText(written, TwoInterfaces()));

  RuleList rules;
  AppendSampleRules(rules);
  rules.AppendRule(true, false, {}, "v6", V6("2001:db8::"), V6("::"), V6("ffff:ffff::"), V6("::"),
                   {}, {});
  for (std::size_t n = 0; n < rules.Count(); ++n) CounterClear(rules.CounterAtStartUp(n));
  EXPECT_EQ(Read(rules), Announce());
  EXPECT_EQ(rules[0].Bytes.value, 734003u);
  EXPECT_EQ(rules[2].Bytes.value, kLargest);
  EXPECT_EQ(rules[3].Bytes.value, 99u);
}

// Rules with the comments "a", "b", "c", "d" and counters 0.
void AppendLettered(RuleList& rules, int count) {
  for (int i = 0; i < count; ++i) {
    // The criteria are the same for every letter, so these rules differ in comment and position
    // alone.
    rules.AppendRule(true, false, {}, std::string(1, static_cast<char>('a' + i)), 0, 0, 0, 0, {},
                     {});
  }
}

// comment_line and bytes are whole lines with their CR LF, or empty to leave that line out. With
// both given a block is six lines long.
std::string Block(int n, const std::string& comment_line, const std::string& bytes) {
  return "rule " + std::to_string(n) + " calc\r\n" + comment_line + "  SrcAddr 0.0.0.0\r\n" +
         "  SrcPorts:\r\n" + bytes + "end rule\r\n";
}

const std::string kHeader = "Period: 05/03/2002 07:08:09 - 06/03/2002 00:00:00\r\n\r\n";

TEST_F(StatisticsReaderTest, FewerBlocksWarnAndLeaveTheRestAtZero) {
  RuleList rules;
  AppendLettered(rules, 3);
  Write(kHeader + Block(0, "  Comment a\r\n", "  Bytes 5\r\n") +
        Block(1, "  Comment b\r\n", "  Bytes 6\r\n"));
  EXPECT_EQ(Read(rules), Announce() + kCountWarning);
  EXPECT_EQ(rules[0].Bytes.value, 5u);
  EXPECT_EQ(rules[1].Bytes.value, 6u);
  EXPECT_EQ(rules[2].Bytes.value, 0u);
  EXPECT_EQ(GetPeriodStart(), "05/03/2002 07:08:09");
}

TEST_F(StatisticsReaderTest, MoreBlocksThanRulesNameTheBlocksNotCarried) {
  RuleList rules;
  AppendLettered(rules, 1);
  // The numbers on the rule lines play no part: the position in the file is
  // the saved rule's number.
  Write(kHeader + Block(7, "  Comment a\r\n", "  Bytes 11\r\n") +
        Block(8, "  Comment zz\r\n", "  Bytes 50\r\n"));
  // Both blocks are complete, so 2 against 1 gives the count warning first, then the line for the
  // block left over. That block is second in the file and is therefore called rule 1, although its
  // own line says 8.
  EXPECT_EQ(Read(rules), Announce() + kCountWarning +
                             "Warning: rule 1 (\"zz\") of the statistics file is not in the rules "
                             "list: its 50 bytes are not carried\r\n");
  EXPECT_EQ(rules[0].Bytes.value, 11u);
}

TEST_F(StatisticsReaderTest, CommentDifferencesWarnWithTheRuleNumberAndStillLoad) {
  RuleList rules;
  AppendLettered(rules, 4);
  rules.AppendRule(true, false, {}, "", 0, 0, 0, 0, {}, {});
  Write(kHeader + Block(0, "  Comment a\r\n", "  Bytes 1\r\n") +
        Block(1, "", "  Bytes 2\r\n") +                       // no comment line: no warning
        Block(2, "  Comment c\r\n", "") +                     // no Bytes line: stays 0
        Block(3, "  Comment changed\r\n", "  Bytes 4\r\n") +  // changed comment
        Block(4, "  Comment e\r\n", "  Bytes 5\r\n"));        // rule without comment
  // Five complete blocks meet five rules, so there is no count warning. A comment is compared when
  // a block is paired with the rule at its own position: "changed" against "d" and "e" against no
  // comment both warn, yet their counters load.
  EXPECT_EQ(Read(rules),
            Announce() +
                "Warning. Rule #3 in rules list and statistic's files has different comments.\r\n"
                "Warning. Rule #4 in rules list and statistic's files has different comments.\r\n");
  EXPECT_EQ(rules[1].Bytes.value, 2u);
  EXPECT_EQ(rules[2].Bytes.value, 0u);
  EXPECT_EQ(rules[3].Bytes.value, 4u);
  EXPECT_EQ(rules[4].Bytes.value, 5u);
}

TEST_F(StatisticsReaderTest, InvalidCounterEndsTheReadAndWarnsOnTheNumberOfRules) {
  RuleList rules;
  AppendLettered(rules, 2);
  Write(kHeader + Block(0, "  Comment a\r\n", "  Bytes 12x\r\n") +
        Block(1, "  Comment b\r\n", "  Bytes 6\r\n"));
  // Header, empty line, rule, Comment, SrcAddr, SrcPorts, Bytes: line 7.
  EXPECT_EQ(Read(rules), Announce() + At("Invalid value", 7) + kCountWarning);
  // The block was opened before the error, and pairing still runs on what was read, so the partial
  // value reaches rule 0. Its "end rule" was never seen, which makes the count 0 against 2.
  EXPECT_EQ(rules[0].Bytes.value, 120u) << "what the conversion had reached";
  EXPECT_EQ(rules[1].Bytes.value, 0u);
}

TEST_F(StatisticsReaderTest, FileWithoutHeaderDropsItsFirstLine) {
  RuleList rules;
  AppendLettered(rules, 1);
  SetPeriodStart("01/01/2000 00:00:00");
  Write("rule 0 calc\r\n  Comment a\r\n  Bytes 9\r\nend rule\r\n");
  // The first statement is taken as the header whatever its keyword, so the rule line is used up
  // and the period start stays. The next statement, Comment, then arrives where a rule line must
  // open the blocks, and that error ends the read.
  EXPECT_EQ(Read(rules), Announce() + At("Identifier expected: Comment", 2) + kCountWarning);
  EXPECT_EQ(rules[0].Bytes.value, 0u);
  EXPECT_EQ(GetPeriodStart(), "01/01/2000 00:00:00");
}

TEST_F(StatisticsReaderTest, DateHeaderAndHeaderWithoutDash) {
  struct Case {
    std::string first_line;
    std::string period_start;
  };
  // In the first case the text is cut one character before the dash, which drops the space. No
  // dash at all, or nothing in front of it, gives an empty start, and the counters load all the
  // same.
  for (const Case& c :
       {Case{"DATE 01/12/2002 00:00:00 - now", "01/12/2002 00:00:00"},
        Case{"Period: no dash here", ""}, Case{"Period:  - 06/03/2002 00:00:00", ""}}) {
    RuleList rules;
    AppendLettered(rules, 1);
    // A start that is not empty, so the cases expecting "" show that the old value was replaced
    // and not merely left alone.
    SetPeriodStart("01/01/2000 00:00:00");
    Write(c.first_line + "\r\n\r\n" + Block(0, "  Comment a\r\n", "  Bytes 3\r\n"));
    EXPECT_EQ(Read(rules), Announce()) << c.first_line;
    EXPECT_EQ(GetPeriodStart(), c.period_start) << c.first_line;
    EXPECT_EQ(rules[0].Bytes.value, 3u) << c.first_line;
  }
}

// ---------------------------------------------------------------------------
// Pairing: saved counts follow their rule through edits of the list.

// A rule of the pairing cases: its comment ("" for none) and the source
// network that makes its criteria differ from the others'.
struct PairedRule {
  std::string comment;
  const char* source;
  // For a saved rule this is the counter written to the file. For a fresh rule it is the value
  // expected after reading, as the test zeroes the counter beforehand.
  std::uint64_t bytes;
};

RuleList RulesOf(const std::vector<PairedRule>& rules_given) {
  RuleList rules;
  for (const PairedRule& given : rules_given) {
    rules.AppendRule(true, false, {}, given.comment, Address(given.source), 0,
                     Address("255.255.255.255"), 0, {}, {});
    rules.CounterAtStartUp(rules.Count() - 1) = ByteCounter{given.bytes};
  }
  return rules;
}

// The cases cover the ways to pair a block: by comment, by criteria, and by number when neither
// matches. In the last case the changed rule sits at 4, but block 4 already belongs to "five", so
// block 1 stays unpaired; with 5 blocks and 5 rules there is no count warning.
TEST_F(StatisticsReaderTest, SavedCountsFollowTheirRuleThroughEditsOfTheList) {
  const std::vector<PairedRule> saved = {{"one", "10.0.0.1", 100},
                                         {"two", "10.0.0.2", 200},
                                         {"", "10.0.0.3", 300},
                                         {"four", "10.0.0.4", 400},
                                         {"five", "10.0.0.5", 500}};
  struct Case {
    const char* edit;
    std::vector<PairedRule> fresh;  // bytes: what each must carry
    std::string lines;              // printed after the announcement
  } cases[] = {
      {"a rule inserted at the top",
       {{"new", "10.9.9.9", 0},
        {"one", "10.0.0.1", 100},
        {"two", "10.0.0.2", 200},
        {"", "10.0.0.3", 300},
        {"four", "10.0.0.4", 400},
        {"five", "10.0.0.5", 500}},
       kCountWarning},
      {"a rule removed",
       {{"one", "10.0.0.1", 100},
        {"", "10.0.0.3", 300},
        {"four", "10.0.0.4", 400},
        {"five", "10.0.0.5", 500}},
       kCountWarning + "Warning: rule 1 (\"two\") of the statistics file is not in the rules "
                       "list: its 200 bytes are not carried\r\n"},
      {"rules moved",
       {{"five", "10.0.0.5", 500},
        {"", "10.0.0.3", 300},
        {"one", "10.0.0.1", 100},
        {"two", "10.0.0.2", 200},
        {"four", "10.0.0.4", 400}},
       ""},
      {"a rule re-commented and moved: its criteria pair it",
       {{"one", "10.0.0.1", 100},
        {"four", "10.0.0.4", 400},
        {"", "10.0.0.3", 300},
        {"five", "10.0.0.5", 500},
        {"2", "10.0.0.2", 200}},
       ""},
      {"a rule re-commented in place: today's warning",
       {{"one", "10.0.0.1", 100},
        {"two", "10.0.0.2", 200},
        {"", "10.0.0.3", 300},
        {"FOUR", "10.0.0.44", 400},
        {"five", "10.0.0.5", 500}},
       "Warning. Rule #3 in rules list and statistic's files has different comments.\r\n"},
      {"criteria and comment changed in place: the number pairs it, today's warning",
       {{"one", "10.0.0.1", 100},
        {"other", "10.7.7.7", 200},
        {"", "10.0.0.3", 300},
        {"four", "10.0.0.4", 400},
        {"five", "10.0.0.5", 500}},
       "Warning. Rule #1 in rules list and statistic's files has different comments.\r\n"},
      {"criteria and comment changed, moved: nothing pairs it",
       {{"four", "10.0.0.4", 400},
        {"one", "10.0.0.1", 100},
        {"", "10.0.0.3", 300},
        {"five", "10.0.0.5", 500},
        {"other", "10.7.7.7", 0}},
       "Warning: rule 1 (\"two\") of the statistics file is not in the rules list: its 200 "
       "bytes are not carried\r\n"},
  };
  for (const Case& c : cases) {
    Write(StatisticsText(RulesOf(saved), TwoInterfaces()));
    RuleList fresh = RulesOf(c.fresh);
    // RulesOf has filled in the expected numbers, so they are cleared here to make sure that what
    // is checked came from the file.
    for (std::size_t n = 0; n < fresh.Count(); ++n) fresh.CounterAtStartUp(n) = ByteCounter{0};
    ::testing::internal::CaptureStdout();
    // Uses the table the file was written with, so that both sides name interfaces alike.
    ReadStatistics(file_, fresh, LexerErrors::kStopAtFirst, TwoInterfaces());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), Announce() + c.lines) << c.edit;
    for (std::size_t n = 0; n < fresh.Count(); ++n) {
      EXPECT_EQ(fresh[n].Bytes.value, c.fresh[n].bytes) << c.edit << ", rule " << n;
    }
  }
}

TEST_F(StatisticsReaderTest, KeysThatAreNotUniqueFallBackToTheRuleNumber) {
  // Two saved rules with the same comment and criteria: only their
  // positions tell them apart.
  Write(
      StatisticsText(RulesOf({{"same", "10.0.0.1", 7}, {"same", "10.0.0.1", 8}}), TwoInterfaces()));
  RuleList fresh = RulesOf({{"same", "10.0.0.1", 0}, {"same", "10.0.0.1", 0}});
  ::testing::internal::CaptureStdout();
  ReadStatistics(file_, fresh, LexerErrors::kStopAtFirst, TwoInterfaces());
  // Each block lands on the rule at its own position with an equal comment, so there is nothing to
  // warn about.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), Announce());
  EXPECT_EQ(fresh[0].Bytes.value, 7u);
  EXPECT_EQ(fresh[1].Bytes.value, 8u);
}

TEST_F(StatisticsReaderTest, MissingOrEmptyFileLoadsNothing) {
  RuleList rules;
  AppendLettered(rules, 1);
  EXPECT_EQ(Read(rules),
            Announce() + "No statistics file \"" + file_ + "\" yet: a new period starts\r\n");
  // Repeats the call for its result, which Read drops. This time the output is not captured.
  EXPECT_EQ(ReadStatistics(file_, rules), StatisticsReading::kNoFile);
  // The file exists but holds no statement, so the reader returns before it compares the number of
  // blocks with the number of rules. That is why 0 blocks against 1 rule prints no warning.
  Write("# only a comment\r\n\r\n");
  EXPECT_EQ(Read(rules), Announce()) << "no statement: no warning";
  EXPECT_EQ(rules[0].Bytes.value, 0u);
}

}  // namespace
}  // namespace ferlux
