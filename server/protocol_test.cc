// The command protocol answered into a sink connection: command words and
// their abbreviations, the exact reply texts, the filters and their errors.
#include "server/protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "rules/rule_set.h"
#include "server/session.h"
#include "support/clock.h"
#include "tests/harness/text_pattern.h"

namespace ferlux {
namespace {

// The ledger of rules as read, with the counters they were loaded with; kept
// until the test program ends.
const Ledger& LedgerOf(const RuleList& rules) {
  static std::deque<std::unique_ptr<Ledger>> ledgers;
  // The ledgers are held by pointer and none is removed, so the returned reference stays valid;
  // each call compiles a new one, which lets a test pass its own rule list.
  ledgers.push_back(std::make_unique<Ledger>(RuleSet::Compile(rules), 2));
  ledgers.back()->ContinuePeriod(rules);
  return *ledgers.back();
}

using testing::FitsPattern;

// Collects what a reply sends, piece by piece, and the waits between them.
class SinkConnection final : public Connection {
 public:
  void Send(std::string_view data) override {
    // The bytes are copied, because the view need not outlive the call. Keeping the pieces apart
    // lets tests check how a reply was cut.
    pieces.emplace_back(data);
    events += 'S';
  }
  void WaitWritable() override { events += 'W'; }

  std::string All() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
  }
  std::vector<std::string> pieces;
  std::string events;  // 'S' per Send, 'W' per WaitWritable, in order
};

std::uint32_t Address(const char* text) { return inet_addr(text); }

// Builds the byte form of a port list. An entry is a lead byte, the protocol bits with 3 for one
// port or 5 for a range, then its ports; the 3 and 5 equal the entry's length in bytes. On a
// little-endian machine TCP 25 becomes kPortTcp|3, 0, 25 and the range 1024-65535 becomes
// kPortTcp|5, 4, 0, 255, 255. A 0 byte ends the list.
PortList Ports(std::initializer_list<std::vector<std::uint16_t>> entries, std::uint8_t protocol) {
  PortList list;
  for (const auto& entry : entries) {
    list.push_back(static_cast<std::uint8_t>(protocol | (entry.size() == 1 ? 3 : 5)));
    for (const std::uint16_t port : entry) {
      const std::uint16_t network = htons(port);
      list.push_back(static_cast<std::uint8_t>(network & 0xFF));
      list.push_back(static_cast<std::uint8_t>(network >> 8));
    }
  }
  list.push_back(0);
  return list;
}

// The entries of a then those of b, with one end byte.
PortList Joined(PortList a, const PortList& b) {
  // The end byte of a must go, or the list would end before the entries of b. So a must not be
  // empty; it is a copy, and the caller's list stays as it was.
  a.pop_back();
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Holds thirteen rules, numbered 0 to 12, on two interfaces. Rules 0, 2, 3 and 4 have comments,
// the others none; the filter tests depend on these numbers and texts.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The StopFlag test leaves the flag set, so the run state is reset before and after a test.
    ResetRunState();
    SetPeriodStart("21/12/2002 09:05:07");
    interfaces_.entries = {InterfaceEntry{"lan0"}, InterfaceEntry{"eth1"}};
    const std::uint32_t any = 0;
    rules_.AppendRule(true, true, {0}, "Mail", Address("10.1.2.3"), any, Address("255.0.0.0"), any,
                      Ports({{25}}, kPortTcp), {});
    rules_.AppendRule(false, false, {}, "", any, any, any, any, {}, {});
    // The interfaces are given as 1, 0 on purpose: the reply must list eth1 before lan0, in the
    // rule's own order. The destination ports mix a UDP port with a TCP range.
    rules_.AppendRule(true, false, {1, 0}, "Web mail server", any, Address("192.168.1.7"), any,
                      Address("255.255.255.255"), {},
                      Joined(Ports({{53}}, kPortUdp), Ports({{1024, 65535}}, kPortTcp)));
    rules_.AppendRule(true, false, {}, "Mail server", any, any, any, any, {}, {});
    rules_.AppendRule(true, false, {}, "Web mail", any, any, any, any, {}, {});
    // These fill the list up to rule 12, so that filters with two-digit numbers such as "10-12"
    // have something to select.
    for (int i = 5; i < 13; ++i)
      rules_.AppendRule(false, false, {}, "", any, any, any, any, {}, {});
    rules_.CounterAtStartUp(0).value = 512;
    // This is 2^64 - 1, the largest count, which must be printed with its 20 digits.
    rules_.CounterAtStartUp(2).value = 18446744073709551615u;
  }
  void TearDown() override { ResetRunState(); }

