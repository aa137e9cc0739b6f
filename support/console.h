// The service's console: every message is one line ended by CR LF, written
// whole and flushed at once, so that a pipe or a service manager's log sees
// it as soon as it is printed.
#ifndef FERLUX_SUPPORT_CONSOLE_H_
#define FERLUX_SUPPORT_CONSOLE_H_

#include <string_view>

namespace ferlux {

// Writes text and CR LF to standard output as one piece, then flushes.
// Safe to call from any thread; lines of different threads never mix.
void PrintLine(std::string_view text);

// Writes text as it is (it brings its own line ends) and flushes.
void PrintRaw(std::string_view text);

// The socket library's error report: text, ": " and strerror(errno) as one
// line on standard error. The only writer to standard error.
void PrintSocketError(std::string_view text);

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_CONSOLE_H_
