// Capture through the real executable, fed by savefiles that stand in for
// interfaces: the debug lines, the counts, and the messages of interfaces
// that cannot be opened or read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/capture_rules.h"
#include "tests/harness/harness.h"
#include "tests/harness/packets.h"
#include "tests/harness/text_pattern.h"

namespace ferlux::testing {
namespace {

// Counts name service traffic, and echo requests with their link header.
std::vector<std::string> DebugLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : SplitCrLf(out)) {
    if (line.find(" -> ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// What the service printed from the end of start-up ("Ready." left out:
// capture starts before it, so frames of a replay may come first) to "Stop.".
std::vector<std::string> LinesWhileRunning(const std::string& out) {
  const std::vector<std::string> lines = SplitCrLf(out);
  const auto rules_read = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("Read list-file: ", 0) == 0;
  });
  const auto stop = std::find(lines.begin(), lines.end(), "Stop.");
  if (rules_read == lines.end() || stop == lines.end() || stop < rules_read) {
    return {"<no Read list-file/Stop.>"};
  }
  std::vector<std::string> running;
  std::copy_if(rules_read + 1, stop, std::back_inserter(running),
               [](const std::string& line) { return line != "Ready." && !IsDatedLine(line); });
  return running;
}

std::vector<std::uint64_t> CountersOf(const std::string& text) {
  std::vector<std::uint64_t> counters;
  for (const std::string& line : SplitCrLf(text)) {
    if (line.rfind("  Bytes ", 0) == 0) counters.push_back(std::stoull(line.substr(8)));
  }
  return counters;
}

class CaptureReplayTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.Write("rules.lst", CaptureRules(true)); }

  std::string Config(const std::vector<std::string>& interfaces) {
    std::string text = "RULES " + dir_.File("rules.lst") + "\nSTATFILE " +
                       dir_.File("ferlux.stat") + "\nSAVESTATFREQ 0\n";
    for (const std::string& name : interfaces) text += "INTERFACE " + name + "\n";
    return dir_.Write("ferlux.cfg", text);
  }

  TempDir dir_;
};

TEST_F(CaptureReplayTest, DebugLinesShowEveryDecodedPacketAndTheCountsHoldThem) {
  const Bytes query = NameQuery(1);
  const Bytes unmatched = Ipv4Packet({.src = "192.168.1.10",
                                      .dst = "198.51.100.7",
                                      .protocol = 6,
                                      .src_port = 50000,
                                      .dst_port = 443,
                                      .id = 0x1234});
  const Bytes echo = Ipv4Packet({.src = "192.168.1.20",
                                 .dst = "203.0.113.53",
                                 .protocol = 1,
                                 .src_port = 0,
                                 .dst_port = 8,
                                 .id = 0x0302,
                                 .payload = 56});
  const Bytes unreachable = Ipv4Packet(
      {.src = "10.1.1.1", .dst = "10.1.1.5", .protocol = 1, .src_port = 3, .dst_port = 3, .id = 7});
  Bytes runt = EthernetFrame(query);
  runt.resize(14 + 23);  // one byte short of the ports
  WritePcap(dir_.File("lan0.pcap"), kLinkEthernet,
            {{EthernetFrame(query)},
             {EthernetFrame(Bytes(28, 0), 0x0806)},  // ARP
             {EthernetFrame(unmatched)},
             {EthernetFrame(query)},  // the same packet again, on the same link
             {runt},
             {EthernetFrame(echo)},
             {EthernetFrame(unreachable)},
             {EthernetFrame(Bytes(40, 0x60), 0x86DD)}});  // IPv6
  const RunResult result =
      RunFerlux({"-D", Config({"lan0"})},
                {"IPSPY_FILE_lan0=" + dir_.File("lan0.pcap"), "IPSPY_FILE_END=stop"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(LinesWhileRunning(result.out),
            (std::vector<std::string>{
                "lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 calc",
                "lan0: 192.168.1.10:50000 -> 198.51.100.7:443 len: 40/54 id: 13330 not calc",
                "lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 calc",
                "lan0: 192.168.1.20:0 -> 203.0.113.53:8 len: 84/98 id: 515 calc",
                "lan0: 10.1.1.1:3 -> 10.1.1.5:3 len: 28/42 id: 1792 not calc",
            }))
      << result.out;
  // The name query twice (its IP length): a packet sent again on one link is
  // not the copy of a forwarded one. The echo request with its header.
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), (std::vector<std::uint64_t>{122, 98}));
  EXPECT_EQ(result.err, "");
}