  // Answers line into a fresh sink; returns whether the connection goes on.
  bool Answer(std::string line) {
    // A fresh sink drops the pieces of the last reply, so one test can call Answer several times.
    // The line is taken by value because HandleCommand upper-cases it in place.
    sink_ = SinkConnection();
    return HandleCommand(sink_, line, LedgerOf(rules_), interfaces_);
  }

  // The reply after the echo line, which must be there.
  std::string AfterEcho(const std::string& name) {
    const std::string all = sink_.All();
    const std::size_t line_end = all.find("\r\n");
    // Without a CR LF the echo line is taken as empty: the pattern check then fails and the whole
    // reply is returned. The tick and the current time differ from run to run, hence a pattern and
    // not a fixed text.
    const std::string first = all.substr(0, line_end == std::string::npos ? 0 : line_end + 2);
    EXPECT_TRUE(FitsPattern(
        first,
        "Command: " + name + " Tick: * Period: 21/12/2002 09:05:07 - ##/##/#### ##:##:##\r\n"))
        << first;
    return all.substr(first.size());
  }

  // Rule numbers of the STAT lines of the last reply.
  std::vector<int> StatRules() {
    std::vector<int> numbers;
    const std::string body = AfterEcho("STAT");
    std::size_t start = 0;
    while (start < body.size()) {
      const std::size_t end = body.find("\r\n", start);
      // The 0 byte at the end of the reply has no CR LF after it, so the search fails there and
      // the loop ends.
      if (end == std::string::npos) break;
      const std::string line = body.substr(start, end + 2 - start);
      // The number starts after the five characters of "rule ", and stoi stops at the next space:
      // "rule 12 Bytes 0" gives 12. A line of another form is left out, which shows as a missing
      // number.
      if (FitsPattern(line, "rule * Bytes *\r\n")) numbers.push_back(std::stoi(line.substr(5)));
      start = end + 2;
    }
    return numbers;
  }

  // The position in entries is the interface number the rules refer to: 0 is lan0, 1 is eth1.
  InterfaceTable interfaces_;
  RuleList rules_;
  SinkConnection sink_;
};

const std::string kRule0Full =
    "rule 0 calc\r\n  Comment Mail\r\n  interface lan0\r\n  CalcHdr Y\r\n"
    "  SrcAddr 10.0.0.0\r\n  SrcMask 255.0.0.0\r\n  DstAddr 0.0.0.0\r\n  DstMask 0.0.0.0\r\n"
    "  SrcPorts: TCP(25)\r\n  DstPorts:\r\n  Bytes 512\r\nend rule\r\n";
// A rule without a comment has an empty line where the comment would stand, and no CalcHdr line as
// its flag is false.
const std::string kRule1Full =
    "rule 1 deny\r\n\r\n  SrcAddr 0.0.0.0\r\n  SrcMask 0.0.0.0\r\n  DstAddr 0.0.0.0\r\n"
    "  DstMask 0.0.0.0\r\n  SrcPorts:\r\n  DstPorts:\r\n  Bytes 0\r\nend rule\r\n";
const std::string kRule2Full =
    "rule 2 calc\r\n  Comment Web mail server\r\n  interface eth1\r\n  interface lan0\r\n"
    "  SrcAddr 0.0.0.0\r\n  SrcMask 0.0.0.0\r\n  DstAddr 192.168.1.7\r\n"
    "  DstMask 255.255.255.255\r\n  SrcPorts:\r\n  DstPorts: UDP(53) TCP(1024-65535)\r\n"
    "  Bytes 18446744073709551615\r\nend rule\r\n";

