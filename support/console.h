// The service's console: every message is one line ended by CR LF, written
// whole and flushed at once, so that a pipe or a service manager's log sees
// it as soon as it is printed.
//
// When a stream is the journal's (JOURNAL_STREAM names the device and inode
// of the descriptor, as systemd sets it for a service's output), every line
// on it begins with its syslog priority, "<3>", "<4>" or "<6>" (sd-daemon(3)),
// so that journalctl -p err finds the errors. Anywhere else (a terminal, a
// pipe, a file) the lines are written without it.
#ifndef FERLUX_SUPPORT_CONSOLE_H_
#define FERLUX_SUPPORT_CONSOLE_H_

#include <string>
#include <string_view>

namespace ferlux {

// The syslog priority of a message line.
enum class Priority {
  kError = 3,    // what ends a start, or a job that failed (a save, a read)
  kWarning = 4,  // worth an operator's look; the service goes on as asked
  kInfo = 6,     // what the service does
};

// Writes text and CR LF to standard output as one piece, then flushes.
// Safe to call from any thread; lines of different threads never mix. A
// text with CR LF inside is several lines, each with the priority.
void PrintLine(std::string_view text, Priority priority = Priority::kInfo);

// Writes text as it is (it brings its own line ends) and flushes.
void PrintRaw(std::string_view text, Priority priority = Priority::kInfo);

// The socket library's error report: text, ": " and strerror(errno) as one
// line on standard error. The only writer to standard error.
void PrintSocketError(std::string_view text);

// True iff journal_stream (the value of JOURNAL_STREAM, "device:inode" in
// decimal) names the file that descriptor fd is open on.
bool IsJournalStream(const char* journal_stream, int fd);

// text with "<N>" in front of every line: at its start and after every line
// end (LF) that is not the last character.
std::string WithPriority(std::string_view text, Priority priority);

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_CONSOLE_H_