TEST_F(CaptureReplayTest, RawIpFramesAreCountedWithTheirOwnLength) {
  WritePcap(dir_.File("tun0.pcap"), kLinkRaw, {{NameQuery(1)}, {Bytes(30, 0x60)}});
  const RunResult result =
      RunFerlux({"-D", Config({"tun0"})},
                {"IPSPY_FILE_tun0=" + dir_.File("tun0.pcap"), "IPSPY_FILE_END=stop"});
  EXPECT_EQ(LinesWhileRunning(result.out),
            std::vector<std::string>{"tun0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/61 id: 256 calc"})
      << result.out;
}

TEST_F(CaptureReplayTest, PacketSeenOnTwoInterfacesIsCountedOnceAndSkippedOnTheOther) {
  WritePcap(dir_.File("lan0.pcap"), kLinkEthernet, {{EthernetFrame(NameQuery(1))}});
  WritePcap(dir_.File("wan0.pcap"), kLinkRaw, {{NameQuery(1)}});
  const RunResult result =
      RunFerlux({"-D", Config({"lan0", "wan0"})},
                {"IPSPY_FILE_lan0=" + dir_.File("lan0.pcap"),
                 "IPSPY_FILE_wan0=" + dir_.File("wan0.pcap"), "IPSPY_FILE_END=stop"});
  // Both carry the same capture time: the interface configured first is
  // taken first, whatever the threads' timing.
  const std::vector<std::string> lan_first = {
      "lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 calc",
      "wan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/61 id: 256 skip"};
  EXPECT_EQ(DebugLines(result.out), lan_first) << result.out;
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), (std::vector<std::uint64_t>{61, 0}));
}

TEST_F(CaptureReplayTest, ReplaysAreMergedByCaptureTimeAndTheFirstSightingCounts) {
  // wan0 saw the packet 3 ms before lan0 (the router forwarded it from wan0
  // onto lan0), then lan0 sends a reply of its own.
  constexpr std::int64_t kStart = 1700000000000000;
  const Bytes reply = Ipv4Packet({.src = "10.1.1.1", .dst = "10.1.1.5", .id = 9});
  WritePcap(
      dir_.File("lan0.pcap"), kLinkEthernet,
      {{EthernetFrame(NameQuery(1)), 0, kStart + 3000}, {EthernetFrame(reply), 0, kStart + 4000}});
  WritePcap(dir_.File("wan0.pcap"), kLinkRaw,
            {{NameQuery(1), 0, kStart}, {reply, 0, kStart + 4500}});
  for (int run = 0; run < 2; ++run) {
    const RunResult result =
        RunFerlux({"-D", Config({"lan0", "wan0"})},
                  {"IPSPY_FILE_lan0=" + dir_.File("lan0.pcap"),
                   "IPSPY_FILE_wan0=" + dir_.File("wan0.pcap"), "IPSPY_FILE_END=stop"});
    EXPECT_EQ(
        DebugLines(result.out),
        (std::vector<std::string>{"wan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/61 id: 256 calc",
                                  "lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 skip",
                                  "lan0: 10.1.1.1:1024 -> 10.1.1.5:80 len: 40/54 id: 2304 not calc",
                                  "wan0: 10.1.1.1:1024 -> 10.1.1.5:80 len: 40/40 id: 2304 skip"}))
        << result.out;
  }
}

