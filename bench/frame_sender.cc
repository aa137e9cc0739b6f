// frame_sender: sends equal 60-byte Ethernet frames (46-byte IPv4/UDP
// packets) into an interface as fast as it can, or at a given rate, through
// a raw packet socket that bypasses the queueing discipline, many frames a
// system call (sendmmsg). For the live benchmarks, where one tcpreplay
// process tops out well below what a capture can take.
//
// The frames are those of bench_write_frames in live_common.sh: frame n of
// sender s comes from 10.(9 + s).(n >> 8 & 255).(n & 255), has the
// identification n & 0xFFFF and the source port 1024 + n % 1000, so that
// no frame repeats another within any second at any rate this reaches.
// At the end it prints its figures in tcpreplay's summary form, so that the
// scripts read both alike.
//
// Usage: frame_sender INTERFACE FRAMES [SENDER] [PPS]   (PPS 0: top speed)
// Needs CAP_NET_RAW; run it only inside a network namespace of your own.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kFrameBytes = 60;
constexpr std::size_t kBatch = 256;

using Frame = std::array<std::uint8_t, kFrameBytes>;

void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

// The parts of every frame that stay: addresses, type, the IPv4 and UDP
// headers but for the fields that FillFrame writes.
Frame Template(unsigned sender) {
  Frame frame{};
  const std::uint8_t head[] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00,
                               // IPv4: version and length, TOS, total length 46
                               0x45, 0, 0, 46,
                               // identification (written per frame), fragment
                               0, 0, 0, 0,
                               // TTL 64, UDP, checksum left 0
                               64, 17, 0, 0,
                               // source 10.s.x.x (written per frame), destination
                               10, static_cast<std::uint8_t>(9 + sender), 0, 0, 10, 8, 0, 1,
                               // UDP: source port (per frame), 9, length 26, checksum 0
                               0, 0, 0, 9, 0, 26, 0, 0};
  std::memcpy(frame.data(), head, sizeof head);
  return frame;
}

void FillFrame(Frame& frame, std::uint64_t n) {
  Put16(&frame[18], static_cast<std::uint16_t>(n));
  frame[28] = static_cast<std::uint8_t>(n >> 8);
  frame[29] = static_cast<std::uint8_t>(n);
  Put16(&frame[34], static_cast<std::uint16_t>(1024 + n % 1000));
}

int OpenSocket(const char* interface) {
  const int fd = socket(AF_PACKET, SOCK_RAW, 0);
  if (fd < 0) {
    std::perror("socket(AF_PACKET)");
    return -1;
  }
  const int one = 1;
  // Straight to the device: the queueing discipline would only add locks.
  setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
  int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = 0;
  address.sll_ifindex = static_cast<int>(if_nametoindex(interface));
  if (address.sll_ifindex == 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror(interface);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s INTERFACE FRAMES [SENDER] [PPS]\n", argv[0]);
    return 64;
  }
  const std::uint64_t frames = std::strtoull(argv[2], nullptr, 10);
  const unsigned sender = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
  const double pps = argc > 4 ? std::atof(argv[4]) : 0;
  const int fd = OpenSocket(argv[1]);
  if (fd < 0) return 1;

  std::vector<Frame> batch(kBatch, Template(sender));
  std::vector<iovec> vectors(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    vectors[i] = {batch[i].data(), kFrameBytes};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  while (sent < frames) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, frames - sent));
    for (std::size_t i = 0; i < count; ++i) FillFrame(batch[i], sent + i);
    const int done = sendmmsg(fd, messages.data(), static_cast<unsigned>(count), 0);
    if (done < 0) {
      // A full device queue: try the same frames again.
      if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
        std::perror("sendmmsg");
        break;
      }
      ++failed;
      std::this_thread::yield();
      continue;
    }
    sent += static_cast<std::uint64_t>(done);
    if (pps > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(sent) / pps));
      std::this_thread::sleep_until(due);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
  std::printf("Actual: %llu packets (%llu bytes) sent in %.2f seconds\n",
              static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(sent * kFrameBytes), seconds);
  std::printf("Rated: %.1f Bps, %.2f Mbps, %.2f pps\n", rate * kFrameBytes,
              rate * kFrameBytes * 8 / 1e6, rate);
  std::printf(
      "Statistics for network device: %s\n\tSuccessful packets:        %llu\n"
      "\tFailed packets:            %llu\n",
      argv[1], static_cast<unsigned long long>(sent), static_cast<unsigned long long>(failed));
  close(fd);
  return sent == frames ? 0 : 1;
}
