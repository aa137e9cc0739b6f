#include "capture/ipspy.h"

#include <pcap/pcap.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "support/control_signal.h"
#include "support/run_state.h"

namespace ferlux {
namespace {

// A live interface: a ring large enough that bursts are not dropped while a
// capture thread waits for the counters' lock, and a short block time-out so
// that a quiet link still hands over its frames soon. Not immediate mode:
// waking per frame costs about 40 % of the capture rate.
constexpr int kRingBytes = 32 * 1024 * 1024;
constexpr int kBlockTimeoutMs = 10;
constexpr int kPollMs = 100;
constexpr std::uint32_t kMaxFrameLength = 65535;
// libpcap's pseudo-interface that captures on all interfaces at once.
constexpr std::string_view kAnyDevice = "any";

struct PcapCloser {
  void operator()(pcap_t* pcap) const { pcap_close(pcap); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapCloser>;

// How a link type shows that a frame carries IPv4.
enum class Ipv4Test : std::uint8_t {
  kNone,           // handed on as it is; the capture loop decides
  kVersionNibble,  // raw IP of either version: the first nibble is 4
  kSllProtocol,    // Linux cooked v1: protocol 0x0800 at offset 14
  kSll2Protocol,   // Linux cooked v2: protocol 0x0800 at offset 0
  kAddressFamily,  // BSD loopback: AF_INET (2) as a 32-bit word of either byte order
};

struct LinkMapping {
  int dlt;
  std::uint16_t link_type;  // handed on when the frame passes the test
  std::uint16_t header;     // bytes in front of the IP header that are not handed on
  Ipv4Test test;
};

constexpr std::array<LinkMapping, 11> kLinkMappings{{
    {DLT_EN10MB, kLinkEthernet, 0, Ipv4Test::kNone},
    {DLT_RAW, kLinkRawIp, 0, Ipv4Test::kVersionNibble},
    {DLT_IPV4, kLinkRawIp, 0, Ipv4Test::kNone},
    {DLT_PPP, kLinkPpp, 0, Ipv4Test::kNone},
    {DLT_PPP_SERIAL, kLinkPpp, 0, Ipv4Test::kNone},
    {DLT_IEEE802, kLinkTokenRing, 0, Ipv4Test::kNone},
    {DLT_SLIP, kLinkSlip, 0, Ipv4Test::kNone},
    {DLT_LINUX_SLL, kLinkRawIp, 16, Ipv4Test::kSllProtocol},
    {DLT_LINUX_SLL2, kLinkRawIp, 20, Ipv4Test::kSll2Protocol},
    {DLT_NULL, kLinkRawIp, 4, Ipv4Test::kAddressFamily},
    {DLT_LOOP, kLinkRawIp, 4, Ipv4Test::kAddressFamily},
}};

// A link type of our own numbering that the capture loop would decode must
// not be handed on for a libpcap link type that happens to share its number.
constexpr std::uint16_t OwnNumber(int dlt) {
  constexpr std::array<std::uint16_t, 6> kDecoded{kLinkRawIp, kLinkEthernet,       kLinkTokenRing,
                                                  kLinkPpp,   kLinkPppAlternative, kLinkSlip};
  if (dlt < 0 || dlt > 0xFFFF) return kLinkNotDecoded;
  for (std::uint16_t decoded : kDecoded) {
    if (decoded == dlt) return kLinkNotDecoded;
  }
  return static_cast<std::uint16_t>(dlt);
}

LinkMapping MappingFor(int dlt) {
  for (const LinkMapping& mapping : kLinkMappings) {
    if (mapping.dlt == dlt) return mapping;
  }
  return {dlt, OwnNumber(dlt), 0, Ipv4Test::kNone};
}

bool CarriesIpv4(Ipv4Test test, const std::uint8_t* data, std::uint32_t captured) {
  switch (test) {
    case Ipv4Test::kNone:
      return true;
    case Ipv4Test::kVersionNibble:
      return captured >= 1 && (data[0] >> 4) == 4;
    case Ipv4Test::kSllProtocol:
      return captured >= 16 && data[14] == 0x08 && data[15] == 0x00;
    case Ipv4Test::kSll2Protocol:
      return captured >= 20 && data[0] == 0x08 && data[1] == 0x00;
    case Ipv4Test::kAddressFamily: {
      if (captured < 4) return false;
      constexpr std::uint8_t kLittle[4] = {2, 0, 0, 0};
      constexpr std::uint8_t kBig[4] = {0, 0, 0, 2};
      return std::memcmp(data, kLittle, 4) == 0 || std::memcmp(data, kBig, 4) == 0;
    }
  }
  return false;
}

// One open capture. Owned by the table below; after IpSpyInit only the
// thread reading the handle touches it.
struct Capture {
  PcapHandle pcap;
  LinkMapping link;
  std::uint16_t not_ipv4_type = kLinkNotDecoded;  // for frames that fail link.test
  int fd = -1;                                    // live: descriptor to poll
  bool from_file = false;
  bool at_end = false;  // file: its last frame has been handed on

  // Written by the reading thread alone, read by IpSpyStatistics on any
  // thread: atomics, and a plain load and store suffices for one writer.
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> read_errors{0};

  // Guards the libpcap statistics call on pcap and the totals below, which
  // widen libpcap's 32-bit counts: callers on two threads must not both
  // take the same growth.
  std::mutex stats_lock;
  std::uint32_t last_drop = 0;
  std::uint32_t last_ifdrop = 0;
  std::uint64_t dropped_kernel = 0;
  std::uint64_t dropped_interface = 0;
};

void CountOne(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

constexpr std::size_t kMaxCaptures = 256;

// Receive mode asked for a name, and the live capture opened to answer it,
// waiting for IpSpyInit.
struct Prepared {
  std::string name;
  std::uint32_t mode = 0;
  PcapHandle pcap;
  int warning = 0;
};

// Guards owned_captures and prepared: start-up opens captures from one
// thread, but the tests and the benchmark open them from several.
std::mutex open_lock;
std::vector<std::unique_ptr<Capture>> owned_captures;
std::vector<Prepared> prepared;

// Handle -> capture, read per frame without a lock: a slot is published
// (release) after its capture is complete and never changes afterwards.
std::array<std::atomic<Capture*>, kMaxCaptures> published{};

// Replay of saved captures: how many interfaces read a file, how many of
// them reached the end, and whether the end of the replay has been posted.
std::atomic<int> file_captures{0};
std::atomic<int> files_at_end{0};
std::atomic<bool> replay_end_posted{false};

// The last IpSpyInit failure of this thread, for IpSpySocketError.
thread_local std::int32_t last_error_number = 0;
thread_local std::string last_error_text;

void RecordError(int number, std::string text) {
  last_error_number = number;
  last_error_text = std::move(text);
}

int ErrorNumberOf(int status) {
  switch (status) {
    case PCAP_ERROR_PERM_DENIED:
    case PCAP_ERROR_PROMISC_PERM_DENIED:
      return EPERM;
    case PCAP_ERROR_NO_SUCH_DEVICE:
      return ENODEV;
    case PCAP_ERROR_IFACE_NOT_UP:
      return ENETDOWN;
    case PCAP_ERROR_RFMON_NOTSUP:
#ifdef PCAP_ERROR_CAPTURE_NOTSUP
    case PCAP_ERROR_CAPTURE_NOTSUP:
#endif
      return EOPNOTSUPP;
    default:
      return EIO;
  }
}

// libpcap's own text for a failed step, else the text of its status.
void RecordPcapError(pcap_t* pcap, int status) {
  const char* text = pcap != nullptr ? pcap_geterr(pcap) : "";
  RecordError(ErrorNumberOf(status),
              text != nullptr && *text != '\0' ? text : pcap_statustostr(status));
}

// Each setup call that can fail is checked and named.
bool SetupStep(pcap_t* pcap, int status) {
  if (status == 0) return true;
  RecordPcapError(pcap, status);
  return false;
}

// Opens and activates a live interface. warning receives a positive
// pcap_activate result (success with a warning). Null after RecordError.
PcapHandle ActivateLive(const std::string& name, bool promiscuous, int& warning) {
  warning = 0;
  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  PcapHandle pcap(pcap_create(name.c_str(), errbuf.data()));
  if (!pcap) {
    RecordError(EIO, errbuf.data());
    return nullptr;
  }
  pcap_t* p = pcap.get();
  if (!SetupStep(p, pcap_set_snaplen(p, kCaptureBufferSize)) ||
      !SetupStep(p, pcap_set_promisc(p, promiscuous ? 1 : 0)) ||
      !SetupStep(p, pcap_set_timeout(p, kBlockTimeoutMs)) ||
      !SetupStep(p, pcap_set_buffer_size(p, kRingBytes)) ||
      !SetupStep(p, pcap_set_immediate_mode(p, 0))) {
    return nullptr;
  }
  const int status = pcap_activate(p);
  if (status < 0) {
    RecordPcapError(p, status);
    return nullptr;
  }
  warning = status;
  return pcap;
}

const char* ReplayFile(const std::string& name) {
  return std::getenv(("IPSPY_FILE_" + name).c_str());
}

// Completes a capture around an activated live handle. Null after
// RecordError.
std::unique_ptr<Capture> LiveCapture(PcapHandle pcap) {
  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  if (pcap_setnonblock(pcap.get(), 1, errbuf.data()) != 0) {
    RecordError(EIO, errbuf.data());
    return nullptr;
  }
  const int fd = pcap_get_selectable_fd(pcap.get());
  if (fd < 0) {
    RecordError(EOPNOTSUPP, "no descriptor to wait on");
    return nullptr;
  }
  auto capture = std::make_unique<Capture>();
  capture->link = MappingFor(pcap_datalink(pcap.get()));
  capture->not_ipv4_type = OwnNumber(capture->link.dlt);
  capture->fd = fd;
  capture->pcap = std::move(pcap);
  return capture;
}

std::unique_ptr<Capture> FileCapture(const char* path) {
  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  errno = 0;
  PcapHandle pcap(pcap_open_offline(path, errbuf.data()));
  if (!pcap) {
    RecordError(errno != 0 ? errno : EINVAL, errbuf.data());
    return nullptr;
  }
  auto capture = std::make_unique<Capture>();
  capture->link = MappingFor(pcap_datalink(pcap.get()));
  capture->not_ipv4_type = OwnNumber(capture->link.dlt);
  capture->from_file = true;
  capture->pcap = std::move(pcap);
  return capture;
}

// REQUIRES: open_lock held.
std::unique_ptr<Capture> OpenLiveLocked(const std::string& name) {
  auto ready = std::find_if(prepared.begin(), prepared.end(),
                            [&](const Prepared& p) { return p.name == name; });
  bool promiscuous = false;
  if (ready != prepared.end()) {
    promiscuous = (ready->mode & kReceivePromiscuous) != 0;
    PcapHandle pcap = std::move(ready->pcap);
    prepared.erase(ready);
    if (pcap) return LiveCapture(std::move(pcap));
  }
  int warning = 0;
  PcapHandle pcap = ActivateLive(name, promiscuous, warning);
  if (!pcap) return nullptr;
  return LiveCapture(std::move(pcap));
}

Capture* Lookup(std::int32_t handle) {
  if (handle < 0 || static_cast<std::size_t>(handle) >= kMaxCaptures) return nullptr;
  return published[static_cast<std::size_t>(handle)].load(std::memory_order_acquire);
}

// What IPSPY_FILE_END asks for once every replay is at its end.
enum class ReplayEnd { kNothing, kSave, kSaveAndStop };

ReplayEnd ReplayEndAction() {
  const char* end = std::getenv("IPSPY_FILE_END");
  if (end == nullptr) return ReplayEnd::kNothing;
  if (strcasecmp(end, "stop") == 0) return ReplayEnd::kSaveAndStop;
  if (strcasecmp(end, "save") == 0) return ReplayEnd::kSave;
  return ReplayEnd::kNothing;
}

// Posts STOP (or GETSTAT alone) once, when every replayed file is at its end and
// the control thread can receive them (it starts after every interface is
// open, so no file interface can still be missing from the count by then).
void MaybeEndReplay() {
  if (!ControlSignalsReady.load()) return;
  if (files_at_end.load() < file_captures.load()) return;
  const ReplayEnd action = ReplayEndAction();
  if (action == ReplayEnd::kNothing) return;
  if (replay_end_posted.exchange(true)) return;
  // A stop saves by itself: posting GETSTAT as well would make the order of
  // the two depend on the control thread's timing.
  PostControlSignal(action == ReplayEnd::kSaveAndStop ? ControlSignal::kStop
                                                      : ControlSignal::kGetStat);
}

void MarkAtEnd(Capture& capture) {
  if (capture.at_end) return;
  capture.at_end = true;
  files_at_end.fetch_add(1);
}

void HandOverEmptyFrame(std::uint16_t& length, std::uint16_t& link_type, std::uint16_t& captured) {
  length = 0;
  link_type = kLinkNotDecoded;
  captured = 0;
}

// A file at its end is quiet: nothing more comes until the service stops.
void WaitQuietlyUntilStop() {
  while (!StopFlag.load()) {
    MaybeEndReplay();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

void WaitReadable(const Capture& capture) {
  pollfd entry{capture.fd, POLLIN, 0};
  // EINTR and time-outs alike send the caller back to read and to StopFlag.
  poll(&entry, 1, kPollMs);
}

void HandOverFrame(const Capture& capture, const pcap_pkthdr& header, const std::uint8_t* data,
                   std::uint8_t* buffer, std::uint16_t& length, std::uint16_t& link_type,
                   std::uint16_t& captured) {
  const std::uint16_t room = length;
  std::uint32_t skip = 0;
  link_type = capture.link.link_type;
  if (!CarriesIpv4(capture.link.test, data, header.caplen)) {
    link_type = capture.not_ipv4_type;
  } else {
    skip = capture.link.header;
  }
  const std::uint32_t bytes = header.caplen > skip ? header.caplen - skip : 0;
  const std::uint32_t wire = header.len > skip ? header.len - skip : 0;
  captured = static_cast<std::uint16_t>(std::min<std::uint32_t>(bytes, room));
  std::memcpy(buffer, data + skip, captured);
  length = static_cast<std::uint16_t>(std::min(wire, kMaxFrameLength));
}

}  // namespace

int IpSpyVersion(std::string& text) {
  text = pcap_lib_version();
  return 0;
}

std::uint32_t IpSpy_SetReceiveMode(std::uint32_t mode, const std::string& name,
                                   std::uint32_t /*reserved*/) {
  if (mode < 1 || mode > 15) return kIpSpyInvalidParameter;
  if (ReplayFile(name) != nullptr) return kIpSpyOk;
  Prepared entry{name, mode, nullptr, 0};
  if ((mode & kReceivePromiscuous) != 0) {
    entry.pcap = ActivateLive(name, true, entry.warning);
  }
  // libpcap ignores promiscuous mode on the "any" device without a warning.
  const bool not_supported =
      entry.pcap && (entry.warning == PCAP_WARNING_PROMISC_NOTSUP || name == kAnyDevice);
  std::lock_guard<std::mutex> lock(open_lock);
  std::erase_if(prepared, [&](const Prepared& p) { return p.name == name; });
  prepared.push_back(std::move(entry));
  return not_supported ? kIpSpyPromiscNotSupported : kIpSpyOk;
}

std::uint32_t IpSpyInit(std::int32_t& handle, const std::string& name) {
  handle = -1;
  std::lock_guard<std::mutex> lock(open_lock);
  if (owned_captures.size() >= kMaxCaptures) return kIpSpyNoRoom;
  const char* file = ReplayFile(name);
  std::unique_ptr<Capture> capture = file != nullptr ? FileCapture(file) : OpenLiveLocked(name);
  if (!capture) return kIpSpySocketError;
  if (capture->from_file) file_captures.fetch_add(1);
  const std::size_t slot = owned_captures.size();
  published[slot].store(capture.get(), std::memory_order_release);
  owned_captures.push_back(std::move(capture));
  handle = static_cast<std::int32_t>(slot);
  return kIpSpyOk;
}

std::uint32_t IpSpySocketError(std::int32_t& number, std::string& text) {
  number = last_error_number;
  text = last_error_text;
  return kIpSpyOk;
}

std::uint32_t IpSpyRead(std::int32_t handle, std::uint8_t* buffer, std::uint16_t& length,
                        std::uint16_t& link_type, std::uint32_t& reserved,
                        std::uint16_t& captured) {
  reserved = 0;
  Capture* capture = Lookup(handle);
  if (capture == nullptr) return kIpSpyInvalidHandle;
  for (;;) {
    if (capture->at_end) {
      WaitQuietlyUntilStop();
      HandOverEmptyFrame(length, link_type, captured);
      return kIpSpyOk;
    }
    pcap_pkthdr* header = nullptr;
    const std::uint8_t* data = nullptr;
    const int status = pcap_next_ex(capture->pcap.get(), &header, &data);
    if (status == 1) {
      HandOverFrame(*capture, *header, data, buffer, length, link_type, captured);
      CountOne(capture->frames);
      return kIpSpyOk;
    }
    if (status == 0) {
      if (StopFlag.load()) {
        HandOverEmptyFrame(length, link_type, captured);
        return kIpSpyOk;
      }
      WaitReadable(*capture);
      continue;
    }
    if (capture->from_file) MarkAtEnd(*capture);
    // The end of a file is not an error; a damaged file ends where it breaks.
    if (status != PCAP_ERROR_BREAK) {
      CountOne(capture->read_errors);
      return kIpSpyReadFailed;
    }
  }
}

std::uint32_t IpSpyStatistics(std::int32_t handle, IpSpyStats& stats) {
  Capture* capture = Lookup(handle);
  if (capture == nullptr) return kIpSpyInvalidHandle;
  stats.frames = capture->frames.load(std::memory_order_relaxed);
  stats.read_errors = capture->read_errors.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(capture->stats_lock);
  pcap_stat now{};
  // A saved capture has no statistics; nothing is dropped from a file.
  if (!capture->from_file && pcap_stats(capture->pcap.get(), &now) == 0) {
    // Growth modulo 2^32: the 32-bit counts of libpcap may wrap.
    capture->dropped_kernel += static_cast<std::uint32_t>(now.ps_drop - capture->last_drop);
    capture->dropped_interface += static_cast<std::uint32_t>(now.ps_ifdrop - capture->last_ifdrop);
    capture->last_drop = now.ps_drop;
    capture->last_ifdrop = now.ps_ifdrop;
  }
  stats.dropped_kernel = capture->dropped_kernel;
  stats.dropped_interface = capture->dropped_interface;
  return kIpSpyOk;
}

}  // namespace ferlux
