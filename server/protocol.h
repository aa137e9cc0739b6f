// The command protocol of the monitoring server. A client sends one command
// per line and reads the reply up to its 0 byte:
//   RULES [COMMENT mask | NUMBER list]     full text of the selected rules
//   COMMENTS [COMMENT mask | NUMBER list]  header, comment and counter
//   STAT [COMMENT mask | NUMBER list]      one counter line per rule
//   STATE                                  memory figures, users connected,
//                                          frames not decoded per interface
//   QUIT                                   ends the connection, no reply
//   HOSTS [rule|*] [n|ALL]                 the top n hosts (10) of a HOSTS rule
//                                          or of all, by sent plus received
//                                          bytes; ALL: every host, by address
//   COUNTS [COMMENT mask | NUMBER list]    per rule: action, period and
//                                          since-start bytes and packets,
//                                          comment
// Commands and keywords are case-insensitive, and any beginning of a command
// name selects the first command of that list that starts with it (the
// empty line is RULES). The rule replies begin with the echo line
// "Command: NAME Tick: seconds Period: start - now". A malformed filter is
// answered by the echo line alone and the end of the connection.
#ifndef FERLUX_SERVER_PROTOCOL_H_
#define FERLUX_SERVER_PROTOCOL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger.h"
#include "server/connection.h"
#include "support/error.h"
#include "support/run_state.h"

namespace ferlux {

// A malformed command parameter. Raised by the parameter parsing of the
// command protocol and caught only by HandleCommand; carries no message.
class EParamError : public Error {
 public:
  EParamError() : Error("") {}
};

// Largest piece of a reply handed to the connection at once.
inline constexpr std::size_t kReplyPieceSize = 1024;

// A NUMBER filter: rule numbers, where an entry with kRangeStart set starts a
// range whose last number is the next entry.
inline constexpr std::uint32_t kRangeStart = 0x80000000u;
using NumberList = std::vector<std::uint32_t>;

// The NUMBER value "0 - 3 , 8, 10-12" as entries; empty for an empty text.
// Raises EParamError for a value that does not start with a digit, a
// character other than ",", "-" or spaces after a number, an empty item, or
// a range without its last number ("1-").
NumberList ParseNumberList(std::string_view text);

// Answers one command line (without its CR LF; upper-cased in place) on
// connection. Returns true when the connection goes on, false when it must
// end: QUIT, an unknown command, a malformed parameter, or StopFlag set
// once the reply has been sent.
bool HandleCommand(Connection& connection, std::string& line, const Ledger& ledger,
                   const InterfaceTable& interfaces);

}  // namespace ferlux

#endif  // FERLUX_SERVER_PROTOCOL_H_
