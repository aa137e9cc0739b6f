// A captured frame of any link type through decoding into the packet value,
// classification against a fixed rules list by the classifier and by the
// plain walk (compared with each other and with a model), and the debug
// line.
//
// Input: byte 0 chooses the link type (below the count of decoded link types:
// one of them, any other value is taken as the link type itself), byte 1
// the receiving interface, bytes 2-3 the length on the wire, the rest is the
// captured frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "capture/capture_thread.h"
#include "capture/ipspy.h"
#include "fuzz/fuzz_support.h"
#include "rules/rule_set.h"
#include "support/run_state.h"

namespace {

constexpr std::size_t kHeaderBytes = 4;

const ferlux::RuleSet& FixedRuleSet() {
  static const std::shared_ptr<const ferlux::RuleSet> set = [] {
    ferlux::RuleList rules;
    ferlux::fuzz::AppendFixedRules(rules);
    return ferlux::RuleSet::Compile(rules);
  }();
  return *set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferlux;
  if (size < kHeaderBytes) return 0;
  const std::span<const int> decoded = DecodedLinkTypes();
  const int link_type = data[0] < decoded.size() ? decoded[data[0]] : data[0];
  const auto position = static_cast<std::uint8_t>(data[1] % fuzz::FixedInterfaces().Count());
  const auto frame_length = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  const std::size_t captured = std::min<std::size_t>(size - kHeaderBytes, kCaptureBufferSize);
  // Exactly the captured bytes, so that reading one byte past them is caught.
  std::vector<std::uint8_t> buffer(data + kHeaderBytes, data + kHeaderBytes + captured);

  ResetRunState();
  CapturedPacket frame;
  if (DecodeCapturedFrame(buffer, link_type, frame_length, 1, 0, position, frame) !=
      DropReason::kNone) {
    return 0;
  }
  const Packet& packet = frame.packet;
  fuzz::Check(packet.captured >= kPacketMinimum, "decoded packet shorter than 24 bytes");
  fuzz::Check(packet.captured <= buffer.size(), "more bytes captured than the frame holds");
  fuzz::Check(packet.payload_length <= kSignaturePayload &&
                  packet.payload_length + 20u <= std::max<unsigned>(packet.total_length, 20) &&
                  packet.payload_length + 20u <= std::max<unsigned>(packet.captured, 20),
              "the signature's payload reaches past the packet");
  fuzz::Check(frame.signature == PacketSignature(packet), "the signature is not the packet's");
  fuzz::CheckClassifier(FixedRuleSet(), packet, position);

  std::string line;
  FormatDebugLine(line, fuzz::FixedInterfaces().entries[position].name, packet,
                  MatchResult::kCounted);
  fuzz::Check(!line.empty(), "empty debug line");
  return 0;
}