TEST_F(CaptureReplayTest, EachThreadCountsAsTheInterfaceOfItsConfigurationLine) {
  // wan0 is configured first: position 0, whatever the names say.
  dir_.Write("rules.lst",
             "RULE CALC\n  COMMENT lan0 only\n  INTERFACE lan0\n  SRCADDR 0.0.0.0\n"
             "  SRCMASK 0.0.0.0\n  DSTADDR 0.0.0.0\n  DSTMASK 0.0.0.0\nEND\n"
             "RULE CALC\n  COMMENT wan0 only\n  INTERFACE wan0\nEND\n");
  WritePcap(dir_.File("lan0.pcap"), kLinkEthernet, {{EthernetFrame(NameQuery(1))}});
  WritePcap(dir_.File("wan0.pcap"), kLinkEthernet,
            {{EthernetFrame(Ipv4Packet({.id = 9, .payload = 60}))}});
  const RunResult result =
      RunFerlux({Config({"wan0", "lan0"})},
                {"IPSPY_FILE_lan0=" + dir_.File("lan0.pcap"),
                 "IPSPY_FILE_wan0=" + dir_.File("wan0.pcap"), "IPSPY_FILE_END=stop"});
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), (std::vector<std::uint64_t>{61, 100}))
      << result.out;
}

TEST_F(CaptureReplayTest, SecondOfThreeInterfacesFailingEndsTheStartAtIt) {
  WritePcap(dir_.File("lan0.pcap"), kLinkEthernet, {});
  const RunResult result =
      RunFerlux({Config({"lan0", "wan0", "dmz0"})}, {"IPSPY_FILE_lan0=" + dir_.File("lan0.pcap"),
                                                     "IPSPY_FILE_wan0=" + dir_.File("none.pcap"),
                                                     "IPSPY_FILE_dmz0=" + dir_.File("none.pcap")});
  EXPECT_EQ(result.exit_code, 69);
  const std::vector<std::string> lines = SplitCrLf(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "wan0: IpSpyInit SocketError: [2] " + dir_.File("none.pcap") +
                              ": No such file or directory")
      << result.out;
  EXPECT_EQ(result.out.find("dmz0"), std::string::npos);
  EXPECT_EQ(result.out.find("Ready."), std::string::npos);
}

TEST_F(CaptureReplayTest, DamagedSavefileIsAReadErrorAndThenQuiet) {
  WritePcap(dir_.File("lan0.pcap"), kLinkEthernet,
            {{EthernetFrame(NameQuery(1))}, {EthernetFrame(NameQuery(1))}});
  std::string damaged = ReadFile(dir_.File("lan0.pcap"));
  damaged.resize(damaged.size() - 10);  // the second record is cut short
  WriteFile(dir_.File("lan0.pcap"), damaged);
  const RunResult result =
      RunFerlux({"-D", Config({"lan0"})},
                {"IPSPY_FILE_lan0=" + dir_.File("lan0.pcap"), "IPSPY_FILE_END=stop"});
  EXPECT_EQ(LinesWhileRunning(result.out),
            (std::vector<std::string>{"lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 calc",
                                      "IpSpyRead Error (lan0):31"}))
      << result.out;
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")), (std::vector<std::uint64_t>{61, 0}));
}

TEST_F(CaptureReplayTest, ReceiveModeOfAReplayedInterfaceIsAccepted) {
  WritePcap(dir_.File("lan0.pcap"), kLinkEthernet, {{EthernetFrame(NameQuery(1))}});
  const std::string config = Config({});
  WriteFile(config, ReadFile(config) + "INTERFACE lan0 15\n");
  const RunResult result = RunFerlux(
      {"-D", config}, {"IPSPY_FILE_lan0=" + dir_.File("lan0.pcap"), "IPSPY_FILE_END=stop"});
  EXPECT_EQ(LinesWhileRunning(result.out),
            std::vector<std::string>{"lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 calc"})
      << result.out;
}

