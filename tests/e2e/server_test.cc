// The monitoring server of the real executable over loopback: connection
// set-up and limits, line framing, and the replies of every command for a
// small rules list whose counters a replayed savefile fills.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/packets.h"
#include "tests/harness/text_pattern.h"

namespace ferlux::testing {
namespace {

using namespace std::chrono_literals;

// After a connect the service sends this line, then either the single zero byte of kReady or the
// text of kRefusal, so a test tells the two apart by what follows the first 8 bytes.
const std::string kGreeting = "Ferlux\r\n";
// Built with a count, because a string made from the literal "\0" would stop at the zero and be
// empty.
const std::string kReady(1, '\0');
const std::string kEnd(1, '\0');
// The length is given so that the closing zero byte is kept: 15 characters of text and the zero
// make 16.
const std::string kRefusal("Too many users.\0", 16);

// Rules 0 to 2 as the tests read them, then rules 3 to 12 without comments.
const std::string kRules =
    "RULE CALC\n"
    "  COMMENT Mail\n"
    "  INTERFACE lo\n"
    "  CALCHDR Y\n"
    "  SRCADDR 10.0.0.0\n"
    "  SRCMASK 255.0.0.0\n"
    "  TCP 25\n"
    "END\n"
    "RULE DENY\n"
    "  SRCADDR 0.0.0.0\n"
    "  SRCMASK 0.0.0.0\n"
    "END\n"
    "RULE CALC\n"
    "  COMMENT Web mail server\n"
    "  UDP *:53\n"
    "END\n";

// Three TCP packets from port 25 of 10.0.0.1: rule 0 counts their frames
// (154 bytes each), the deny rule 1 their IP length (140) and stops them.
constexpr int kPackets = 3;
// 3 * 154 = 462, and 3 * 140 = 420 for rule 1. Both are written out as text, so a change to
// kPackets or to the payload in SetUp has to be carried over here.
const std::string kRule0Bytes = "462";
const std::string kRule1Bytes = "420";

const std::string kDate = "##/##/#### ##:##:##";

// The reply of name after its echo line, which must be its first line.
std::string AfterEcho(const std::string& reply, const std::string& name) {
  // Without a line end the echo is taken as empty: the pattern check then fails and the whole
  // reply is returned.
  const std::size_t end = reply.find("\r\n");
  const std::string echo = reply.substr(0, end == std::string::npos ? 0 : end + 2);
  EXPECT_TRUE(
      FitsPattern(echo, "Command: " + name + " Tick: * Period: " + kDate + " - " + kDate + "\r\n"))
      << reply;
  // The closing zero byte stays in the result, which is why the expected texts end in kEnd.
  return reply.substr(echo.size());
}

// SetUp only writes the savefile and the rules; each test starts the service itself, so that it
// can first replace the rules or add configuration lines. A test that never calls Start leaves
// service_ null, and TearDown then has nothing to stop.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<PcapRecord> records;
    for (int i = 0; i < kPackets; ++i) {
      Ipv4Spec shape;
      shape.src = "10.0.0.1";
      shape.src_port = 25;
      // The ids 100 to 102 are the only difference between the three packets.
      shape.id = static_cast<std::uint16_t>(100 + i);
      shape.payload = 100;
      records.push_back({EthernetFrame(Ipv4Packet(shape))});
    }
    WritePcap(dir_.File("mail.pcap"), kLinkEthernet, records);
    std::string rules = kRules;
    // Brings the list to 13 rules, numbered 0 to 12, so that the tests also meet two-digit
    // numbers. The expected STAT replies and the count of 13 further down rest on this.
    for (int i = 3; i < 13; ++i) rules += "RULE CALC\nEND\n";
    dir_.Write("rules.lst", rules);
  }

