/*
 * Writes messages to standard output and standard error, with a priority before each line when the
 * stream is the journal's. The Print functions hand complete text to WriteAll, which asks
 * StreamIsJournal, frames the text through WithPriority if needed, then writes and flushes under
 * one mutex shared by both streams.
 */
#include "support/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/mutex.h"

namespace ferlux {
namespace {

// Guards the stdio streams so that each call's bytes stay together.
Mutex console_mutex;

// The stream a service manager gave the process stays what it is for the
// process's life; decided once, at the first line.
bool StreamIsJournal(int fd) {
  static const bool stdout_journal = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO);
  static const bool stderr_journal = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return fd == STDERR_FILENO ? stderr_journal : stdout_journal;
}

void WriteAll(std::FILE* stream, std::string_view text, Priority priority) {
  const std::string framed =
      StreamIsJournal(fileno(stream)) ? WithPriority(text, priority) : std::string();
  // WithPriority returns at least the prefix, so an empty framed can only mean that the stream is
  // not the journal's.
  const std::string_view bytes = framed.empty() ? text : framed;
  MutexLock lock(console_mutex);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

bool ParseDecimal(std::string_view text, unsigned long long* value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // Demanding that end is the end of the text refuses "12x", where from_chars stops after 12.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

bool IsJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view value(journal_stream);
  const std::size_t colon = value.find(':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (colon == std::string_view::npos || !ParseDecimal(value.substr(0, colon), &device) ||
      !ParseDecimal(value.substr(colon + 1), &inode)) {
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  // An inode number is unique only within its device, so both numbers must match.
  return status.st_dev == device && status.st_ino == inode;
}

std::string WithPriority(std::string_view text, Priority priority) {
  const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::string framed = prefix;
  for (std::size_t i = 0; i < text.size(); ++i) {
    framed += text[i];
    // A final LF brings no prefix: for kInfo, "a\nb\n" becomes "<6>a\n<6>b\n", with no stray "<6>"
    // behind it.
    if (text[i] == '\n' && i + 1 < text.size()) framed += prefix;
  }
  return framed;
}

void PrintLine(std::string_view text, Priority priority) {
  std::string line(text);
  line += "\r\n";
  WriteAll(stdout, line, priority);
}

void PrintRaw(std::string_view text, Priority priority) { WriteAll(stdout, text, priority); }

void PrintSocketError(std::string_view text) {
  // Saved first, because building the string may allocate and change errno.
  const int error = errno;
  std::string line(text);
  line += ": ";
  line += std::strerror(error);
  line += "\r\n";
  WriteAll(stderr, line, Priority::kError);
}

}  // namespace ferlux
