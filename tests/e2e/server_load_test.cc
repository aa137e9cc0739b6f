// The monitoring server under load while a replayed savefile is counted:
// 15 clients asking STAT in a loop and 1000 connections opened and dropped
// at once. The service must stay up, count every packet exactly, and give
// back the threads and memory the load took.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/packets.h"

namespace ferlux::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPackets = 2000000;
constexpr int kStatClients = 15;
// Rounds each asker makes at least; it goes on until the drop is over.
constexpr int kStatRounds = 200;
constexpr int kDroppedConnections = 1000;
// Rules 0 to 4 count the packets; 100 more that match nothing make every
// packet walk a longer list, so that the counting outlasts the load.
constexpr int kCountingRules = 5;
constexpr int kRuleCount = kCountingRules + 100;

const std::string kRules =
    "RULE CALC\n  COMMENT all\nEND\n"
    "RULE CALC\n  COMMENT web\n  TCP *:80\nEND\n"
    "RULE CALC\n  COMMENT names\n  CALCHDR Y\n  UDP *:53\nEND\n"
    "RULE DENY\n  COMMENT from 10.9\n  SRCADDR 10.9.0.0\n  SRCMASK 255.255.0.0\nEND\n"
    "RULE CALC\n  COMMENT rest\n  SRCADDR 0.0.0.0\n  SRCMASK 0.0.0.0\nEND\n";

// Four kinds of packet in turn: web, name service, TCP from 10.9 (denied
// by rule 3), ICMP; each kind adds its own amounts to the rules.
struct Expected {
  std::uint64_t bytes[kRuleCount] = {};  // 0 for the rules after rule 4
};

PcapRecord MakePacket(int i, Expected& expected) {
  Ipv4Spec shape;
  shape.id = static_cast<std::uint16_t>(i);
  shape.fill = static_cast<std::uint8_t>(i >> 16);  // no repeats once ids wrap
  shape.payload = static_cast<std::size_t>(i % 16);
  const int kind = i % 4;
  if (kind == 0) {
    shape.dst_port = 80;
  } else if (kind == 1) {
    shape.protocol = 17;
    shape.src = "10.0.0.3";
    shape.dst_port = 53;
  } else if (kind == 2) {
    shape.src = "10.9.1.1";
    shape.dst_port = 443;
  } else {
    shape.protocol = 1;
    shape.src = "10.0.0.4";
    shape.src_port = 0;
    shape.dst_port = 8;
  }
  const Bytes packet = Ipv4Packet(shape);
  const std::uint64_t ip_length = packet.size();
  expected.bytes[0] += ip_length;
  if (kind == 0) expected.bytes[1] += ip_length;
  if (kind == 1) expected.bytes[2] += ip_length + 14;
  if (kind == 2) expected.bytes[3] += ip_length;
  if (kind != 2) expected.bytes[4] += ip_length;
  return {EthernetFrame(packet)};
}

// Writes the savefile batch by batch, so that it never has to be held whole.
Expected WriteSavefile(const TempDir& dir, const std::string& name) {
  constexpr int kBatch = 100000;
  constexpr std::size_t kFileHeader = 24;
  Expected expected;
  std::ofstream out(dir.File(name), std::ios::binary | std::ios::trunc);
  for (int first = 0; first < kPackets; first += kBatch) {
    std::vector<PcapRecord> records;
    for (int i = first; i < std::min(kPackets, first + kBatch); ++i) {
      records.push_back(MakePacket(i, expected));
    }
    WritePcap(dir.File("batch.pcap"), kLinkEthernet, records);
    const std::string batch = ReadFile(dir.File("batch.pcap"));
    const std::size_t skip = first == 0 ? 0 : kFileHeader;
    out.write(batch.data() + skip, static_cast<std::streamsize>(batch.size() - skip));
  }
  return expected;
}

// A figure of /proc/<pid>/status, e.g. "Threads" or "VmRSS" (in kB).
long StatusFigure(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

std::string StatLines(const Expected& file) {
  std::string lines;
  for (int n = 0; n < kRuleCount; ++n) {
    lines += "rule " + std::to_string(n) + " Bytes " + std::to_string(file.bytes[n]) + "\r\n";
  }
  return lines;
}

// The STAT reply without its echo line, or "" when the reply is broken.
std::string StatBody(Client& client) {
  client.Send("STAT\r\n");
  const std::string reply = client.ReadUntilZero(30s);
  const std::size_t echo_end = reply.find("\r\n");
  if (reply.empty() || reply.back() != '\0' || echo_end == std::string::npos ||
      reply.rfind("Command: STAT Tick: ", 0) != 0) {
    return "";
  }
  return reply.substr(echo_end + 2, reply.size() - echo_end - 3);
}

// Opens count connections at once, waits until each is established or has
// failed, then closes them all without reading. Returns how many were
// established.
int OpenAndDrop(std::uint16_t port, int count) {
  std::vector<pollfd> sockets;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    sockets.push_back({fd, POLLOUT, 0});
  }
  int established = 0;
  std::size_t pending = sockets.size();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
    poll(sockets.data(), sockets.size(), 100);
    for (pollfd& entry : sockets) {
      if (entry.events == 0 || entry.revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) ++established;
      entry.events = 0;  // settled
      --pending;
    }
  }
  for (const pollfd& entry : sockets) close(entry.fd);
  return established;
}