TEST_F(ProtocolTest, RulesSendsEachFullRuleTextAsOnePieceThenTheEndByte) {
  EXPECT_TRUE(Answer("RULES NUMBER 0-2"));
  EXPECT_EQ(AfterEcho("RULES"), kRule0Full + kRule1Full + kRule2Full + std::string(1, '\0'));
  ASSERT_EQ(sink_.pieces.size(), 5u);
  EXPECT_EQ(sink_.pieces[1], kRule0Full);
  // The echo line is sent without a wait; the three rules and the end byte are each followed by
  // one.
  EXPECT_EQ(sink_.events, "SSWSWSWSW");
}

TEST_F(ProtocolTest, CommentsAndStatTexts) {
  EXPECT_TRUE(Answer("COMMENTS NUMBER 0-2"));
  EXPECT_EQ(AfterEcho("COMMENTS"),
            "rule 0 calc\r\n  Comment Mail\r\n  Bytes 512\r\nend rule\r\n"
            "rule 1 deny\r\n\r\n  Bytes 0\r\nend rule\r\n"
            "rule 2 calc\r\n  Comment Web mail server\r\n  Bytes 18446744073709551615\r\n"
            "end rule\r\n" +
                std::string(1, '\0'));
  EXPECT_TRUE(Answer("STAT NUMBER 0-2"));
  EXPECT_EQ(AfterEcho("STAT"),
            "rule 0 Bytes 512\r\nrule 1 Bytes 0\r\n"
            "rule 2 Bytes 18446744073709551615\r\n" +
                std::string(1, '\0'));
}

struct CommandCase {
  const char* line;
  const char* echo;  // "" for STATE, nullptr when nothing is sent
  bool goes_on;
};

// The order of the command list decides short words: "S" and "sta" give STAT, and STATE needs its
// whole name. A word longer than the name, such as "RULESX", selects nothing. STATE and QUIT
// ignore what follows them, and a tab does not separate words.
const CommandCase kCommandCases[] = {
    {"RULES", "RULES", true},
    {"rules", "RULES", true},
    {"R", "RULES", true},
    {"RU", "RULES", true},
    {"", "RULES", true},
    {"C", "COMMENTS", true},
    {"comments", "COMMENTS", true},
    {"S", "STAT", true},
    {"ST", "STAT", true},
    {"sta", "STAT", true},
    {"STAT", "STAT", true},
    {"STATE", "", true},
    {"state of things", "", true},
    {"Q", nullptr, false},
    {"QUIT", nullptr, false},
    {"quit now", nullptr, false},
    {"RULESX", nullptr, false},
    {"STATES", nullptr, false},
    {"X", nullptr, false},
    {"\tSTAT", nullptr, false},
    {"STAT  ", "STAT", true},
    // A line that starts with a space has the empty word: RULES, with STAT
    // as an unknown keyword.
    {" STAT", "RULES", false},
};

TEST_F(ProtocolTest, CommandWordsAndTheirBeginnings) {
  for (const CommandCase& row : kCommandCases) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(Answer(row.line), row.goes_on);
    // The null case must come first, since building a std::string from a null pointer is
    // undefined.
    if (row.echo == nullptr) {
      EXPECT_EQ(sink_.All(), "");
    } else if (std::string(row.echo).empty()) {
      // rfind with position 0 tests just the start of the text.
      EXPECT_EQ(sink_.All().rfind("Memory used: ", 0), 0u);
    } else {
      AfterEcho(row.echo);
    }
  }
}

TEST_F(ProtocolTest, ZeroByteEndsTheLine) {
  // The length 9 counts the 0 byte and "junk"; without it the string would end at the 0 byte and
  // the test would prove nothing. Were "junk" read as a keyword, the reply would stop after the
  // echo line.
  EXPECT_TRUE(Answer(std::string("stat\0junk", 9)));
  EXPECT_EQ(StatRules().size(), 13u);
}

struct FilterCase {
  const char* parameter;
  std::vector<int> rules;
};

