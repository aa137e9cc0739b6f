// Traffic per host of HOSTS rules, counted by the real executable from
// captures of known packets: the host statistics file against sums computed
// here from the packets, its exact text, MAXHOSTS and other, history copies
// after a reset, -C, the HOSTS and COUNTS replies, the query client (table
// and JSON) and the host metrics, also as a real Prometheus stores them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/statistics_helpers.h"
#include "tests/harness/harness.h"
#include "tests/harness/packets.h"
#include "tests/harness/prometheus.h"

namespace ferlux::testing {
namespace {

using Figures = std::array<std::uint64_t, 4>;  // sent bytes, packets, received bytes, packets
// (rule, host) -> figures, hosts ordered numerically by their sort key.
struct HostKeyOrder {
  // A rule's hosts share one prefix length, so the address alone orders them. The map treats equal
  // sort keys as the same entry: two strings that differ only after the slash would collapse into
  // one.
  bool operator()(const std::pair<int, std::string>& a,
                  const std::pair<int, std::string>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return SortKey(a.second) < SortKey(b.second);
  }
  static std::string SortKey(const std::string& host) {
    // One byte longer than the 16-byte address keys and all 0xff, so it sorts behind even the
    // highest address; std::string compares its bytes as unsigned values.
    if (host == "other") return std::string(17, '\xff');
    const std::string address = host.substr(0, host.find('/'));
    std::array<std::uint8_t, 16> bytes{};
    const bool v6 = address.find(':') != std::string::npos;
    inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes.data());
    return std::string(bytes.begin(), bytes.end());
  }
};
using HostSums = std::map<std::pair<int, std::string>, Figures, HostKeyOrder>;

// Rules are numbered by position from 0, and the tests depend on these places: 0 counts IPv4 with
// hosts, 1 counts IPv6 with hosts, and 2 counts the same packets as rule 0 but has no HOSTS line.
// Rule 2 therefore shows both that an earlier match does not keep a packet from a later CALC rule
// and that host output stays away from rules without HOSTS.
constexpr char kRules[] =
    "RULE CALC\n"
    "  COMMENT office\n"
    "  SRCADDR 0.0.0.0/0\n"
    "  DSTADDR 0.0.0.0/0\n"
    "  HOSTS 192.168.1.0/24\n"
    "END\n"
    "RULE CALC\n"
    "  COMMENT office v6\n"
    "  SRCADDR ::/0\n"
    "  DSTADDR ::/0\n"
    "  HOSTS 2001:db8:10::/48\n"
    "END\n"
    "RULE CALC\n"
    "  COMMENT every IPv4 packet\n"
    "  SRCADDR 0.0.0.0/0\n"
    "  DSTADDR 0.0.0.0/0\n"
    "END\n";

// A raw IPv6 packet with a UDP header and payload bytes; counted as 40
// plus its payload length.
Bytes Ipv6Packet(const std::string& src, const std::string& dst, std::size_t payload) {
  // 40 bytes of IPv6 header and 8 of UDP header. Fields not set below stay zero, the UDP checksum
  // among them.
  Bytes packet(48 + payload, 0);
  packet[0] = 0x60;
  // The UDP header counts towards the IPv6 payload length, so the same number goes into both
  // headers, high byte first. A payload of 500 gives 508, written as 0x01 0xfc.
  const std::size_t length = 8 + payload;
  packet[4] = static_cast<std::uint8_t>(length >> 8);
  packet[5] = static_cast<std::uint8_t>(length);
  // Next header 17 is UDP; the byte after it is the hop limit.
  packet[6] = 17;
  packet[7] = 64;
  inet_pton(AF_INET6, src.c_str(), &packet[8]);
  inet_pton(AF_INET6, dst.c_str(), &packet[24]);
  packet[40] = 0x30;  // ports 12345 -> 53
  packet[41] = 0x39;
  packet[43] = 53;
  packet[44] = static_cast<std::uint8_t>(length >> 8);
  packet[45] = static_cast<std::uint8_t>(length);
  return packet;
}

// The /64 of an IPv6 address as the file writes it.
std::string Ipv6Host(const std::string& address) {
  std::array<std::uint8_t, 16> bytes{};
  inet_pton(AF_INET6, address.c_str(), bytes.data());
  // Clearing the lower 64 bits makes addresses of one subnet the same host: 2001:db8:10:1::5 and
  // 2001:db8:10:1::6 both become 2001:db8:10:1::/64. inet_ntop then supplies the shortened
  // spelling that is compared with the file.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

// Packets in a capture with what each host of the rules above must show.
struct Traffic {
  // The records and the expected sums are filled by the same calls, so they cannot drift apart.
  // The byte totals count a packet once, while the host sums count it at each office end.
  std::vector<PcapRecord> records;
  HostSums sums;
  std::uint64_t v4_bytes = 0;
  std::uint64_t v6_bytes = 0;
  std::uint64_t packets = 0;

  // The figure argument is the index of a byte count, 0 for sent or 2 for received; its packet
  // count sits right behind it. A host seen for the first time starts with four zeros.
  void Add(int rule, const std::string& host, std::size_t figure, std::uint64_t length) {
    Figures& figures = sums[{rule, host}];
    figures[figure] += length;
    figures[figure + 1] += 1;
  }
  void AddIpv4(const std::string& src, const std::string& dst, std::size_t payload) {
    // The size includes 28 bytes of IPv4 and UDP headers, so a payload of 10 counts as 38 bytes.
    const Bytes packet = Ipv4Packet({.src = src, .dst = dst, .protocol = 17, .payload = payload});
    records.push_back({packet});
    v4_bytes += packet.size();
    ++packets;
    // Both tests can hold for one packet: between two office hosts it is sent by one and received
    // by the other, yet it enters v4_bytes only once.
    if (src.starts_with("192.168.1.")) Add(0, src, 0, packet.size());
    if (dst.starts_with("192.168.1.")) Add(0, dst, 2, packet.size());
  }
  void AddIpv6(const std::string& src, const std::string& dst, std::size_t payload) {
    records.push_back({Ipv6Packet(src, dst, payload)});
    // Must stay equal to the packet size built by Ipv6Packet: 40 plus 8 plus the payload.
    const std::uint64_t length = 48 + payload;
    v6_bytes += length;
    ++packets;
    // The prefix is compared as text, so callers must write addresses in this short form. If both
    // ends lie in one /64, its single entry gains sent as well as received figures.
    if (src.starts_with("2001:db8:10:")) Add(1, Ipv6Host(src), 0, length);
    if (dst.starts_with("2001:db8:10:")) Add(1, Ipv6Host(dst), 2, length);
  }
};

// Office hosts 192.168.1.1-12 and /64s 2001:db8:10:1-5::, talking to the
// outside and to each other, also two addresses of one /64.
Traffic OfficeTraffic(int count) {
  Traffic traffic;
  // The fixed seed makes a failing run repeatable, and the expected sums come from the packets
  // themselves, not from numbers written down for this seed.
  std::mt19937 random(23);
  // Returns 0 to n - 1, so callers add 1 where numbering starts at 1. n must be positive.
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int i = 0; i < count; ++i) {
    const std::string inside = "192.168.1." + std::to_string(1 + pick(12));
    const std::string outside = "198.51.100." + std::to_string(1 + pick(3));
    const std::string inside6 =
        "2001:db8:10:" + std::to_string(1 + pick(5)) + "::" + std::to_string(1 + pick(3));
    const std::size_t payload = static_cast<std::size_t>(pick(900));
    // The values above are drawn on each pass whether or not the chosen case uses them.
    switch (pick(6)) {
      case 0:
        traffic.AddIpv4(inside, outside, payload);
        break;
      case 1:
        traffic.AddIpv4(outside, inside, payload);
        break;
      case 2:
        // The receivers .13 to .15 lie outside the range of the senders, so a packet here never
        // has the same host at both ends and always adds to two hosts of rule 0.
        traffic.AddIpv4(inside, "192.168.1." + std::to_string(13 + pick(3)), payload);
        break;
      case 3:
        traffic.AddIpv6(inside6, "2001:db8:99::1", payload);
        break;
      case 4:
        traffic.AddIpv6("2001:db8:99::1", inside6, payload);
        break;
      default:
        // If inside6 falls into subnet 3, sender and receiver are the same /64 and the packet
        // counts in both directions of one host.
        traffic.AddIpv6(inside6, "2001:db8:10:3::7", payload);
    }
  }
  return traffic;
}

// The host lines of a host statistics file, in file order, with the header
// checked.
std::vector<std::pair<std::pair<int, std::string>, Figures>> HostLines(const std::string& csv) {
  // A vector keeps the order and any repeated host of the file, which SumsOfFile loses by filling
  // a map.
  std::vector<std::pair<std::pair<int, std::string>, Figures>> lines;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line,
            "period_start,period_end,rule,comment,host,sent_bytes,sent_packets,received_bytes,"
            "received_packets");
  while (std::getline(in, line)) {
    // Splits at every comma without regard to quotes, so it suits only rule comments that contain
    // no comma. The test with a quoted comment compares the raw text instead.
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, ',')) fields.push_back(field);
    if (fields.size() != 9) {
      // Records the failure and goes on, so the remaining lines are still read and the indexes
      // below never reach past the fields.
      ADD_FAILURE() << "not 9 fields: " << line;
      continue;
    }
    // Fields 2 and 4 form the key and 5 to 8 the figures; the period and the comment are not
    // carried over.
    lines.push_back({{std::stoi(fields[2]), fields[4]},
                     {std::stoull(fields[5]), std::stoull(fields[6]), std::stoull(fields[7]),
                      std::stoull(fields[8])}});
  }
  return lines;
}

