// The per-frame half of IpSpyReadFramesTo: the capture library's callback,
// made for each sink type so that the sink's Take inlines into it. Included
// by ipspy.h only.
#ifndef FERLUX_CAPTURE_IPSPY_INL_H_
#define FERLUX_CAPTURE_IPSPY_INL_H_

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>

#include "capture/ipspy.h"
#include "packet/big_endian.h"

namespace ferlux {
namespace ipspy_detail {

// What one read hands the callback; the read fills in the capture's part.
struct Dispatch {
  void* sink = nullptr;
  pcap_t* pcap = nullptr;
  int link_type = 0;
  int frames = 0;
  bool ended_by_sink = false;
};

inline std::int64_t TimestampUs(const timeval& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_usec;
}

// On the device that captures every interface, the interface index that
// the cooked v2 header carries.
inline std::uint32_t LinkIndexOf(int link_type, const std::uint8_t* data, std::uint32_t captured) {
  if (link_type != DLT_LINUX_SLL2 || captured < 8) return 0;
  return BigEndian32(data + 4);
}

inline IpSpyFrameView ViewOf(const Dispatch& dispatch, const pcap_pkthdr& header,
                             const std::uint8_t* data) {
  IpSpyFrameView view;
  view.data = data;
  view.captured =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(header.caplen, kCaptureBufferSize));
  view.length = header.len;
  view.link_type = dispatch.link_type;
  view.timestamp_us = TimestampUs(header.ts);
  view.link_index = LinkIndexOf(dispatch.link_type, data, header.caplen);
  return view;
}

template <class Sink>
void OnFrame(u_char* user, const pcap_pkthdr* header, const u_char* data) {
  Dispatch& dispatch = *reinterpret_cast<Dispatch*>(user);
  ++dispatch.frames;
  if (!static_cast<Sink*>(dispatch.sink)->Take(ViewOf(dispatch, *header, data))) {
    dispatch.ended_by_sink = true;
    pcap_breakloop(dispatch.pcap);
  }
}

// IpSpyReadFrames with handler as the capture library's callback.
std::uint32_t ReadFrames(std::int32_t handle, int max_frames, pcap_handler handler,
                         Dispatch& dispatch, std::int64_t& idle_timestamp_us);

}  // namespace ipspy_detail

template <class Sink>
std::uint32_t IpSpyReadFramesTo(std::int32_t handle, int max_frames, Sink& sink,
                                std::int64_t& idle_timestamp_us) {
  ipspy_detail::Dispatch dispatch;
  dispatch.sink = &sink;
  return ipspy_detail::ReadFrames(handle, max_frames, ipspy_detail::OnFrame<Sink>, dispatch,
                                  idle_timestamp_us);
}

}  // namespace ferlux

#endif  // FERLUX_CAPTURE_IPSPY_INL_H_
