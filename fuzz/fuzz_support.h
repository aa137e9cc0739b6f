// What the fuzz targets share: the private directory the reader targets
// write their input files into, the split of one input into a main file and
// the file it includes, a collecting connection for the server targets, and
// the checks that turn a broken invariant into a finding.
#ifndef FERLUX_FUZZ_FUZZ_SUPPORT_H_
#define FERLUX_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger.h"
#include "packet/packet.h"
#include "rules/rule.h"
#include "rules/rule_set.h"
#include "server/connection.h"
#include "support/run_state.h"

namespace ferlux::fuzz {

// The two files of a reader target, named so that the main file reaches the
// second with "INCLUDE inc" and itself with "INCLUDE main".
inline constexpr char kMainFile[] = "main";
inline constexpr char kIncludedFile[] = "inc";

// Once per process, from LLVMFuzzerInitialize (reader_prelude.cc, linked
// into every reader target): makes a private directory
// below $TMPDIR (or /tmp), makes it the current directory, removes it at
// exit, and lowers the open-file limit, so that a deep chain of includes
// (an absolute path reaching a file of an earlier input) stays short. (The
// lexer refuses a file that is already being read, and its bound on INCLUDE
// lines per reading keeps files that include each other several times
// short.)
void PrepareReaderProcess();

// Writes the input as the two files: the bytes before the first 0xFF byte
// become kMainFile, the bytes after it kIncludedFile (empty without 0xFF);
// then puts the run state back to its start.
void StartReaderInput(const std::uint8_t* data, std::size_t size);

// The interfaces lan0, wan0 and ppp0, in that order.
const InterfaceTable& FixedInterfaces();

// Appends the rules the packet, statistics and command targets work on: calc
// and deny rules, port lists of every protocol, single ports and ranges,
// interface lists, masks, the calc-header flag, rules with and without a
// comment. Counters start at 0.
void AppendFixedRules(RuleList& rules);

// What matching one packet should add to each rule, worked out from the
// rules' own fields by a plain walk: every rule whose interface, address and
// port tests hold, in order, up to and including the first such deny rule;
// the frame length for calc-header rules, the IP total length otherwise.
// The packet's frame length is the length on the wire.
std::vector<std::uint64_t> ModelAdditions(const RuleList& rules, const Packet& packet,
                                          std::uint8_t position);

// What the classifier of rules adds to each rule for packet, and the same by
// the plain walk; a finding when they differ from each other or from the
// model.
void CheckClassifier(const RuleSet& rules, const Packet& packet, std::uint8_t position);

// The ledger of rules, with the counters they hold; kept until the process
// ends.
const Ledger& LedgerOf(const RuleList& rules);

// A finding: prints what broke to the error output and aborts, so that
// libFuzzer keeps the input.
[[noreturn]] void Fail(std::string_view what);
inline void Check(bool holds, std::string_view what) {
  if (!holds) Fail(what);
}

// A connection that keeps nothing but the facts the targets check: every
// piece within the documented size, and the last byte sent.
class SinkConnection final : public Connection {
 public:
  void Send(std::string_view data) override;
  void WaitWritable() override {}

  std::size_t BytesSent() const { return bytes_sent_; }
  // The last byte sent so far; -1 before the first.
  int LastByte() const { return last_byte_; }
  void Clear() {
    bytes_sent_ = 0;
    last_byte_ = -1;
  }

 private:
  std::size_t bytes_sent_ = 0;
  int last_byte_ = -1;
};

}  // namespace ferlux::fuzz

#endif  // FERLUX_FUZZ_FUZZ_SUPPORT_H_