// Should a host occur twice, the later line wins. Compare HostLines where repeats or order matter.
HostSums SumsOfFile(const std::string& csv) {
  HostSums sums;
  for (const auto& [key, figures] : HostLines(csv)) sums[key] = figures;
  return sums;
}

class HostsTest : public ::testing::Test {
 protected:
  // Writes the rules beside the configuration. The extra text is appended as it stands, so each
  // statement in it needs its own line end.
  std::string Config(const std::string& extra = "") {
    dir_.Write("rules.lst", kRules);
    return dir_.Write("ferlux.cfg",
                      "INTERFACE lan0\nRULES rules.lst\nSTATFILE ferlux.stat\n"
                      "STATHISTORYCOUNT 2\nSAVESTATFREQ 0\n" +
                          extra);
  }
  std::vector<std::string> Replay(const Traffic& traffic, bool stop = true) {
    // The link type is raw because the packets begin with their IP header and have no Ethernet
    // frame.
    WritePcap(dir_.File("lan0.pcap"), kLinkRaw, traffic.records);
    std::vector<std::string> env = {"IPSPY_FILE_lan0=" + dir_.File("lan0.pcap")};
    // With stop the program ends after the capture and RunFerlux can return. Tests that talk to a
    // running service pass false, since otherwise it would be gone before they ask.
    if (stop) env.push_back("IPSPY_FILE_END=stop");
    return env;
  }

