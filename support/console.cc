#include "support/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/mutex.h"

namespace ferlux {
namespace {

// Guards the stdio streams so that each call's bytes stay together.
Mutex console_mutex;

void WriteAll(std::FILE* stream, std::string_view text) {
  MutexLock lock(console_mutex);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void PrintLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  WriteAll(stdout, line);
}

void PrintRaw(std::string_view text) { WriteAll(stdout, text); }

void PrintSocketError(std::string_view text) {
  const int error = errno;
  std::string line(text);
  line += ": ";
  line += std::strerror(error);
  line += "\r\n";
  WriteAll(stderr, line);
}

}  // namespace ferlux
