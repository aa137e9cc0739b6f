// Shared by the statistics end-to-end tests: a service fixture replaying a
// capture of known packets on lo, the numbers of a statistics file, and a
// watch that counts the saves made in a directory.
#ifndef FERLUX_TESTS_E2E_STATISTICS_HELPERS_H_
#define FERLUX_TESTS_E2E_STATISTICS_HELPERS_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/packets.h"

namespace ferlux::testing {

// The "  Bytes " counters of a statistics file, in block order.
inline std::vector<std::uint64_t> CountersOf(const std::string& text) {
  std::vector<std::uint64_t> counters;
  for (const std::string& line : SplitCrLf(text)) {
    if (line.rfind("  Bytes ", 0) == 0) counters.push_back(std::stoull(line.substr(8)));
  }
  return counters;
}

// The start of the period of a statistics file's first line.
inline std::string PeriodStartOf(const std::string& text) {
  const std::string prefix = "Period: ";
  if (text.rfind(prefix, 0) != 0) return "<no period line>";
  return text.substr(prefix.size(), text.find(" - ") - prefix.size());
}

// True when text is a whole statistics file with `blocks` rule blocks: the
// period line, the empty line, and blocks each closed by "end rule".
inline bool IsCompleteStatistics(const std::string& text, std::size_t blocks) {
  const std::vector<std::string> lines = SplitCrLf(text);
  std::size_t ends = 0;
  for (const std::string& line : lines) ends += line == "end rule";
  const std::string last = "end rule\r\n";
  const bool ends_whole =
      blocks == 0 ? text.size() >= 4 && text.substr(text.size() - 4) == "\r\n\r\n"
                  : text.size() >= last.size() && text.substr(text.size() - last.size()) == last;
  return !lines.empty() && lines[0].rfind("Period: ", 0) == 0 && ends == blocks && ends_whole;
}

// Counts what is renamed into or created in one directory, through inotify.
// A save renames the new file over the statistics file, so each save is one
// "moved to" of its name.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0)
      inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_OPEN);
  }
  ~DirectoryWatch() {
    if (fd_ >= 0) close(fd_);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Saves of name seen so far.
  int MovedTo(const std::string& name) {
    Drain();
    return moved_to_[name];
  }
  int Created(const std::string& name) {
    Drain();
    return created_[name];
  }
  int Modified(const std::string& name) {
    Drain();
    return modified_[name];
  }
  int Opened(const std::string& name) {
    Drain();
    return opened_[name];
  }
  // Blocks until an event is there to read or timeout_ms has passed.
  void WaitForEvent(int timeout_ms) {
    pollfd fd{fd_, POLLIN, 0};
    poll(&fd, 1, timeout_ms);
  }

 private:
  void Drain() {
    alignas(inotify_event) std::array<char, 8192> buffer;
    for (;;) {
      const ssize_t length = read(fd_, buffer.data(), buffer.size());
      if (length <= 0) return;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        const std::string name = event->len > 0 ? event->name : "";
        if (event->mask & IN_MOVED_TO) ++moved_to_[name];
        if (event->mask & IN_CREATE) ++created_[name];
        if (event->mask & IN_MODIFY) ++modified_[name];
        if (event->mask & IN_OPEN) ++opened_[name];
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_ = -1;
  std::map<std::string, int> moved_to_;
  std::map<std::string, int> created_;
  std::map<std::string, int> modified_;
  std::map<std::string, int> opened_;
};

// n calc rules; a large file makes each save take long enough to be hit.
std::string ManyRules(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "RULE CALC\n  COMMENT rule number " + std::to_string(i) +
            "\n  SRCADDR 0.0.0.0\n  SRCMASK 0.0.0.0\n  DSTADDR 0.0.0.0\n  DSTMASK 0.0.0.0\n"
            "  TCP *:80,443,1024-65535\nEND\n";
  }
  return text;
}

// Rule 0 counts every packet, rule 1 only UDP to port 53.
inline const char kTwoRules[] =
    "RULE CALC\n  COMMENT all\n  SRCADDR 0.0.0.0\n  SRCMASK 0.0.0.0\n"
    "  DSTADDR 0.0.0.0\n  DSTMASK 0.0.0.0\nEND\n"
    "RULE CALC\n  COMMENT name service\n  UDP *:53\nEND\n";

// A temporary directory with the two rules, a capture of known packets for
// lo and a configuration naming them, and the service started on it.
class StatisticsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<PcapRecord> records;
    for (std::uint16_t id = 1; id <= 10; ++id) {
      Ipv4Spec tcp;
      tcp.id = id;
      tcp.payload = 100;
      records.push_back({EthernetFrame(Ipv4Packet(tcp))});
      expected_all_ += Ipv4Packet(tcp).size();
    }
    for (std::uint16_t id = 11; id <= 15; ++id) {
      Ipv4Spec udp;
      udp.id = id;
      udp.protocol = 17;
      udp.dst_port = 53;
      udp.payload = 20;
      records.push_back({EthernetFrame(Ipv4Packet(udp))});
      expected_all_ += Ipv4Packet(udp).size();
      expected_dns_ += Ipv4Packet(udp).size();
    }
    WritePcap(dir_.File("lo.pcap"), kLinkEthernet, records);
    dir_.Write("rules.lst", kTwoRules);
  }

  // Writes the configuration with extra lines and returns its name.
  std::string Config(const std::string& extra = "") {
    return dir_.Write("ferlux.cfg", "INTERFACE lo\nRULES " + dir_.File("rules.lst") +
                                        "\nSTATFILE " + StatFile() + "\n" + extra);
  }
  std::string StatFile() const { return dir_.File("ferlux.stat"); }
  std::vector<std::string> Env() const { return {"IPSPY_FILE_lo=" + dir_.File("lo.pcap")}; }
  std::vector<std::uint64_t> Expected() const { return {expected_all_, expected_dns_}; }

  // Posts GETSTAT until the statistics file shows counters, then returns them.
  std::vector<std::uint64_t> SaveUntil(const std::vector<std::uint64_t>& counters) {
    WaitUntil(
        [&] {
          SendCommand("GETSTAT");
          return WaitUntil([&] { return CountersOf(dir_.Read("ferlux.stat")) == counters; },
                           std::chrono::milliseconds(1500));
        },
        std::chrono::seconds(20));
    return CountersOf(dir_.Read("ferlux.stat"));
  }

  TempDir dir_;
  std::uint64_t expected_all_ = 0;
  std::uint64_t expected_dns_ = 0;
};

}  // namespace ferlux::testing

#endif  // FERLUX_TESTS_E2E_STATISTICS_HELPERS_H_