  // Starts the service with port_ and extra configuration lines; it must
  // reach "Ready.".
  void Start(const std::string& extra = "") {
    const std::string config =
        dir_.Write("ferlux.cfg", "INTERFACE lo\nRULES " + dir_.File("rules.lst") + "\nSTATFILE " +
                                     dir_.File("ferlux.stat") + "\nPORT " + std::to_string(port_) +
                                     "\n" + extra);
    // The environment variable names the savefile to be replayed for interface lo, so the counters
    // fill without any real traffic.
    service_ = std::make_unique<FerluxProcess>(
        std::vector<std::string>{config},
        std::vector<std::string>{"IPSPY_FILE_lo=" + dir_.File("mail.pcap")});
    ASSERT_TRUE(service_->WaitForOutput("Ready.\r\n")) << service_->Out() << service_->Err();
    EXPECT_NE(service_->Out().find("Server port: " + std::to_string(port_) + "\r\n"),
              std::string::npos);
  }

  void TearDown() override {
    // A test may already have stopped the service, so the command is sent only while it runs. The
    // error output is checked in both cases and must be empty.
    if (service_ && service_->Running()) {
      SendCommand("STOP");
      EXPECT_EQ(service_->Wait(), 0);
    }
    if (service_) {
      EXPECT_EQ(service_->Err(), "");
    }
  }

  // A client past the greeting and the ready mark.
  std::unique_ptr<Client> Connect() {
    auto client = std::make_unique<Client>(port_);
    EXPECT_TRUE(client->connected());
    // Reads exactly 9 bytes, greeting and ready mark, so that the next read starts with the first
    // reply. Once the mark is here, the service has accepted this client.
    EXPECT_EQ(client->ReadBytes(kGreeting.size() + 1), kGreeting + kReady);
    return client;
  }

  // The reply to one command line.
  std::string Ask(Client& client, const std::string& line) {
    // The line is passed without its CR LF. Reading up to the zero byte leaves the stream at the
    // start of the next reply. Commands that end the connection are sent with Send and checked
    // with RestUntilClosed instead.
    client.Send(line + "\r\n");
    return client.ReadUntilZero();
  }

  // Waits until the replay has been counted.
  void WaitForCounters(Client& client) {
    // The counters rise while the replay runs, so STAT is repeated until rule 0 shows its final
    // 462. Tests that compare byte counts exactly need this first.
    ASSERT_TRUE(WaitUntil([&] {
      return AfterEcho(Ask(client, "STAT NUMBER 0"), "STAT") ==
             "rule 0 Bytes " + kRule0Bytes + "\r\n" + kEnd;
    }));
  }

  // Everything until the service closes the connection, which it must.
  static std::string RestUntilClosed(Client& client) {
    // The size asked for, 1 MiB, is far more than the callers expect, so it is the close or the
    // time limit that ends the read.
    const std::string rest = client.ReadBytes(1 << 20, 5s);
    EXPECT_TRUE(client.WaitClosed(1s));
    return rest;
  }

  // Members are destroyed in reverse order, so the process object goes before the directory that
  // holds its files. The framework builds a new fixture for each test, which gives each one its
  // own directory and port.
  TempDir dir_;
  std::uint16_t port_ = FreePort();
  std::unique_ptr<FerluxProcess> service_;
};

// Must stay below kRule0Bytes: constants of one source file that are built at run time are
// initialised from top to bottom. The rule's plain "TCP 25" comes back as a source port, with the
// destination list empty.
const std::string kRule0Full =
    "rule 0 calc\r\n  Comment Mail\r\n  interface lo\r\n  CalcHdr Y\r\n"
    "  SrcAddr 10.0.0.0\r\n  SrcMask 255.0.0.0\r\n  DstAddr 0.0.0.0\r\n  DstMask 0.0.0.0\r\n"
    "  SrcPorts: TCP(25)\r\n  DstPorts:\r\n  Bytes " +
    kRule0Bytes + "\r\nend rule\r\n";
