// The capture library on saved captures of every link type, and its
// answers for interfaces that cannot be opened.
#include "capture/ipspy.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/packets.h"
#include "tests/harness/temp_dir.h"

namespace ferlux {
namespace {

using testing::Bytes;

using Record = testing::PcapRecord;

// A savefile written by libpcap itself.
void WriteSavefile(const std::string& path, int dlt, const std::vector<Record>& records) {
  // A dead handle captures nothing; it only supplies the link type and snapshot length for the
  // file header. 65535 lies above the longest record written here, 3000 bytes.
  pcap_t* dead = pcap_open_dead(dlt, 65535);
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
  for (const Record& record : records) {
    pcap_pkthdr header{};
    header.caplen = static_cast<bpf_u_int32>(record.data.size());
    // A wire length of 0 in a record means nothing was cut off: 60 bytes with 70000 are written as
    // caplen 60 and len 70000, 3000 bytes with 0 as 3000 and 3000.
    header.len = record.wire_length != 0 ? record.wire_length : header.caplen;
    // Splits microseconds into the two header fields: 1700000000123456 becomes 1700000000 s and
    // 123456 us.
    header.ts.tv_sec = static_cast<time_t>(record.timestamp_us / 1000000);
    header.ts.tv_usec = static_cast<suseconds_t>(record.timestamp_us % 1000000);
    // pcap_dump has the signature of a capture callback, hence the cast of the dumper to its user
    // argument.
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, record.data.data());
  }
  // Closing the dumper flushes its buffered records, so the file is complete before Open hands it
  // to IpSpyInit.
  pcap_dump_close(dumper);
  pcap_close(dead);
}

// An IPv4 packet without a transport header, all 0x11 behind the header.
Bytes Ipv4(std::size_t length = 40) {
  // The header takes 20 bytes, so the default 40 leaves 20 of payload. length must be at least 20,
  // since the subtraction is unsigned and would wrap.
  return testing::Ipv4Packet({.protocol = 0, .payload = length - 20, .fill = 0x11});
}

// link is taken by value, so the shared header constants stay unchanged.
Bytes Join(Bytes link, const Bytes& rest) {
  link.insert(link.end(), rest.begin(), rest.end());
  return link;
}

// Each test gets its own directory, but the environment variables stay set for the whole process,
// so every capture needs a name of its own.
class ReplayTest : public ::testing::Test {
 protected:
  // Opens a savefile of dlt with records as the interface name.
  std::int32_t Open(const std::string& name, int dlt, const std::vector<Record>& records) {
    const std::string path = dir_.File(name + ".pcap");
    WriteSavefile(path, dlt, records);
    // Must come before IpSpyInit, which picks the file over a live interface by this variable.
    setenv(("IPSPY_FILE_" + name).c_str(), path.c_str(), 1);
    std::int32_t handle = -1;
    EXPECT_EQ(IpSpyInit(handle, name), kIpSpyOk);
    EXPECT_GE(handle, 0);
    return handle;
  }
  testing::TempDir dir_;
};

// 99 is none of the library's results, so a result that was never set cannot pass for success.
// Reads::Take fills the members by position, so their order matters.
struct Frame {
  std::uint32_t result = 99;
  std::uint32_t length = 0;
  int link_type = 0;
  std::uint16_t captured = 0;
  Bytes data;
};

Frame Read(std::int32_t handle, std::uint16_t room = kCaptureBufferSize) {
  Frame frame;
  // The buffer is exactly room bytes long, and its size is the only limit the library is told.
  Bytes buffer(room, 0);
  IpSpyFrame read;
  frame.result = IpSpyReadFrame(handle, buffer, read);
  frame.length = read.length;
  frame.link_type = read.link_type;
  frame.captured = read.captured;
  // Keeps just the bytes reported as captured; this relies on captured being no larger than room.
  frame.data.assign(buffer.begin(), buffer.begin() + frame.captured);
  return frame;
}

// Two 6-byte addresses and the IPv4 EtherType 0x0800, 14 bytes in all.
const Bytes kEthernetIp = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x00};
// A 20-byte cooked v2 header: protocol 0x0800 first, the interface index (2) in bytes 4 to 7.
const Bytes kSll2Ip = {0x08, 0x00, 0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};