  TempDir dir_;
};

TEST_F(HostsTest, EveryHostShowsTheSumOfItsPacketsAndMinusCContinuesThem) {
  const Traffic traffic = OfficeTraffic(600);
  const std::vector<std::string> env = Replay(traffic);
  RunResult result = RunFerlux({Config()}, env, dir_.path());
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat")),
            (std::vector<std::uint64_t>{traffic.v4_bytes, traffic.v6_bytes, traffic.v4_bytes}));
  const std::string csv = dir_.Read("ferlux.stat.hosts.csv");
  // Comparing whole maps also fails on a host that is in the file but not in the packets, not only
  // on a wrong sum.
  EXPECT_EQ(SumsOfFile(csv), traffic.sums);
  // By rule, then by numeric address (192.168.1.9 before 192.168.1.10).
  std::vector<std::pair<int, std::string>> order;
  // The order is taken from the lines themselves, because a HostSums would sort them again and
  // hide a wrong order.
  for (const auto& line : HostLines(csv)) order.push_back(line.first);
  std::vector<std::pair<int, std::string>> expected_order;
  for (const auto& [key, figures] : traffic.sums) expected_order.push_back(key);
  EXPECT_EQ(order, expected_order);

  // The same capture is replayed in the same directory. With -C the saved figures are the starting
  // point, so a host with 1000 bytes must now show 2000; a fresh start would show 1000 again.
  result = RunFerlux({"-C", dir_.File("ferlux.cfg")}, env, dir_.path());
  ASSERT_EQ(result.exit_code, 0) << result.out;
  HostSums doubled = traffic.sums;
  for (auto& [key, figures] : doubled) {
    for (std::uint64_t& figure : figures) figure *= 2;
  }
  EXPECT_EQ(SumsOfFile(dir_.Read("ferlux.stat.hosts.csv")), doubled);
}