// A rule without a comment shows an empty line in its place, and the interface and CalcHdr lines
// are absent because the rule sets neither.
const std::string kRule1Full =
    "rule 1 deny\r\n\r\n  SrcAddr 0.0.0.0\r\n  SrcMask 0.0.0.0\r\n  DstAddr 0.0.0.0\r\n"
    "  DstMask 0.0.0.0\r\n  SrcPorts:\r\n  DstPorts:\r\n  Bytes " +
    kRule1Bytes + "\r\nend rule\r\n";
// "UDP *:53" is listed as two sides: the star becomes source ports 0-65535 and 53 the destination
// port.
const std::string kRule2Full =
    "rule 2 calc\r\n  Comment Web mail server\r\n  SrcAddr 0.0.0.0\r\n  SrcMask 0.0.0.0\r\n"
    "  DstAddr 0.0.0.0\r\n  DstMask 0.0.0.0\r\n  SrcPorts: UDP(0-65535)\r\n"
    "  DstPorts: UDP(53)\r\n  Bytes 0\r\nend rule\r\n";

TEST_F(ServerTest, GreetsWithTheReadyMarkAndAnswersRulesCommentsAndStatExactly) {
  Start();
  auto client = Connect();
  // The texts below contain final byte counts, so the replay has to be over first.
  WaitForCounters(*client);
  EXPECT_EQ(AfterEcho(Ask(*client, "RULES NUMBER 0-2"), "RULES"),
            kRule0Full + kRule1Full + kRule2Full + kEnd);
  EXPECT_EQ(AfterEcho(Ask(*client, "comments number 0-2"), "COMMENTS"),
            "rule 0 calc\r\n  Comment Mail\r\n  Bytes " + kRule0Bytes + "\r\nend rule\r\n" +
                "rule 1 deny\r\n\r\n  Bytes " + kRule1Bytes + "\r\nend rule\r\n" +
                "rule 2 calc\r\n  Comment Web mail server\r\n  Bytes 0\r\nend rule\r\n" + kEnd);
  std::string stat = "rule 0 Bytes " + kRule0Bytes + "\r\nrule 1 Bytes " + kRule1Bytes + "\r\n";
  // Rules 2 to 12 stay at 0 because the deny rule 1 stops the packets before they get that far.
  for (int i = 2; i < 13; ++i) stat += "rule " + std::to_string(i) + " Bytes 0\r\n";
  EXPECT_EQ(AfterEcho(Ask(*client, "STAT"), "STAT"), stat + kEnd);
}

TEST_F(ServerTest, AbbreviationsTheEmptyLineAndUnknownCommands) {
  Start();
  auto client = Connect();
  const std::string all_rules = AfterEcho(Ask(*client, "RULES"), "RULES");
  EXPECT_EQ(all_rules.substr(0, 13), "rule 0 calc\r\n");
  EXPECT_EQ(AfterEcho(Ask(*client, "r"), "RULES"), all_rules);
  EXPECT_EQ(AfterEcho(Ask(*client, "RU"), "RULES"), all_rules);
  // An empty line is answered like RULES without parameters.
  EXPECT_EQ(AfterEcho(Ask(*client, ""), "RULES"), all_rules);
  EXPECT_EQ(AfterEcho(Ask(*client, "c NUMBER 2"), "COMMENTS"),
            "rule 2 calc\r\n  Comment Web mail server\r\n  Bytes 0\r\nend rule\r\n" + kEnd);
  // "S" begins both STAT and STATE; STAT is the one chosen.
  EXPECT_EQ(AfterEcho(Ask(*client, "S NUMBER 2"), "STAT"), "rule 2 Bytes 0\r\n" + kEnd);
  // The STATE reply has no echo line, so it is compared from its first byte and not passed through
  // AfterEcho.
  EXPECT_EQ(Ask(*client, "STATE").substr(0, 13), "Memory used: ");
  // A name may be cut short but not lengthened: this one is unknown and closes the connection
  // without a single byte in reply.
  client->Send("RULESX\r\n");
  EXPECT_EQ(RestUntilClosed(*client), "");
}