TEST(ServerLoadTest, ServiceStaysUpCountsExactlyAndGivesBackThreadsAndMemory) {
  TempDir dir;
  const Expected file = WriteSavefile(dir, "load.pcap");
  std::string rules = kRules;
  for (int n = kCountingRules; n < kRuleCount; ++n) {
    rules +=
        "RULE CALC\n  SRCADDR 172.16." + std::to_string(n) + ".0\n  SRCMASK 255.255.255.0\nEND\n";
  }
  dir.Write("rules.lst", rules);
  const std::uint16_t port = FreePort();
  const std::string config = dir.Write(
      "ferlux.cfg", "INTERFACE lo\nRULES " + dir.File("rules.lst") + "\nSTATFILE " +
                        dir.File("ferlux.stat") + "\nPORT " + std::to_string(port) + "\n");
  FerluxProcess service({config}, {"IPSPY_FILE_lo=" + dir.File("load.pcap")});
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  const long threads_before = StatusFigure(service.pid(), "Threads");
  const long rss_before = StatusFigure(service.pid(), "VmRSS");

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kStatClients; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(clients.back()->ReadBytes(9), "Ferlux\r\n" + std::string(1, '\0'));
  }
  std::atomic<int> broken_replies{0};
  std::atomic<int> replies{0};
  std::atomic<int> replies_while_counting{0};
  std::atomic<bool> drop_done{false};
  std::atomic<bool> counting_after_drop{false};
  const std::string final_lines = StatLines(file);
  std::vector<std::thread> askers;
  for (auto& client : clients) {
    askers.emplace_back([&, raw = client.get()] {
      for (int round = 0; round < kStatRounds || !drop_done; ++round) {
        const std::string body = StatBody(*raw);
        ++replies;
        if (body.empty()) ++broken_replies;
        if (body != final_lines) {
          ++replies_while_counting;
          if (drop_done) counting_after_drop = true;
        }
      }
      raw->Send("QUIT\r\n");
      raw->WaitClosed();
    });
  }
  // Peaks of the load, for the record only.
  std::atomic<bool> sampling{true};
  long threads_peak = 0;
  long rss_peak = 0;
  std::thread sampler([&] {
    while (sampling) {
      threads_peak = std::max(threads_peak, StatusFigure(service.pid(), "Threads"));
      rss_peak = std::max(rss_peak, StatusFigure(service.pid(), "VmRSS"));
      std::this_thread::sleep_for(2ms);
    }
  });
  const int established = OpenAndDrop(port, kDroppedConnections);
  drop_done = true;
  for (std::thread& asker : askers) asker.join();
  sampling = false;
  sampler.join();

  EXPECT_EQ(broken_replies, 0);
  ASSERT_TRUE(service.Running());
  // Every session has ended once the threads are back to their number.
  EXPECT_TRUE(
      WaitUntil([&] { return StatusFigure(service.pid(), "Threads") <= threads_before; }, 60s));
  Client last(port);
  ASSERT_EQ(last.ReadBytes(9), "Ferlux\r\n" + std::string(1, '\0'));
  ASSERT_TRUE(WaitUntil([&] { return StatBody(last) == final_lines; }, 60s));
  last.Send("STATE\r\n");
  const std::string state = last.ReadUntilZero();
  EXPECT_NE(state.find("Users connected: 1\r\n"), std::string::npos) << state;
  last.Send("QUIT\r\n");
  EXPECT_TRUE(last.WaitClosed());
  WaitUntil([&] { return StatusFigure(service.pid(), "Threads") <= threads_before; });
  const long threads_after = StatusFigure(service.pid(), "Threads");
  const long rss_after = StatusFigure(service.pid(), "VmRSS");

  ASSERT_EQ(SendCommand("GETSTAT").exit_code, 0);
  ASSERT_TRUE(WaitUntil([&] {
    const std::string stat = dir.Read("ferlux.stat");
    return stat.find("rule " + std::to_string(kRuleCount - 1) + " calc") != std::string::npos &&
           stat.rfind("end rule\r\n") + 10 == stat.size();
  }));
  const std::string stat = dir.Read("ferlux.stat");
  for (int n = 0; n < kRuleCount; ++n) {
    const std::size_t block = stat.find("rule " + std::to_string(n) + " ");
    ASSERT_NE(block, std::string::npos) << n;
    EXPECT_NE(stat.find("  Bytes " + std::to_string(file.bytes[n]) + "\r\nend rule", block),
              std::string::npos)
        << "rule " << n << "\n"
        << stat;
  }
  ASSERT_EQ(SendCommand("STOP").exit_code, 0);
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_EQ(service.Err(), "");

  EXPECT_EQ(threads_after, threads_before);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers hold freed memory back on purpose; only leaks count.
#else
  // The allocator may keep a little of what the sessions freed; a leak per
  // connection would show as megabytes over 1015 of them.
  EXPECT_LT(rss_after, rss_before + 4096) << "kB";
#endif
  std::cout << "[ figures  ] threads before " << threads_before << ", peak " << threads_peak
            << ", after " << threads_after << "; VmRSS before " << rss_before << " kB, peak "
            << rss_peak << " kB, after " << rss_after << " kB; dropped connections established "
            << established << " of " << kDroppedConnections
            << "; still counting after the drop: " << (counting_after_drop ? "yes" : "no")
            << "; STAT replies while counting " << replies_while_counting << " of " << replies
            << std::endl;
}

}  // namespace
}  // namespace ferlux::testing