// Four interfaces of a router: traffic of each, and copies forwarded from
// one interface to the next within the second. The shards of the
// accounting stage must count what one accounting thread counts: the same
// first sightings (per-interface rules), the same repeats skipped.
TEST_F(CaptureReplayTest, AccountingShardsCountWhatOneThreadCounts) {
  dir_.Write("rules.lst",
             "RULE CALC\n  COMMENT lan0\n  INTERFACE lan0\n  SRCADDR 0.0.0.0\n  SRCMASK 0.0.0.0\n"
             "  DSTADDR 0.0.0.0\n  DSTMASK 0.0.0.0\nEND\n"
             "RULE CALC\n  COMMENT wan0\n  INTERFACE wan0\nEND\n"
             "RULE CALC\n  COMMENT dmz0\n  INTERFACE dmz0\nEND\n"
             "RULE CALC\n  COMMENT name service\n  UDP *:53\nEND\n"
             "RULE CALC\n  COMMENT to 10.2/16\n  DSTADDR 10.2.0.0\n  DSTMASK 255.255.0.0\nEND\n"
             "RULE CALC\n  COMMENT all\n  DSTADDR 0.0.0.0\n  DSTMASK 0.0.0.0\nEND\n");
  const std::vector<std::string> names = {"lan0", "wan0", "dmz0", "vpn0"};
  constexpr std::int64_t kStart = 1700000000000000;
  constexpr int kPerInterface = 3000;
  std::vector<std::vector<PcapRecord>> records(names.size());
  std::uint64_t bytes_sent = 0;  // without the copies
  for (int k = 0; k < kPerInterface; ++k) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Ipv4Spec shape{.src = "10." + std::to_string(i) + ".0." + std::to_string(k % 200 + 1),
                           .dst = "10." + std::to_string(k % 4) + "." + std::to_string(k % 7) +
                                  "." + std::to_string(k % 250 + 1),
                           .protocol = static_cast<std::uint8_t>(k % 3 == 0 ? 17 : 6),
                           .src_port = static_cast<std::uint16_t>(1024 + k % 97),
                           .dst_port = static_cast<std::uint16_t>(k % 5 == 0 ? 53 : 80 + k % 11),
                           .id = static_cast<std::uint16_t>(k * 4 + i),
                           .payload = static_cast<std::size_t>(k % 300)};
      const std::int64_t at = kStart + k * 200 + static_cast<std::int64_t>(i) * 13;
      records[i].push_back({EthernetFrame(Ipv4Packet(shape)), 0, at});
      bytes_sent += Ipv4PacketLength(shape);
      // Every third packet forwarded onto the next interface, a TTL less,
      // up to about a millisecond later; some arrive after later packets.
      if (k % 3 == 0) {
        Ipv4Spec forwarded = shape;
        forwarded.ttl = 63;
        records[(i + 1) % names.size()].push_back(
            {EthernetFrame(Ipv4Packet(forwarded)), 0, at + 150 + (k % 7) * 130});
      }
    }
  }
  std::vector<std::string> env = {"IPSPY_FILE_END=stop"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::stable_sort(
        records[i].begin(), records[i].end(),
        [](const PcapRecord& a, const PcapRecord& b) { return a.timestamp_us < b.timestamp_us; });
    WritePcap(dir_.File(names[i] + ".pcap"), kLinkEthernet, records[i]);
    env.push_back("IPSPY_FILE_" + names[i] + "=" + dir_.File(names[i] + ".pcap"));
  }
  std::vector<std::uint64_t> reference;
  for (const int shards : {1, 2, 4}) {
    SCOPED_TRACE(shards);
    Config(names);
    dir_.Write("ferlux.cfg",
               dir_.Read("ferlux.cfg") + "ACCOUNTINGTHREADS " + std::to_string(shards) + "\n");
    const RunResult result = RunFerlux({dir_.File("ferlux.cfg")}, env);
    ASSERT_EQ(result.exit_code, 0) << result.out;
    const std::vector<std::uint64_t> counters = CountersOf(dir_.Read("ferlux.stat"));
    if (shards == 1) {
      reference = counters;
      // Each packet counted once, whatever its copies: the catch-all holds
      // every packet sent.
      ASSERT_EQ(reference.size(), 6u) << result.out;
      EXPECT_EQ(reference[5], bytes_sent);
    } else {
      EXPECT_EQ(counters, reference) << result.out;
    }
  }
}

}  // namespace
}  // namespace ferlux::testing