// Decoding is not the library's: every frame goes on as captured, pseudo
// headers included, with libpcap's link type.
TEST_F(ReplayTest, HandsOnEveryFrameAsCapturedWithItsLinkType) {
  // The fddi case carries a bare IPv4 packet, which is no FDDI frame; it must still come through
  // unchanged because nothing parses it.
  const struct {
    const char* name;
    int dlt;
    Bytes frame;
  } cases[] = {
      {"ethernet", DLT_EN10MB, Join(kEthernetIp, Ipv4())},
      {"raw", DLT_RAW, Ipv4()},
      {"cooked2", DLT_LINUX_SLL2, Join(kSll2Ip, Ipv4())},
      {"null", DLT_NULL, Join({2, 0, 0, 0}, Ipv4())},
      {"fddi", DLT_FDDI, Ipv4()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix gives each case its own file and variable, such as IPSPY_FILE_ltraw. The wire
    // length 1000 differs from every captured size, so mixing up the two would show.
    const Frame frame = Read(Open(std::string("lt") + c.name, c.dlt, {{c.frame, 1000}}));
    EXPECT_EQ(frame.result, kIpSpyOk);
    EXPECT_EQ(frame.link_type, c.dlt);
    EXPECT_EQ(frame.length, 1000u);
    EXPECT_EQ(frame.data, c.frame);
  }
}

TEST_F(ReplayTest, HandsOnTheWireLengthAndNoMoreBytesThanCapturedOrRoom) {
  // The three records probe one limit each: 70000 does not fit 16 bits, 3000 exceeds the 2048-byte
  // buffer, and 100 is read into only 64 bytes.
  const std::int32_t handle =
      Open("len", DLT_EN10MB, {{Bytes(60, 1), 70000}, {Bytes(3000, 2)}, {Bytes(100, 3)}});
  Frame frame = Read(handle);
  EXPECT_EQ(frame.length, 70000u);
  EXPECT_EQ(frame.captured, 60);
  frame = Read(handle);
  EXPECT_EQ(frame.length, 3000u);
  // Only the copy is cut, from 3000 to 2048 bytes; the reported length stays that of the wire.
  EXPECT_EQ(frame.captured, kCaptureBufferSize);
  EXPECT_EQ(frame.data, Bytes(kCaptureBufferSize, 2));
  frame = Read(handle, 64);
  EXPECT_EQ(frame.length, 100u);
  EXPECT_EQ(frame.captured, 64);
}

// pcapng: a section header, one Ethernet interface, one enhanced packet.
TEST_F(ReplayTest, PcapngFilesAreReplayedToo) {
  const Bytes frame = Join(kEthernetIp, Ipv4(42));  // 56 bytes, a multiple of 4
  // Every block states its total length at both ends. The packet block has 7 words here, 56 frame
  // bytes and a 4-byte trailer: 28 + 56 + 4 = 88, which is 32 + 56.
  std::vector<std::uint32_t> words = {0x0A0D0D0A, 28,
                                      0x1A2B3C4D, 0x00000001,
                                      0xFFFFFFFF, 0xFFFFFFFF,
                                      28,  // section header
                                      1,          20,
                                      1,          65535,
                                      20,  // interface: Ethernet
                                      6,          static_cast<std::uint32_t>(32 + frame.size()),
                                      0,          0,
                                      0,          static_cast<std::uint32_t>(frame.size()),
                                      1500};
  Bytes file(words.size() * 4);
  // The words keep the host's byte order; a reader learns it from the magic in the section header.
  std::memcpy(file.data(), words.data(), file.size());
  file.insert(file.end(), frame.begin(), frame.end());
  const std::uint32_t trailer = 32 + static_cast<std::uint32_t>(frame.size());
  file.insert(file.end(), reinterpret_cast<const std::uint8_t*>(&trailer),
              reinterpret_cast<const std::uint8_t*>(&trailer) + 4);
  const std::string path = dir_.File("ng.pcapng");
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(file.data(), 1, file.size(), out);
  std::fclose(out);
  // Set by hand, because Open would write a classic pcap file.
  setenv("IPSPY_FILE_ng", path.c_str(), 1);
  std::int32_t handle = -1;
  ASSERT_EQ(IpSpyInit(handle, "ng"), kIpSpyOk);
  const Frame read = Read(handle);
  EXPECT_EQ(read.result, kIpSpyOk);
  EXPECT_EQ(read.link_type, DLT_EN10MB);
  EXPECT_EQ(read.length, 1500u);
  EXPECT_EQ(read.data, frame);
}

TEST_F(ReplayTest, FramesCarryTheirCaptureTimeAndTheEndIsReported) {
  // Bytes 4 to 7 are 0, 0, 1, 2, giving index 0x0102; two different non-zero bytes reveal a wrong
  // byte order.
  const Bytes cooked = {0x08, 0x00, 0, 0, 0, 0, 0x01, 0x02, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
  const std::int32_t handle =
      Open("ts", DLT_LINUX_SLL2, {{Join(cooked, Ipv4()), 0, 1700000000123456}});
  std::array<std::uint8_t, kCaptureBufferSize> buffer{};
  IpSpyFrame frame;
  ASSERT_EQ(IpSpyReadFrame(handle, buffer, frame), kIpSpyOk);
  EXPECT_EQ(frame.timestamp_us, 1700000000123456);
  EXPECT_EQ(frame.link_index, 0x0102u);  // the interface index of the cooked header
  EXPECT_EQ(frame.link_type, DLT_LINUX_SLL2);
  EXPECT_TRUE(IpSpyIsReplay(handle));
  // Read twice, because the end must be reported again on later calls and not just once.
  for (int read = 0; read < 2; ++read) EXPECT_EQ(IpSpyReadFrame(handle, buffer, frame), kIpSpyEnd);
  // Starting at 7 proves that the call itself writes the zeros.
  std::uint32_t kernel = 7, interface = 7;
  EXPECT_EQ(IpSpyStatistics(handle, kernel, interface), kIpSpyOk);
  EXPECT_EQ(kernel + interface, 0u);
}

// What IpSpyReadFrames handed one sink, copied out while it could be read.
struct Reads {
  std::vector<Frame> frames;
  std::vector<std::int64_t> timestamps;
  std::vector<std::uint32_t> link_indexes;
  std::size_t stop_after = 0;  // 0: never stop the read

  // Static, so that it converts to the plain function pointer IpSpyFrameSink; the object travels
  // as the context.
  static bool Take(void* self, const IpSpyFrameView& view) {
    auto& reads = *static_cast<Reads*>(self);
    // The bytes are copied here because the view's data is valid only while the sink runs.
    reads.frames.push_back({kIpSpyOk, view.length, view.link_type, view.captured,
                            Bytes(view.data, view.data + view.captured)});
    reads.timestamps.push_back(view.timestamp_us);
    reads.link_indexes.push_back(view.link_index);
    // The size counts frames over all reads, not just the current one. The frame that reaches
    // stop_after is already stored when false ends the read; with 0 the sizes never match, as at
    // least one frame is stored.
    return reads.frames.size() != reads.stop_after;
  }
  std::uint32_t Read(std::int32_t handle, int max_frames) {
    std::int64_t idle = 0;
    return IpSpyReadFrames(handle, max_frames, Take, this, idle);
  }
};

// The frames in place, a read at a time: as many as asked, in file order,
// each as IpSpyReadFrame would copy it; a sink can end a read early.
TEST_F(ReplayTest, FramesAreHandedOverInPlaceAFewAtATime) {
  const Bytes cooked = {0x08, 0x00, 0, 0, 0, 0, 0x01, 0x02, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
  std::vector<Record> records;
  // Frames of 60 to 64 bytes, 1 us apart, so that a lost, repeated or swapped frame shows.
  for (std::uint8_t n = 0; n < 5; ++n) {
    Bytes frame = Join(cooked, Ipv4(40 + n));
    records.push_back({frame, 0, 1700000000000000 + n});
  }
  // Has no cooked header: its bytes 4 to 7 would be read as an index of 0x07070707, so the loop
  // below compares the first five frames only.
  records.push_back({Bytes(3000, 7), 0, 1700000000000009});
  const std::int32_t handle = Open("batch", DLT_LINUX_SLL2, records);
  Reads reads;
  ASSERT_EQ(reads.Read(handle, 2), kIpSpyOk);
  EXPECT_EQ(reads.frames.size(), 2u);
  // Two frames are stored, so the sink stops after one more although four are allowed. The rest
  // must stay available to the next read.
  reads.stop_after = 3;
  ASSERT_EQ(reads.Read(handle, 4), kIpSpyOk);
  EXPECT_EQ(reads.frames.size(), 3u);
  reads.stop_after = 0;
  // Ten are allowed but three remain, so the read ends with the file: 2 + 1 + 3 = 6.
  ASSERT_EQ(reads.Read(handle, 10), kIpSpyOk);
  ASSERT_EQ(reads.frames.size(), records.size());
  for (std::size_t n = 0; n < 5; ++n) {
    EXPECT_EQ(reads.frames[n].data, records[n].data);
    EXPECT_EQ(reads.frames[n].link_type, DLT_LINUX_SLL2);
    EXPECT_EQ(reads.frames[n].length, records[n].data.size());
    EXPECT_EQ(reads.timestamps[n], records[n].timestamp_us);
    EXPECT_EQ(reads.link_indexes[n], 0x0102u);
  }
  EXPECT_EQ(reads.frames[5].length, 3000u);
  EXPECT_EQ(reads.frames[5].data, Bytes(kCaptureBufferSize, 7));
  for (int read = 0; read < 2; ++read) EXPECT_EQ(reads.Read(handle, 10), kIpSpyEnd);
  // The reads at the end must not hand any frame to the sink again.
  EXPECT_EQ(reads.frames.size(), records.size());
}

TEST(IpSpyReadTest, UnknownHandleIsAnError) {
  Frame frame = Read(-1);
  EXPECT_EQ(frame.result, kIpSpyInvalidHandle);
  frame = Read(100000);
  EXPECT_EQ(frame.result, kIpSpyInvalidHandle);
  Reads reads;
  // The sink must not run at all for a handle that is refused.
  EXPECT_EQ(reads.Read(-1, 4), kIpSpyInvalidHandle);
  EXPECT_TRUE(reads.frames.empty());
}

struct InitFailure {
  std::uint32_t result = 0;
  std::int32_t number = 0;
  std::string text;
};

InitFailure TryInit(const std::string& name) {
  InitFailure failure;
  // Starts at 0, which could be a real handle, to show that a failed IpSpyInit sets -1.
  std::int32_t handle = 0;
  failure.result = IpSpyInit(handle, name);
  EXPECT_EQ(handle, -1);
  // Has to follow on the same thread, since the error is kept per thread.
  IpSpySocketError(failure.number, failure.text);
  return failure;
}

TEST(IpSpyInitTest, MissingReplayFileIsASocketErrorWithItsReason) {
  setenv("IPSPY_FILE_gone", "/nonexistent/monday.pcap", 1);
  const InitFailure failure = TryInit("gone");
  EXPECT_EQ(failure.result, kIpSpySocketError);
  EXPECT_EQ(failure.number, ENOENT);
  EXPECT_NE(failure.text.find("/nonexistent/monday.pcap"), std::string::npos) << failure.text;
}

TEST(IpSpyInitTest, FileThatIsNoCaptureIsASocketError) {
  // The process id keeps test runs side by side from sharing the file.
  const std::string path = "/tmp/ipspy_test_not_a_capture." + std::to_string(getpid());
  std::FILE* file = std::fopen(path.c_str(), "w");
  std::fputs("not a capture at all, just some text\n", file);
  std::fclose(file);
  setenv("IPSPY_FILE_text", path.c_str(), 1);
  const InitFailure failure = TryInit("text");
  // Removed before the checks, so the file goes away whatever they find.
  std::remove(path.c_str());
  EXPECT_EQ(failure.result, kIpSpySocketError);
  EXPECT_NE(failure.number, 0);
  EXPECT_FALSE(failure.text.empty());
}

TEST(IpSpyInitTest, UnknownInterfaceIsNoSuchDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (without it, libpcap reports the permission)";
  const InitFailure failure = TryInit("nx0");
  EXPECT_EQ(failure.result, kIpSpySocketError);
  EXPECT_EQ(failure.number, ENODEV);
  EXPECT_FALSE(failure.text.empty());
}

TEST(IpSpyInitTest, UserWithoutCapturePermissionIsRefusedWithEperm) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  // Root cannot be regained once given up, so a child process does it and the remaining tests keep
  // their rights.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process would no longer be allowed to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    std::int32_t handle = 0;
    std::int32_t number = 0;
    std::string text;
    const std::uint32_t result = IpSpyInit(handle, "lo");
    IpSpySocketError(number, text);
    // The exit status carries the error number to the parent; 100 and 101 mark other failures.
    // _exit keeps the child from running the test program's exit handlers.
    _exit(result == kIpSpySocketError && handle == -1 && !text.empty() ? number : 101);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EPERM);
}

TEST(IpSpySetReceiveModeTest, PromiscuousOnTheAnyDeviceIsNotSupportedButItStillOpens) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to capture";
  // In a network namespace of its own, so that no traffic of this host is
  // captured.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Done in the child, so the parent stays in its own network namespace.
    if (unshare(CLONE_NEWNET) != 0) _exit(100);
    // 8 | 3 is 11, which includes the promiscuous bit.
    if (IpSpy_SetReceiveMode(8 | 3, "any", 0) != kIpSpyPromiscNotSupported) _exit(101);
    std::int32_t handle = -1;
    // The refused mode must not keep a later IpSpyInit from opening the device.
    _exit(IpSpyInit(handle, "any") == kIpSpyOk && handle >= 0 ? 0 : 102);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(IpSpySetReceiveModeTest, ModesWithoutPromiscuousBitAndReplayedInterfacesAreAccepted) {
  EXPECT_EQ(IpSpy_SetReceiveMode(3, "nx1", 0), kIpSpyOk);
  setenv("IPSPY_FILE_rep", "/nonexistent.pcap", 1);
  // 15 includes the promiscuous bit, yet the missing file is no error at this point; IpSpyInit
  // would report it.
  EXPECT_EQ(IpSpy_SetReceiveMode(15, "rep", 0), kIpSpyOk);
  // 0 and 16 lie just outside the valid modes 1 to 15.
  EXPECT_EQ(IpSpy_SetReceiveMode(0, "nx1", 0), kIpSpyInvalidParameter);
  EXPECT_EQ(IpSpy_SetReceiveMode(16, "nx1", 0), kIpSpyInvalidParameter);
}

}  // namespace
}  // namespace ferlux