TEST_F(HostsTest, HostStatisticsFileIsTheExpectedText) {
  Traffic traffic;
  traffic.AddIpv4("192.168.1.10", "198.51.100.1", 10);
  traffic.AddIpv4("198.51.100.1", "192.168.1.9", 0);
  traffic.AddIpv4("192.168.1.9", "192.168.1.10", 100);
  traffic.AddIpv6("2001:db8:10:1::5", "2001:db8:10:1::6", 2);
  // The comma and quotes in the comment call for CSV quoting with doubled quotes. The second rule
  // groups hosts by /56, so traffic.sums, which is kept by /64, cannot serve as the expectation
  // here.
  dir_.Write("rules.lst",
             "RULE CALC\n  COMMENT office, \"north\"\n  SRCADDR 0.0.0.0/0\n  DSTADDR 0.0.0.0/0\n"
             "  HOSTS 192.168.1.0/24\nEND\n"
             "RULE DENY\n  COMMENT v6\n  SRCADDR ::/0\n  DSTADDR ::/0\n"
             "  HOSTS 2001:db8:10::/48 /56\nEND\n");
  const std::string config = dir_.Write("ferlux.cfg",
                                        "INTERFACE lan0\nRULES rules.lst\nSTATFILE ferlux.stat\n"
                                        "HOSTSTATFILE office.csv\n");
  std::vector<std::string> env = Replay(traffic);
  // Fixes the clock, so that both period columns can be part of the expected text.
  env.push_back("FERLUX_FAKE_TIME=2026-12-24T10:00:00");
  const RunResult result = RunFerlux({config}, env, dir_.path());
  ASSERT_EQ(result.exit_code, 0) << result.out;
  // HOSTSTATFILE replaces the default name; the lines must not be written to both files.
  EXPECT_FALSE(dir_.Exists("ferlux.stat.hosts.csv"));
  EXPECT_EQ(dir_.Read("office.csv"),
            "period_start,period_end,rule,comment,host,sent_bytes,sent_packets,received_bytes,"
            "received_packets\n"
            "2026-12-24T10:00:00,2026-12-24T10:00:00,0,\"office, \"\"north\"\"\",192.168.1.9,128,"
            "1,28,1\n"
            "2026-12-24T10:00:00,2026-12-24T10:00:00,0,\"office, \"\"north\"\"\",192.168.1.10,"
            "38,1,128,1\n"
            "2026-12-24T10:00:00,2026-12-24T10:00:00,1,v6,2001:db8:10::/56,50,1,50,1\n");
}

TEST_F(HostsTest, MaxHostsSendsFurtherHostsToOtherAndTheCountsAddUp) {
  Traffic traffic;
  // Round 0 introduces the hosts in the order 1 to 10, so 1 to 4 take the slots. The later rounds
  // show that these four keep counting in their own lines after the limit was reached.
  for (int round = 0; round < 3; ++round) {
    for (int host = 1; host <= 10; ++host) {
      traffic.AddIpv4("192.168.1." + std::to_string(host), "198.51.100.1",
                      static_cast<std::size_t>(10 * host + round));
    }
  }
  const RunResult result = RunFerlux({Config("MAXHOSTS 4\n")}, Replay(traffic), dir_.path());
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_NE(result.out.find(" Warning: rule 0 (\"office\") reached MAXHOSTS 4: further hosts are "
                            "counted as \"other\"\r\n"),
            std::string::npos)
      << result.out;
  const auto lines = HostLines(dir_.Read("ferlux.stat.hosts.csv"));
  std::vector<std::string> hosts;
  Figures sum{};
  for (const auto& [key, figures] : lines) {
    hosts.push_back(key.second);
    // Adds each column over the host lines, with other included.
    for (std::size_t i = 0; i < 4; ++i) sum[i] += figures[i];
  }
  // The first four seen keep their slots; the rest are other.
  EXPECT_EQ(hosts, (std::vector<std::string>{"192.168.1.1", "192.168.1.2", "192.168.1.3",
                                             "192.168.1.4", "other"}));
  // Each packet has exactly one office end, so the host lines add up to the rule total without
  // double counting: 30 packets, 840 header bytes plus 1680 payload bytes, 2520 in all.
  EXPECT_EQ(sum, (Figures{traffic.v4_bytes, traffic.packets, 0, 0}));
  EXPECT_EQ(CountersOf(dir_.Read("ferlux.stat"))[0], traffic.v4_bytes);
}

