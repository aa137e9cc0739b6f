#include "capture/ipspy.h"

#include <linux/if_packet.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <stdio_ext.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/mutex.h"

namespace ferlux {
namespace {

// A live interface: a ring large enough that bursts are not dropped while
// the accounting stage falls behind its lanes, and a short block time-out so
// that a quiet link still hands over its frames soon. Not immediate mode:
// waking per frame costs about 40 % of the capture rate.
constexpr int kRingBytes = 32 * 1024 * 1024;
constexpr int kBlockTimeoutMs = 10;
constexpr int kPollMs = 100;
// libpcap's pseudo-interface that captures on all interfaces at once.
constexpr std::string_view kAnyDevice = "any";

struct PcapCloser {
  void operator()(pcap_t* pcap) const { pcap_close(pcap); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapCloser>;

// One open capture. Owned by the table below; after IpSpyInit only the
// thread reading the handle touches it.
struct Capture {
  std::string name;          // the interface (live)
  bool promiscuous = false;  // live: opened in promiscuous mode
  std::string read_error;    // libpcap's text of the last failed read
  PcapHandle pcap;
  int link_type = 0;  // libpcap's DLT_*
  int fd = -1;        // live: descriptor to poll
  bool from_file = false;
  bool at_end = false;  // file: its last frame has been handed on
  // A sink ended the last read, and libpcap still holds the request to
  // break (a file's read keeps it when it has handed frames over).
  bool break_pending = false;
  // live: the fanout group the socket is one of (0: none), joined again
  // when the capture is opened anew.
  std::uint32_t fanout_group = 0;
};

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
Mutex open_mutex;
std::vector<std::unique_ptr<Capture>> owned_captures GUARDED_BY(open_mutex);
std::vector<Prepared> prepared GUARDED_BY(open_mutex);

// Handle -> capture, read per frame without a lock: a slot is published
// (release) after its capture is complete and never changes afterwards.
std::array<std::atomic<Capture*>, kMaxCaptures> published{};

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
  // On the device that captures every interface, the cooked v2 header names
  // the interface of each frame, so that the two views of a forwarded packet
  // can be told apart. An older library without it keeps its default.
  if (name == kAnyDevice) pcap_set_datalink(p, DLT_LINUX_SLL2);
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
  capture->link_type = pcap_datalink(pcap.get());
  capture->fd = fd;
  capture->pcap = std::move(pcap);
  return capture;
}

std::unique_ptr<Capture> NamedLiveCapture(const std::string& name, bool promiscuous,
                                          PcapHandle pcap) {
  std::unique_ptr<Capture> capture = LiveCapture(std::move(pcap));
  if (capture) {
    capture->name = name;
    capture->promiscuous = promiscuous;
  }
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
  // The file is read by its capture thread only: stdio need not lock it
  // around every read of a record.
  if (std::FILE* file = pcap_file(pcap.get())) __fsetlocking(file, FSETLOCKING_BYCALLER);
  auto capture = std::make_unique<Capture>();
  capture->link_type = pcap_datalink(pcap.get());
  capture->from_file = true;
  capture->pcap = std::move(pcap);
  return capture;
}

std::unique_ptr<Capture> OpenLiveLocked(const std::string& name)
    EXCLUSIVE_LOCKS_REQUIRED(open_mutex) {
  auto ready = std::find_if(prepared.begin(), prepared.end(),
                            [&](const Prepared& p) { return p.name == name; });
  bool promiscuous = false;
  if (ready != prepared.end()) {
    // The mode stays for later sockets of the same interface (a fanout).
    promiscuous = (ready->mode & kReceivePromiscuous) != 0;
    PcapHandle pcap = std::move(ready->pcap);
    if (pcap) return NamedLiveCapture(name, promiscuous, std::move(pcap));
  }
  int warning = 0;
  PcapHandle pcap = ActivateLive(name, promiscuous, warning);
  if (!pcap) return nullptr;
  return NamedLiveCapture(name, promiscuous, std::move(pcap));
}

Capture* Lookup(std::int32_t handle) {
  if (handle < 0 || static_cast<std::size_t>(handle) >= kMaxCaptures) return nullptr;
  return published[static_cast<std::size_t>(handle)].load(std::memory_order_acquire);
}

// Frames captured during the last block time-out, and some margin for the
// wake-up, may still be on their way when a read finds nothing.
static_assert(kIpSpyStragglersUs >= 2 * kBlockTimeoutMs * 1000);

void WaitReadable(const Capture& capture) {
  pollfd entry{capture.fd, POLLIN, 0};
  // EINTR and time-outs alike send the caller back to read once more.
  poll(&entry, 1, kPollMs);
}

void HandOverFrame(const Capture& capture, const pcap_pkthdr& header, const std::uint8_t* data,
                   std::span<std::uint8_t> buffer, IpSpyFrame& frame) {
  frame.timestamp_us = ipspy_detail::TimestampUs(header.ts);
  frame.link_index = ipspy_detail::LinkIndexOf(capture.link_type, data, header.caplen);
  frame.link_type = capture.link_type;
  frame.length = header.len;
  frame.captured = static_cast<std::uint16_t>(
      std::min<std::size_t>({header.caplen, buffer.size(), std::size_t{0xFFFF}}));
  std::memcpy(buffer.data(), data, frame.captured);
}

// Puts the socket fd into fanout group, or into a new group (group 0),
// whose number group then receives. False after RecordError.
bool JoinFanoutGroup(int fd, std::uint32_t& group) {
  // By flow: the frames of one flow keep their order on one socket, and the
  // fragments of a datagram are put together first so that they go along.
  const int mode = PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG |
                   (group == 0 ? PACKET_FANOUT_FLAG_UNIQUEID : 0);
  const int value = static_cast<int>(group & 0xFFFF) | mode << 16;
  if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &value, sizeof value) != 0) {
    RecordError(errno, std::string("PACKET_FANOUT: ") + std::strerror(errno));
    return false;
  }
  if (group != 0) return true;
  int joined = 0;
  socklen_t length = sizeof joined;
  if (getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &joined, &length) != 0) {
    RecordError(errno, std::string("PACKET_FANOUT: ") + std::strerror(errno));
    return false;
  }
  group = static_cast<std::uint32_t>(joined) & 0xFFFF;
  return true;
}