const std::vector<int> kAll = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Numbers past the list and backward ranges select nothing without being errors, and one trailing
// comma is allowed. In a mask, * stands for at least one character: "mail*" takes "Mail server"
// but not "Mail", and "*mail*" takes just "Web mail server". An empty COMMENT or NUMBER is no
// filter at all, so rules without comments pass too.
const FilterCase kFilterCases[] = {
    {"NUMBER 0-2,5", {0, 1, 2, 5}},
    {"NUMBER 5,1", {1, 5}},
    {"number 0,1,2,3,4,5,6,7,8,9,10,11", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"NUMBER 0 - 3 , 8, 10-12", {0, 1, 2, 3, 8, 10, 11, 12}},
    {"NUMBER 12,11,10,9,8,7,6,5,4,3,2,1,0", kAll},
    {"NUMBER 007", {7}},
    {"NUMBER 3,", {3}},
    {"NUMBER 40", {}},
    {"NUMBER 4-2", {}},
    {"NUMBER", kAll},
    {"NUMBER   ", kAll},
    {"COMMENT", kAll},
    {"COMMENT *mail*", {2}},
    {"COMMENT *MAIL*", {2}},
    {"COMMENT mail*", {3}},
    {"COMMENT web mail", {4}},
    {"COMMENT *", {0, 2, 3, 4}},
    {"COMMENT ?*", {0, 2, 3, 4}},
    {"COMMENT M?IL", {0}},
};

TEST_F(ProtocolTest, FiltersSelectRulesInListOrder) {
  for (const FilterCase& row : kFilterCases) {
    SCOPED_TRACE(row.parameter);
    EXPECT_TRUE(Answer(std::string("STAT ") + row.parameter));
    EXPECT_EQ(StatRules(), row.rules);
    // Even a filter that selects no rule must end with the 0 byte, which the client waits for.
    EXPECT_EQ(sink_.All().back(), '\0');
  }
}

TEST_F(ProtocolTest, MalformedParameterSendsTheEchoLineOnlyAndEndsTheConnection) {
  // Unlike commands, keywords cannot be shortened, so "COMM" fails. 2147483648 equals kRangeStart,
  // the bit that marks a range in a NumberList, and so cannot be a rule number.
  for (const char* parameter :
       {"NUMBER X", "NUMBER 1,,2", "NUMBER 1 2", "NUMBER ,1", "NUMBER -1", "NUMBER 1-",
        "NUMBER 1 - ", "NUMBER 1-2-", "NUMBER 1;2", "NUMBER 2147483648", "NUMBER 99999999999",
        "FOO 1", "COMM *", "NUMBERS 1", "COMMENTS *"}) {
    SCOPED_TRACE(parameter);
    EXPECT_FALSE(Answer(std::string("RULES ") + parameter));
    // Not even the 0 byte follows, so the client learns of the error from the end of the
    // connection.
    EXPECT_EQ(AfterEcho("RULES"), "");
    EXPECT_EQ(sink_.pieces.size(), 1u);
  }
}

TEST_F(ProtocolTest, RuleWithoutCommentNeverPassesACommentMask) {
  RuleList uncommented;
  uncommented.AppendRule(false, false, {}, "", 0, 0, 0, 0, {}, {});
  sink_ = SinkConnection();
  std::string line = "COMMENTS COMMENT *";
  // An empty selection is no error: the connection goes on.
  EXPECT_TRUE(HandleCommand(sink_, line, LedgerOf(uncommented), interfaces_));
  EXPECT_EQ(AfterEcho("COMMENTS"), std::string(1, '\0'));
}

TEST_F(ProtocolTest, EmptyRuleListGivesTheEchoLineAndTheEndByte) {
  RuleList empty;
  std::string line = "RULES";
  sink_ = SinkConnection();
  EXPECT_TRUE(HandleCommand(sink_, line, LedgerOf(empty), interfaces_));
  EXPECT_EQ(AfterEcho("RULES"), std::string(1, '\0'));
  EXPECT_EQ(sink_.events, "SSW");
}