TEST_F(HostsTest, CheckModeNamesEveryBadHostsLine) {
  // The first four rules each hold one mistake, in order: a prefix beyond 32, a host prefix
  // shorter than the network's, an IPv6 network under an IPv4 rule, and a second HOSTS line. The
  // fifth is valid, as /48 lies within /32.
  dir_.Write("rules.lst",
             "RULE CALC\n  SRCADDR 10.0.0.0/8\n  HOSTS 10.0.0.0/33\nEND\n"
             "RULE CALC\n  SRCADDR 10.0.0.0/8\n  HOSTS 10.0.0.0/24 /16\nEND\n"
             "RULE CALC\n  SRCADDR 10.0.0.0/8\n  HOSTS 2001:db8::/32\nEND\n"
             "RULE CALC\n  SRCADDR 10.0.0.0/8\n  HOSTS 10.0.0.0/24\n  HOSTS 10.0.1.0/24\nEND\n"
             "RULE CALC\n  SRCADDR ::/0\n  HOSTS 2001:db8::/32 /48\nEND\n");
  const std::string config =
      dir_.Write("ferlux.cfg", "INTERFACE lan0\nRULES rules.lst\nMAXHOSTS 0\n");
  const RunResult result = RunFerlux({"-t", config}, {}, dir_.path());
  // 78 is the sysexits code for a configuration error.
  EXPECT_EQ(result.exit_code, 78);
  for (const std::string& message : std::vector<std::string>{
           "Invalid MaxHosts value in \"" + config + "\" at line 3",
           "Invalid hosts value in \"rules.lst\" at line 3",
           "Invalid hosts value in \"rules.lst\" at line 7",
           "HOSTS network of another family than the rule in \"rules.lst\" at line 11",
           "Duplicate HOSTS in \"rules.lst\" at line 16",
       }) {
    // All five messages must come from one run, so the check may not stop at the first mistake or
    // at the first file.
    EXPECT_NE(result.out.find(message), std::string::npos) << message << "\n" << result.out;
  }
  EXPECT_EQ(result.out.find("line 20"), std::string::npos) << result.out;
}

// Sends one command and returns its reply without the 0 byte.
std::string Ask(Client& client, const std::string& command) {
  client.Send(command + "\r\n");
  std::string reply = client.ReadUntilZero();
  // A reply that ends without the 0 byte is returned as received.
  if (!reply.empty() && reply.back() == '\0') reply.pop_back();
  return reply;
}