// IpSpyReadFrames's sink behind IpSpyReadFramesTo.
struct FunctionSink {
  IpSpyFrameSink sink;
  void* context;
  bool Take(const IpSpyFrameView& frame) const { return sink(context, frame); }
};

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
  MutexLock lock(open_mutex);
  std::erase_if(prepared, [&](const Prepared& p) { return p.name == name; });
  prepared.push_back(std::move(entry));
  return not_supported ? kIpSpyPromiscNotSupported : kIpSpyOk;
}

std::uint32_t IpSpyInit(std::int32_t& handle, const std::string& name) {
  handle = -1;
  MutexLock lock(open_mutex);
  if (owned_captures.size() >= kMaxCaptures) return kIpSpyNoRoom;
  const char* file = ReplayFile(name);
  std::unique_ptr<Capture> capture = file != nullptr ? FileCapture(file) : OpenLiveLocked(name);
  if (!capture) return kIpSpySocketError;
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

std::uint32_t IpSpyReadFrame(std::int32_t handle, std::span<std::uint8_t> buffer,
                             IpSpyFrame& frame) {
  frame = IpSpyFrame{};
  Capture* capture = Lookup(handle);
  if (capture == nullptr) return kIpSpyInvalidHandle;
  if (capture->at_end) return kIpSpyEnd;
  for (int attempt = 0; attempt < 2; ++attempt) {
    pcap_pkthdr* header = nullptr;
    const std::uint8_t* data = nullptr;
    const int status = pcap_next_ex(capture->pcap.get(), &header, &data);
    if (status == 1) {
      HandOverFrame(*capture, *header, data, buffer, frame);
      return kIpSpyOk;
    }
    if (status < 0) {
      capture->at_end = capture->from_file;
      // The end of a file is not an error; a damaged file ends where it breaks.
      if (status == PCAP_ERROR_BREAK && capture->from_file) return kIpSpyEnd;
      return kIpSpyReadFailed;
    }
    // Nothing there: wait once for the descriptor, then look again.
    if (attempt == 0) WaitReadable(*capture);
  }
  frame.timestamp_us = RealTimeUs() - kIpSpyStragglersUs;
  return kIpSpyIdle;
}

std::uint32_t IpSpyReadFrames(std::int32_t handle, int max_frames, IpSpyFrameSink sink,
                              void* context, std::int64_t& idle_timestamp_us) {
  FunctionSink function{sink, context};
  return IpSpyReadFramesTo(handle, max_frames, function, idle_timestamp_us);
}

namespace ipspy_detail {

std::uint32_t ReadFrames(std::int32_t handle, int max_frames, pcap_handler handler,
                         Dispatch& dispatch, std::int64_t& idle_timestamp_us) {
  Capture* capture = Lookup(handle);
  if (capture == nullptr) return kIpSpyInvalidHandle;
  if (capture->at_end) return kIpSpyEnd;
  dispatch.pcap = capture->pcap.get();
  dispatch.link_type = capture->link_type;
  auto* user = reinterpret_cast<u_char*>(&dispatch);
  if (capture->break_pending) {
    // Takes the request back: the read returns at once, with no frame.
    capture->break_pending = false;
    pcap_dispatch(capture->pcap.get(), 1, handler, user);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int status = pcap_dispatch(capture->pcap.get(), max_frames, handler, user);
    if (dispatch.ended_by_sink) {
      capture->break_pending = status >= 0;
      return kIpSpyOk;
    }
    if (status > 0) return kIpSpyOk;
    if (status < 0) {
      // A damaged file ends where it breaks.
      capture->at_end = capture->from_file;
      capture->read_error = pcap_geterr(capture->pcap.get());
      return kIpSpyReadFailed;
    }
    // A file that hands over nothing is at its end.
    if (capture->from_file) {
      capture->at_end = true;
      return kIpSpyEnd;
    }
    // Nothing there: wait once for the descriptor, then look again.
    if (attempt == 0) WaitReadable(*capture);
  }
  idle_timestamp_us = RealTimeUs() - kIpSpyStragglersUs;
  return kIpSpyIdle;
}

}  // namespace ipspy_detail

std::uint32_t IpSpyJoinFanout(std::int32_t handle, std::uint32_t& group) {
  Capture* capture = Lookup(handle);
  if (capture == nullptr) return kIpSpyInvalidHandle;
  if (capture->from_file) return kIpSpyInvalidParameter;
  if (!JoinFanoutGroup(pcap_fileno(capture->pcap.get()), group)) return kIpSpySocketError;
  capture->fanout_group = group;
  return kIpSpyOk;
}

std::string IpSpyReadError(std::int32_t handle) {
  const Capture* capture = Lookup(handle);
  if (capture == nullptr) return "no such capture";
  return capture->read_error.empty() ? "read failed" : capture->read_error;
}

std::uint32_t IpSpyReopen(std::int32_t handle) {
  Capture* capture = Lookup(handle);
  if (capture == nullptr) return kIpSpyInvalidHandle;
  if (capture->from_file) return kIpSpyInvalidParameter;
  int warning = 0;
  PcapHandle pcap = ActivateLive(capture->name, capture->promiscuous, warning);
  if (!pcap) return kIpSpySocketError;
  std::unique_ptr<Capture> fresh = LiveCapture(std::move(pcap));
  if (!fresh) return kIpSpySocketError;
  std::uint32_t group = capture->fanout_group;
  if (group != 0 && !JoinFanoutGroup(fresh->fd, group)) return kIpSpySocketError;
  // Only the reading thread touches the capture once it is published.
  capture->pcap = std::move(fresh->pcap);
  capture->fd = fresh->fd;
  capture->link_type = fresh->link_type;
  capture->break_pending = false;
  capture->read_error.clear();
  return kIpSpyOk;
}

std::uint32_t IpSpyStatistics(std::int32_t handle, std::uint32_t& kernel_drops,
                              std::uint32_t& interface_drops) {
  kernel_drops = 0;
  interface_drops = 0;
  Capture* capture = Lookup(handle);
  if (capture == nullptr) return kIpSpyInvalidHandle;
  if (capture->from_file) return kIpSpyOk;
  pcap_stat stats{};
  if (pcap_stats(capture->pcap.get(), &stats) != 0) return kIpSpyReadFailed;
  kernel_drops = stats.ps_drop;
  interface_drops = stats.ps_ifdrop;
  return kIpSpyOk;
}

bool IpSpyIsReplay(std::int32_t handle) {
  const Capture* capture = Lookup(handle);
  return capture != nullptr && capture->from_file;
}

ReplayEnd IpSpyReplayEnd() {
  const char* end = std::getenv("IPSPY_FILE_END");
  if (end == nullptr) return ReplayEnd::kNothing;
  if (strcasecmp(end, "stop") == 0) return ReplayEnd::kSaveAndStop;
  if (strcasecmp(end, "save") == 0) return ReplayEnd::kSave;
  return ReplayEnd::kNothing;
}

}  // namespace ferlux