TEST_F(ProtocolTest, StateReportsMemoryUsersAndUndecodedFramesWithoutEchoLine) {
  // This test needs a ledger it can change, and LedgerOf returns a const one.
  Ledger ledger(RuleSet::Compile(rules_), 2);
  ledger.Interface(1).CountUndecoded(DropReason::kNotIp);
  ledger.Interface(1).CountUndecoded(DropReason::kNotIp);
  ledger.Interface(1).CountUndecoded(DropReason::kTooShort);
  UsersConnected = 3;
  std::string line = "STATE";
  EXPECT_TRUE(HandleCommand(sink_, line, ledger, interfaces_));
  // Set back before the ASSERT below, which leaves the test at once when it fails and would carry
  // the 3 into later tests.
  UsersConnected = 0;
  ASSERT_EQ(sink_.pieces.size(), 2u);
  EXPECT_TRUE(FitsPattern(
      sink_.pieces[0],
      "Memory used: * bytes\r\nMemory available: * bytes\r\nUsers connected: 3\r\n"
      "Frames not decoded on lan0: link_type 0, not_ip 0, too_short 0, truncated_ipv6 0\r\n"
      "Frames not decoded on eth1: link_type 0, not_ip 2, too_short 1, truncated_ipv6 0\r\n"))
      << sink_.pieces[0];
  EXPECT_EQ(sink_.pieces[1], std::string(1, '\0'));
}

TEST_F(ProtocolTest, StopFlagEndsTheConnectionAfterACompleteReply) {
  StopFlag = true;
  // The flag is up before the command arrives, yet the reply is whole; the flag shows just in the
  // return value.
  EXPECT_FALSE(Answer("STAT NUMBER 0"));
  EXPECT_EQ(AfterEcho("STAT"), "rule 0 Bytes 512\r\n" + std::string(1, '\0'));
  EXPECT_FALSE(Answer("STATE"));
  EXPECT_EQ(sink_.All().back(), '\0');
}

TEST_F(ProtocolTest, RuleLongerThanOnePieceIsSentWholeInPiecesOfAtMost1024Bytes) {
  RuleList rules;
  InterfaceTable many;
  InterfaceRefs refs;
  for (std::uint8_t i = 0; i < 15; ++i) {
    many.entries.push_back(InterfaceEntry{"if" + std::to_string(i)});
    refs.push_back(i);
  }
  PortList ports = Ports({{1, 65535}}, kPortTcp);
  // An entry " UDP(10000-10001)" takes 17 characters, so 60 of them in both port lists make 2040;
  // with the 255-character comment the text passes two pieces.
  for (int i = 0; i < 60; ++i) ports = Joined(ports, Ports({{10000, 10001}}, kPortUdp));
  rules.AppendRule(true, true, refs, std::string(255, 'c'), 0, 0, 0, 0, ports, ports);
  std::string line = "RULES";
  sink_ = SinkConnection();
  EXPECT_TRUE(HandleCommand(sink_, line, LedgerOf(rules), many));

  const std::string body = AfterEcho("RULES");
  ASSERT_GT(body.size(), 2 * kReplyPieceSize);
  EXPECT_EQ(
      body.rfind("rule 0 calc\r\n  Comment " + std::string(255, 'c') + "\r\n  interface if0", 0),
      0u);
  // The 13 bytes are two CR LF pairs, the 8 letters and space of "end rule", and the 0 byte.
  EXPECT_EQ(body.substr(body.size() - 13), "\r\nend rule\r\n" + std::string(1, '\0'));
  std::string waits_after_pieces = "S";
  // Skips the echo line at the front and the end byte at the back. Of the pieces between them, the
  // last may be short; those before it must be full.
  for (std::size_t i = 1; i + 1 < sink_.pieces.size(); ++i) {
    EXPECT_LE(sink_.pieces[i].size(), kReplyPieceSize);
    if (i + 2 < sink_.pieces.size()) {
      EXPECT_EQ(sink_.pieces[i].size(), kReplyPieceSize);
    }
    waits_after_pieces += "SW";
  }
  EXPECT_EQ(sink_.events, waits_after_pieces + "SW");
}

}  // namespace
}  // namespace ferlux