// The reply's lines after the echo line.
std::vector<std::string> Body(const std::string& reply) {
  std::vector<std::string> lines = SplitCrLf(reply);
  // An empty reply yields no lines at all, so a caller that expects content fails in its
  // comparison and not here.
  if (!lines.empty()) lines.erase(lines.begin());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST_F(HostsTest, RunningServiceAnswersHostsQueriesMetricsAndKeepsHistoryAfterReset) {
  Traffic traffic;
  // With 28 header bytes, .7 sends 2 x 528 = 1056, .3 receives 128 + 78 = 206, .20 sends 78 and
  // .21 sends 28. Rule 0 sees 1290 bytes in 5 packets, since the packet from .20 to .3 counts once
  // for the rule.
  traffic.AddIpv4("192.168.1.7", "198.51.100.1", 500);
  traffic.AddIpv4("192.168.1.7", "198.51.100.1", 500);
  traffic.AddIpv4("198.51.100.1", "192.168.1.3", 100);
  traffic.AddIpv4("192.168.1.20", "192.168.1.3", 50);
  traffic.AddIpv4("192.168.1.21", "198.51.100.1", 0);
  traffic.AddIpv6("2001:db8:10:2::1", "2001:db8:99::1", 30);
  const std::uint16_t port = FreePort();
  const std::uint16_t metrics_port = FreePort();
  const std::string config = Config("PORT " + std::to_string(port) + "\nMETRICS 127.0.0.1:" +
                                    std::to_string(metrics_port) + "\nMETRICSHOSTS 3\n");
  FerluxProcess service({config}, Replay(traffic, false), dir_.path());
  ASSERT_TRUE(service.WaitForOutput("Ready.")) << service.Out();
  Client client(port);
  ASSERT_TRUE(client.connected());
  // Must be read first, or Ask would take the greeting for the reply to its first command.
  client.ReadUntilZero();  // the greeting
  // The IPv6 packet is the last one in the capture, so its 78 bytes under rule 1 serve as the sign
  // that the replay has been counted.
  const std::string all_counted = "rule 1 calc Bytes 78 Packets 1 ";
  ASSERT_TRUE(
      WaitUntil([&] { return Ask(client, "COUNTS").find(all_counted) != std::string::npos; }));

  EXPECT_EQ(Body(Ask(client, "COUNTS NUMBER 0")),
            (std::vector<std::string>{"rule 0 calc Bytes 1290 Packets 5 TotalBytes 1290 "
                                      "TotalPackets 5 Comment office"}));
  // Top 2 of rule 0 by sent plus received bytes.
  EXPECT_EQ(Body(Ask(client, "hosts 0 2")),
            (std::vector<std::string>{
                "rule 0 Hosts 4",
                "  192.168.1.7 SentBytes 1056 SentPackets 2 ReceivedBytes 0 ReceivedPackets 0",
                "  192.168.1.3 SentBytes 0 SentPackets 0 ReceivedBytes 206 ReceivedPackets 2"}));
  EXPECT_EQ(Body(Ask(client, "H 1")),
            (std::vector<std::string>{"rule 1 Hosts 1",
                                      "  2001:db8:10:2::/64 SentBytes 78 SentPackets 1 "
                                      "ReceivedBytes 0 ReceivedPackets 0"}));
  EXPECT_TRUE(Body(Ask(client, "HOSTS 2")).empty());  // not a HOSTS rule
  // Two headings, four hosts of rule 0 and one of rule 1.
  EXPECT_EQ(Body(Ask(client, "HOSTS")).size(), 7u);   // both rules, every host
  // The commands of before answer as before.
  EXPECT_EQ(Body(Ask(client, "S NUMBER 0")), (std::vector<std::string>{"rule 0 Bytes 1290"}));

  // The query client: the table, then JSON checked against the files.
  RunResult table = RunFerlux({"-Q", config}, {}, dir_.path());
  EXPECT_EQ(table.exit_code, 0) << table.out;
  EXPECT_NE(table.out.find("  office v6\r\n"), std::string::npos) << table.out;
  // The row is split into words and compared as a whole, so the column widths of the table may
  // change without breaking the test.
  bool host_line = false;
  for (const std::string& line : SplitCrLf(table.out)) {
    std::istringstream words(line);
    std::vector<std::string> row{std::istream_iterator<std::string>(words), {}};
    host_line = host_line || row == std::vector<std::string>{"192.168.1.7", "1056", "2", "0", "0"};
  }
  EXPECT_TRUE(host_line) << table.out;
  RunResult json = RunFerlux({"-Q", "-j", config}, {}, dir_.path());
  ASSERT_EQ(json.exit_code, 0) << json.out << json.err;
  ASSERT_TRUE(nlohmann::json::accept(json.out)) << json.out;
  const nlohmann::json document = nlohmann::json::parse(json.out);
  // Saves the running counters so that the JSON can be compared with files of the same moment. The
  // message must be awaited before the files are read.
  ASSERT_EQ(SendCommand("GETSTAT").exit_code, 0);
  ASSERT_TRUE(service.WaitForOutput("Statistics saved to \"ferlux.stat.hosts.csv\""));
  const std::vector<std::uint64_t> counters = CountersOf(dir_.Read("ferlux.stat"));
  ASSERT_EQ(document["rules"].size(), 3u);
  HostSums from_json;
  for (std::size_t n = 0; n < 3; ++n) {
    const nlohmann::json& rule = document["rules"][n];
    EXPECT_EQ(rule["number"], n);
    EXPECT_EQ(rule["action"], "calc");
    EXPECT_EQ(rule["bytes"].get<std::uint64_t>(), counters[n]);
    EXPECT_EQ(rule["total_bytes"].get<std::uint64_t>(), counters[n]);
    // Rules 0 and 1 have a HOSTS line; for rule 2 the key must be missing altogether, not merely
    // empty.
    EXPECT_EQ(rule.contains("hosts"), n < 2);
    if (!rule.contains("hosts")) continue;
    for (const nlohmann::json& host : rule["hosts"]) {
      from_json[{static_cast<int>(n), host["host"].get<std::string>()}] = {
          host["sent_bytes"].get<std::uint64_t>(), host["sent_packets"].get<std::uint64_t>(),
          host["received_bytes"].get<std::uint64_t>(),
          host["received_packets"].get<std::uint64_t>()};
    }
  }
  EXPECT_EQ(document["rules"][2]["comment"], "every IPv4 packet");
  EXPECT_EQ(document["rules"][0]["packets"], 5);
  // The JSON is compared with the file and with the packets, which ties all three together.
  EXPECT_EQ(from_json, SumsOfFile(dir_.Read("ferlux.stat.hosts.csv")));
  EXPECT_EQ(from_json, traffic.sums);

  // Metrics: the top 3 hosts of each rule by bytes, and other for the rest.
  Client scrape(metrics_port);
  ASSERT_TRUE(scrape.connected());
  scrape.Send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string metrics = scrape.ReadUntilZero(std::chrono::seconds(30));
  // With METRICSHOSTS 3, rule 0 names .7, .3 and .20, and the 28 bytes of .21 go to other. Rule 1
  // has a single host, yet its other series is still present with the value 0.
  for (const char* series : {
           "ferlux_host_bytes_total{rule=\"0\",comment=\"office\",host=\"192.168.1.7\","
           "direction=\"sent\"} 1056",
           "ferlux_host_bytes_total{rule=\"0\",comment=\"office\",host=\"192.168.1.3\","
           "direction=\"received\"} 206",
           "ferlux_host_packets_total{rule=\"0\",comment=\"office\",host=\"192.168.1.20\","
           "direction=\"sent\"} 1",
           "ferlux_host_bytes_total{rule=\"0\",comment=\"office\",host=\"other\","
           "direction=\"sent\"} 28",
           "ferlux_host_bytes_total{rule=\"1\",comment=\"office v6\",host=\"other\","
           "direction=\"sent\"} 0",
       }) {
    // The line ends on both sides force a match of the whole line, so a value of 2060 cannot pass
    // for 206.
    EXPECT_NE(metrics.find(std::string("\n") + series + "\n"), std::string::npos) << series << "\n"
                                                                                  << metrics;
  }
  EXPECT_EQ(metrics.find("host=\"192.168.1.21\""), std::string::npos);
  if (access("/usr/bin/promtool", X_OK) == 0) {
    // Cuts off the HTTP headers and the four characters of the blank line, because promtool reads
    // only the metrics text.
    const std::string body = dir_.Write("scrape.txt", metrics.substr(metrics.find("\r\n\r\n") + 4));
    EXPECT_TRUE(Shell("/usr/bin/promtool check metrics < " + ShellQuote(body)));
  }

  // A reset closes the host period with the rule period: the copy holds it.
  const std::string before_reset = dir_.Read("ferlux.stat.hosts.csv");
  ASSERT_EQ(SendCommand("RESET").exit_code, 0);
  ASSERT_TRUE(service.WaitForOutput("Counters reset"));
  // The next save moves the closed period into the history.
  const std::size_t seen = service.Out().size();
  ASSERT_EQ(SendCommand("GETSTAT").exit_code, 0);
  // The same message was already printed for the first GETSTAT. Searching from the output size
  // noted before the command makes this wait for the new save.
  ASSERT_TRUE(service.WaitForOutput("Statistics saved to \"ferlux.stat.hosts.csv\"",
                                    std::chrono::seconds(10), seen));
  // The header line is still there, as HostLines checks it; only the hosts are gone.
  EXPECT_TRUE(HostLines(dir_.Read("ferlux.stat.hosts.csv")).empty());
  EXPECT_EQ(SumsOfFile(dir_.Read("ferlux.stat.hosts.csv.0")), SumsOfFile(before_reset));
  EXPECT_TRUE(Body(Ask(client, "HOSTS 0 ALL")) == (std::vector<std::string>{"rule 0 Hosts 0"}));
  client.Close();

  ASSERT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_EQ(service.Wait(), 0);
  // With the service stopped the query ends with 69, the sysexits code for an unavailable service,
  // and leaves standard output empty so that no half document reaches a JSON reader.
  json = RunFerlux({"-Q", "-j", config}, {}, dir_.path());
  EXPECT_EQ(json.exit_code, 69);
  EXPECT_EQ(json.out, "");
  // The usage error 64 comes out although no service is running, so the options are judged before
  // the lack of a service is reported.
  EXPECT_EQ(RunFerlux({"-Q", "-x", config}, {}, dir_.path()).exit_code, 64);
}

TEST_F(HostsTest, PrometheusStoresTheTopHostsAndOtherWhoseSumsMatchTheHostFile) {
  if (access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << "Prometheus is not installed (apt install prometheus)";
  }
  const Traffic traffic = OfficeTraffic(300);  // 12 hosts in rule 0, 5 in rule 1
  const std::uint16_t metrics_port = FreePort();
  const std::string config =
      Config("METRICS 127.0.0.1:" + std::to_string(metrics_port) + "\nMETRICSHOSTS 3\n");
  PrometheusServer prometheus(dir_, metrics_port);
  ASSERT_TRUE(prometheus.WaitReady()) << prometheus.Log();
  FerluxProcess service({config}, Replay(traffic, false), dir_.path());
  // Once Prometheus holds the whole replay, the counts stand still.
  ASSERT_TRUE(prometheus.WaitFor("ferlux_rule_bytes_total{rule=\"2\"}",
                                 static_cast<double>(traffic.v4_bytes)))
      << service.Out() << prometheus.Log();
  ASSERT_EQ(SendCommand("GETSTAT").exit_code, 0);
  ASSERT_TRUE(service.WaitForOutput("Statistics saved to \"ferlux.stat.hosts.csv\""));
  const HostSums file = SumsOfFile(dir_.Read("ferlux.stat.hosts.csv"));
  // Settles the IPv6 hosts too, which the wait on rule 2 does not cover, before the file serves as
  // the reference for the queries.
  ASSERT_EQ(file, traffic.sums);

  EXPECT_EQ(prometheus.Query("up"), 1.0);
  for (const int rule : {0, 1}) {
    // Pairs the direction label with the index of its byte count in Figures; the packet count
    // follows at the next index.
    for (const auto& [direction, figure] :
         {std::pair<std::string, std::size_t>{"sent", 0}, {"received", 2}}) {
      SCOPED_TRACE("rule " + std::to_string(rule) + " " + direction);
      std::array<std::uint64_t, 2> in_file{};  // bytes, packets
      for (const auto& [key, figures] : file) {
        if (key.first != rule) continue;
        in_file[0] += figures[figure];
        in_file[1] += figures[figure + 1];
      }
      const std::string labels =
          "rule=\"" + std::to_string(rule) + "\",direction=\"" + direction + "\"";
      // The count is the same for both directions, so a top host keeps its series even in a
      // direction where it may have moved nothing.
      EXPECT_EQ(prometheus.Query("count(ferlux_host_bytes_total{" + labels + ",host!=\"other\"})"),
                3.0);
      EXPECT_EQ(prometheus.Query("count(ferlux_host_bytes_total{" + labels + ",host=\"other\"})"),
                1.0);
      // The sum includes other, so it equals the file's total only if no host beyond the top 3 is
      // lost or counted twice.
      EXPECT_EQ(prometheus.Query("sum(ferlux_host_bytes_total{" + labels + "})"),
                static_cast<double>(in_file[0]));
      EXPECT_EQ(prometheus.Query("sum(ferlux_host_packets_total{" + labels + "})"),
                static_cast<double>(in_file[1]));
    }
  }
  // In PromQL a count over no series gives an empty result rather than 0, hence nullopt.
  EXPECT_EQ(prometheus.Query("count(ferlux_host_bytes_total{rule=\"2\"})"), std::nullopt);

  ASSERT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(HostsTest, ReloadCarriesTheHostsOfARuleWhoseHostsLineStays) {
  const Traffic traffic = OfficeTraffic(60);
  const std::uint16_t port = FreePort();
  const std::string config = Config("PORT " + std::to_string(port) + "\n");
  FerluxProcess service({config}, Replay(traffic, false), dir_.path());
  ASSERT_TRUE(service.WaitForOutput("Ready.")) << service.Out();
  Client client(port);
  ASSERT_TRUE(client.connected());
  client.ReadUntilZero();
  // Rule 2 counts the same IPv4 packets as rule 0, whose hosts are compared below. The space at
  // the end keeps a longer number with the same leading digits from matching.
  const std::string counted = "rule 2 calc Bytes " + std::to_string(traffic.v4_bytes) + " ";
  ASSERT_TRUE(WaitUntil([&] { return Ask(client, "COUNTS").find(counted) != std::string::npos; }));
  std::vector<std::string> before = Body(Ask(client, "HOSTS 0 ALL"));
  // Requires at least one host below the heading; otherwise the comparison after the reload could
  // succeed with nothing carried over.
  ASSERT_GT(before.size(), 1u);

  // A rule in front: the office's rule is now rule 1, with its hosts.
  dir_.Write("rules.lst", std::string("RULE CALC\n  COMMENT new first\n  SRCADDR 10.99.0.0/16\n"
                                      "  DSTADDR 0.0.0.0/0\nEND\n") +
                              kRules);
  const RunResult reload = SendCommand("RELOAD");
  ASSERT_EQ(reload.exit_code, 0) << reload.out << service.Out();
  // Only the rule number in the heading may change. The six characters of "rule 0" are replaced
  // and the host count behind them stays.
  before[0] = "rule 1" + before[0].substr(6);
  // The figures must follow the rule to its new place. If they were kept by position, they would
  // stay with rule 0, which is now the new rule without HOSTS.
  EXPECT_EQ(Body(Ask(client, "HOSTS 1 ALL")), before);
  client.Close();
  ASSERT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_EQ(service.Wait(), 0);
}

}  // namespace
}  // namespace ferlux::testing