TEST_F(ServerTest, NumberListsSelectInListOrderAndMalformedOnesCloseAfterTheEchoLine) {
  Start();
  auto client = Connect();
  const auto rules_of = [&](const std::string& line) {
    std::vector<std::string> numbers;
    const std::string body = AfterEcho(Ask(*client, line), "STAT");
    for (const std::string& text : SplitCrLf(body)) {
      if (text.rfind("rule ", 0) == 0) {
        // Cuts the number out of a line such as "rule 12 Bytes 0": it starts at 5, " B" is found
        // at 7, and 7 - 5 gives the two characters "12".
        numbers.push_back(text.substr(5, text.find(" B") - 5));
      }
    }
    return numbers;
  };
  using Numbers = std::vector<std::string>;
  EXPECT_EQ(rules_of("STAT NUMBER 0-2,5"), Numbers({"0", "1", "2", "5"}));
  // The reply follows the order of the rules list, not the order in which the numbers were asked
  // for.
  EXPECT_EQ(rules_of("STAT NUMBER 5,1"), Numbers({"1", "5"}));
  EXPECT_EQ(rules_of("STAT NUMBER 0,1,2,3,4,5,6,7,8,9,10,11"),
            Numbers({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
  // Spaces are accepted around numbers, hyphens and commas, but they do not replace a comma: "1 2"
  // is among the refused lists below.
  EXPECT_EQ(rules_of("STAT NUMBER  0 - 3 , 8, 10-12"),
            Numbers({"0", "1", "2", "3", "8", "10", "11", "12"}));
  // NUMBER without a list selects all 13 rules.
  EXPECT_EQ(rules_of("STAT NUMBER").size(), 13u);

  for (const std::string parameter :
       {"NUMBER X", "NUMBER 1,,2", "NUMBER 1 2", "FOO 1", "COMM *", "NUMBER 1-"}) {
    SCOPED_TRACE(parameter);
    // Each malformed parameter closes its connection, so each needs a fresh one.
    auto refused = Connect();
    refused->Send("STAT " + parameter + "\r\n");
    const std::string rest = RestUntilClosed(*refused);
    // The echo line still arrives, but nothing follows it, not even the closing zero byte.
    EXPECT_EQ(AfterEcho(rest, "STAT"), "");
  }
}

TEST_F(ServerTest, CommentMasksIgnoreCaseAndSkipRulesWithoutComment) {
  Start();
  auto client = Connect();
  const auto comments = [&](const std::string& mask) {
    return AfterEcho(Ask(*client, "COMMENTS COMMENT " + mask), "COMMENTS");
  };
  const std::string rule2 = "rule 2 calc\r\n  Comment Web mail server\r\n  Bytes 0\r\nend rule\r\n";
  // Rule 0 is not expected although case is ignored: for its comment "Mail" both stars would have
  // to stand for nothing.
  EXPECT_EQ(comments("*mail*"), rule2 + kEnd);
  EXPECT_EQ(comments("web MAIL server"), rule2 + kEnd);
  // Only the first line is compared. This test does not wait for the replay, so the byte count of
  // rule 0 may still be changing.
  EXPECT_EQ(comments("M?IL").substr(0, 13), "rule 0 calc\r\n");
  const std::string any = comments("*");
  EXPECT_NE(any.find("rule 0 calc"), std::string::npos);
  EXPECT_NE(any.find("rule 2 calc"), std::string::npos);
  // The space after the 1 keeps rules 10 to 12 from matching the search.
  EXPECT_EQ(any.find("rule 1 "), std::string::npos);
  // When no comment fits, the body is the zero byte alone.
  EXPECT_EQ(comments("nothing"), kEnd);
  // COMMENT without a mask filters nothing, so even rule 12, which has no comment, is listed.
  EXPECT_EQ(AfterEcho(Ask(*client, "COMMENTS COMMENT"), "COMMENTS").find("rule 12 calc") !=
                std::string::npos,
            true);
}

TEST_F(ServerTest, StateCountsTheConnectionsAndQuitEndsOneWithoutAByte) {
  Start();
  auto asking = Connect();
  // Returns the user count as text. The words after STATE are there to show that they are ignored,
  // and the asking connection counts itself.
  const auto users = [&] {
    const std::string reply = Ask(*asking, "STATE whatever follows");
    EXPECT_TRUE(
        FitsPattern(reply,
                    "Memory used: * bytes\r\nMemory available: * bytes\r\n"
                    "Users connected: *\r\nFrames not decoded on lo: link_type 0, not_ip *, "
                    "too_short *, truncated_ipv6 0\r\n" +
                        std::string(1, '\0')))
        << reply;
    const std::size_t count = reply.find("Users connected: ");
    // Returning an empty string makes the comparison fail, where substr with a position past the
    // end would throw.
    if (count == std::string::npos) return std::string();
    return reply.substr(count + 17, reply.find("\r\n", count) - count - 17);
  };
  EXPECT_EQ(users(), "1");
  auto other = Connect();
  EXPECT_EQ(users(), "2");
  other->Send("QUIT\r\n");
  EXPECT_EQ(RestUntilClosed(*other), "");
  // The count may fall a little after the client sees the close, so it is polled.
  EXPECT_TRUE(WaitUntil([&] { return users() == "1"; }));
  asking->Send("q now\r\n");
  EXPECT_EQ(RestUntilClosed(*asking), "");
}

TEST_F(ServerTest, LinesSplitOverSendsAndSeveralInOneSend) {
  Start();
  auto client = Connect();
  // The last piece ends between CR and LF, so the service has to recognise a line end that arrives
  // in two receives.
  for (const std::string piece : {"ST", "AT NUM", "BER 2\r"}) {
    client->Send(piece);
    std::this_thread::sleep_for(50ms);  // separate receives
  }
  client->Send("\n");
  EXPECT_EQ(AfterEcho(client->ReadUntilZero(), "STAT"), "rule 2 Bytes 0\r\n" + kEnd);

  // Two whole lines and the start of a third. The replies must come in order, and "STA" must be
  // kept until "TE" completes it to STATE; if it were lost, "TE" would be an unknown command and
  // close the connection.
  client->Send("RULES NUMBER 1\r\nSTAT NUMBER 2\r\nSTA");
  EXPECT_EQ(AfterEcho(client->ReadUntilZero(), "RULES").substr(0, 13), "rule 1 deny\r\n");
  EXPECT_EQ(AfterEcho(client->ReadUntilZero(), "STAT"), "rule 2 Bytes 0\r\n" + kEnd);
  client->Send("TE\r\n");
  EXPECT_EQ(client->ReadUntilZero().substr(0, 13), "Memory used: ");
}

TEST_F(ServerTest, LineOf253CharactersIsAnsweredAndOf254EndsTheConnection) {
  Start();
  // "STATE " has 6 characters, so 247 more make 253. With CR LF that is 255 bytes, and one more
  // character makes 256.
  const std::string line253 = "STATE " + std::string(247, 'x');
  ASSERT_EQ(line253.size(), 253u);
  auto client = Connect();
  EXPECT_EQ(Ask(*client, line253).substr(0, 13), "Memory used: ");
  // The same line again in 26 sends, 25 of ten characters and one of three, to show that the
  // length is judged over the whole line and not per receive.
  for (std::size_t i = 0; i < line253.size(); i += 10) {
    client->Send(line253.substr(i, 10));
    std::this_thread::sleep_for(2ms);
  }
  client->Send("\r\n");
  EXPECT_EQ(client->ReadUntilZero().substr(0, 13), "Memory used: ");

  client->Send(line253 + "x\r\n");
  EXPECT_EQ(RestUntilClosed(*client), "");
  auto unended = Connect();
  // 256 bytes without any line end must also close the connection, without waiting for the line to
  // be completed.
  unended->Send(std::string(256, 'S'));
  EXPECT_EQ(RestUntilClosed(*unended), "");
}

TEST_F(ServerTest, LineEndedByLfAloneIsNoLine) {
  Start();
  auto client = Connect();
  client->Send("STATE\n");
  client->Send("\r\n");  // completes the one line "STATE\n": no such command
  // Had the LF alone ended the line, a STATE reply would have been read here.
  EXPECT_EQ(RestUntilClosed(*client), "");
}

TEST_F(ServerTest, ClientOverTheLimitIsRefusedAndAPlaceFreedIsTakenAgain) {
  Start("MAXCLIENTS 1\n");
  auto first = Connect();
  Client second(port_);
  // A refused client gets the greeting too, then the message with its zero byte, then the close.
  EXPECT_EQ(RestUntilClosed(second), kGreeting + kRefusal);
  // The refusal must not disturb the client that holds the place.
  EXPECT_EQ(Ask(*first, "STAT NUMBER 1").back(), '\0');
  first->Send("QUIT\r\n");
  EXPECT_EQ(RestUntilClosed(*first), "");
  // The quitting session ends on its own thread: retry until it has.
  EXPECT_TRUE(WaitUntil([&] {
    Client next(port_);
    return next.ReadBytes(kGreeting.size() + 1) == kGreeting + kReady;
  }));
}

// Three connections that arrive together at a limit of two: each session
// decides by the count its own arrival made, so the first two are served
// whatever the later one does; repeated, because the fault was a race.
TEST_F(ServerTest, SimultaneousClientsAtTheLimitServeTheFirstTwo) {
  Start("MAXCLIENTS 2\n");
  for (int trial = 0; trial < 30; ++trial) {
    std::vector<std::unique_ptr<Client>> clients;
    // All three connect before anything is read, so their arrivals lie close together while their
    // order stays known.
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(port_));
    EXPECT_EQ(clients[0]->ReadBytes(kGreeting.size() + 1), kGreeting + kReady) << trial;
    EXPECT_EQ(clients[1]->ReadBytes(kGreeting.size() + 1), kGreeting + kReady) << trial;
    EXPECT_EQ(RestUntilClosed(*clients[2]), kGreeting + kRefusal) << trial;
    for (int i = 0; i < 2; ++i) {
      clients[i]->Send("QUIT\r\n");
      EXPECT_EQ(RestUntilClosed(*clients[i]), "");
    }
    // The next trial begins once every session of this one has ended.
    ASSERT_TRUE(WaitUntil([&] {
      Client probe(port_);
      if (probe.ReadBytes(kGreeting.size() + 1) != kGreeting + kReady) return false;
      // With a limit of two, the probe can be let in while one old session is still ending. Only a
      // count of 1, the probe itself, shows that both places are free again.
      const bool alone = Ask(probe, "STATE").find("Users connected: 1\r\n") != std::string::npos;
      probe.Send("QUIT\r\n");
      probe.WaitClosed();
      return alone;
    }));
    // The probe's own session ends right after its close.
    std::this_thread::sleep_for(100ms);
  }
}

// A connection to 127.0.0.1:port whose receive buffer is a few kilobytes, so
// that a reply it never reads fills it at once; -1 on failure.
int SmallWindowConnection(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int size = 4096;
  // Set before connect, because TCP settles the window scaling during the handshake.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServerTest, ClientIdleFreesThePlacesOfASilentClientAndOfOneThatNeverReads) {
  // A RULES reply of about a megabyte, far more than the sockets hold.
  std::string rules;
  // The comments alone come to 4000 * 240 = 960000 bytes.
  for (int i = 0; i < 4000; ++i)
    rules += "RULE CALC\n  COMMENT " + std::string(240, 'c') + "\nEND\n";
  // Replaces the list that SetUp wrote, so it has to come before Start.
  dir_.Write("rules.lst", rules);
  Start("MAXCLIENTS 2\nCLIENTIDLE 2\n");
  auto silent = Connect();
  const int non_reading = SmallWindowConnection(port_);
  ASSERT_GE(non_reading, 0);
  const std::string command = "RULES\r\n";
  // The reply to this is never read, so the service cannot finish sending it while the connection
  // stays open.
  ASSERT_EQ(send(non_reading, command.data(), command.size(), 0),
            static_cast<ssize_t>(command.size()));
  // Both places are taken now: a third client is refused.
  ASSERT_TRUE(WaitUntil([&] {
    Client probe(port_);
    // Greeting plus ready mark and greeting plus the first letter of the refusal are both 9 bytes
    // long, so the ninth byte alone decides.
    return probe.ReadBytes(kGreeting.size() + 1) == kGreeting + kRefusal.substr(0, 1);
  }));

  const auto start = std::chrono::steady_clock::now();
  // Either of the two places is enough for the third client to get in. CLIENTIDLE is 2, and the
  // wait may take up to 4 s; the time measured is printed but not checked.
  EXPECT_TRUE(WaitUntil(
      [&] {
        Client third(port_);
        return third.ReadBytes(kGreeting.size() + 1) == kGreeting + kReady;
      },
      4s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("[ measured ] a place came back after %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_TRUE(silent->WaitClosed(1s)) << "the silent client was let go";
  close(non_reading);
}

TEST_F(ServerTest, NoClientAtAllWithMaxClientsZero) {
  // Zero means that no client is admitted, not that there is no limit.
  Start("MAXCLIENTS 0\n");
  for (int i = 0; i < 3; ++i) {
    Client client(port_);
    EXPECT_EQ(RestUntilClosed(client), kGreeting + kRefusal);
  }
}

TEST_F(ServerTest, StopEndsTheConnectionsAndClosesThePort) {
  Start();
  auto first = Connect();
  auto second = Connect();
  ASSERT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_TRUE(second->WaitClosed());
  // Waiting here makes sure that the process has ended before the port is tried again, so a
  // connection that succeeded would mean the port was still open.
  EXPECT_EQ(service_->Wait(), 0);
  Client late(port_, std::chrono::milliseconds(0));
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, PortAlreadyTakenEndsTheStart) {
  // The test itself listens on port_ before the service starts, so the service's own bind must
  // fail.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  const std::string config =
      dir_.Write("ferlux.cfg", "INTERFACE lo\nRULES " + dir_.File("rules.lst") + "\nPORT " +
                                   std::to_string(port_) + "\n");
  // Start would insist on "Ready.", so the program is run to its end here and its exit code and
  // output are checked afterwards.
  const RunResult result = RunFerlux({config}, {"IPSPY_FILE_lo=" + dir_.File("mail.pcap")});
  close(holder);
  EXPECT_EQ(result.exit_code, 69);
  // The port line is printed even though the bind then fails, so its presence alone does not mean
  // that the server is up.
  EXPECT_NE(result.out.find("Server port: " + std::to_string(port_) + "\r\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Ready."), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "bind() on port " + std::to_string(port_) + ": Address already in use\r\n");
}

TEST_F(ServerTest, PortZeroRunsWithoutServer) {
  port_ = 0;
  const std::string config =
      dir_.Write("ferlux.cfg", "INTERFACE lo\nRULES " + dir_.File("rules.lst") + "\nPORT 0\n");
  // A local process instead of Start, which requires a "Server port" line in the output. TearDown
  // does not know about it, so the test stops it itself.
  FerluxProcess service({config}, {"IPSPY_FILE_lo=" + dir_.File("mail.pcap")});
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  EXPECT_EQ(service.Out().find("Server port"), std::string::npos);
  SendCommand("STOP");
  EXPECT_EQ(service.Wait(), 0);
}

}  // namespace
}  // namespace ferlux::testing
