// HandleCommand on arbitrary command lines against a fixed rules list, the
// replies going to a sink. The input is a stream of lines ended by CR LF as a
// session would cut them (at most 253 bytes each); they are answered in
// order until one ends the session.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "rules/rule.h"
#include "server/protocol.h"
#include "support/run_state.h"

namespace {

// The longest line a session hands over: with its CR LF it fills 255 of the
// 256 bytes of the receive buffer.
constexpr std::size_t kLongestLine = 253;

const ferlux::Ledger& FixedLedger() {
  static const ferlux::Ledger& ledger = []() -> const ferlux::Ledger& {
    ferlux::RuleList list;
    ferlux::fuzz::AppendFixedRules(list);
    for (std::size_t n = 0; n < list.Count(); ++n) {
      list.CounterAtStartUp(n).value = n == 0 ? ~std::uint64_t{0} : 1000003 * n;
    }
    return ferlux::fuzz::LedgerOf(list);
  }();
  return ledger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferlux;
  ResetRunState();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::SinkConnection sink;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find("\r\n", start);
    if (end == std::string_view::npos) end = input.size();
    std::string line(input.substr(start, std::min(end - start, kLongestLine)));
    start = end + 2;
    sink.Clear();
    const bool goes_on = HandleCommand(sink, line, FixedLedger(), fuzz::FixedInterfaces());
    if (!goes_on) break;
    fuzz::Check(sink.LastByte() == 0, "a reply did not end with the 0 byte");
  }
  return 0;
}
