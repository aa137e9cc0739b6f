// Test harness for end-to-end tests: temporary directories, the real ferlux
// executable started as a child process with its output captured, and
// loopback connections.
#ifndef FERLUX_TESTS_HARNESS_HARNESS_H_
#define FERLUX_TESTS_HARNESS_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/temp_dir.h"

namespace ferlux::testing {

// Path of the ferlux executable under test (FERLUX_EXE).
std::string FerluxExe();
// Path of a file in the source tree, e.g. SourcePath("examples/ferlux.cfg").
std::string SourcePath(const std::string& relative);
bool IsRoot();
// True when main() gave this test program its own /dev/shm and network.
bool IsIsolated();

struct RunResult {
  std::string out;     // standard output
  std::string err;     // standard error
  int exit_code = -1;  // -1 when it had to be killed
};

// Runs ferlux with args to its end (killing it after timeout). env entries
// are "NAME=value" added to the environment; cwd "" keeps the current one.
RunResult RunFerlux(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    const std::string& cwd = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A running ferlux whose output is collected in the background.
class FerluxProcess {
 public:
  FerluxProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                const std::string& cwd = "");
  // Kills the process if it still runs.
  ~FerluxProcess();
  FerluxProcess(const FerluxProcess&) = delete;
  FerluxProcess& operator=(const FerluxProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard output holds text (from byte `from` on); false on
  // time-out or when the process ended without printing it.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     std::size_t from = 0);
  std::string Out();
  std::string Err();
  void Signal(int signal);
  // Waits for the process to end and returns its exit code (-1 when it had
  // to be killed after the time-out, or ended by a signal).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Running();

 private:
  void Collect();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool ended_ = false;
  int exit_code_ = -1;
  std::mutex mutex_;  // guards out_ and err_
  std::string out_;
  std::string err_;
  std::thread collector_;
};

// Sends "-S <command>" from a second copy; returns its result once the
// service has acted on it.
RunResult SendCommand(const std::string& command);
// Only posts the control signal of command (STOP, GETSTAT, RESET, RELOAD),
// as the service's own semaphore, without waiting for anything. False when
// there is none.
bool PostSignal(const std::string& command);

// Polls predicate every 20 ms until it holds or the time-out passes.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

// Sets an environment variable for the lifetime of the object, e.g.
// FERLUX_EXE to start an installed copy or a wrapper in front of ferlux.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs a shell command (output to the test log); true when it exited 0.
bool Shell(const std::string& command);
// Makes the veth pair first-second in this namespace, both ends up and
// without IPv6 (so that only the frames a test sends pass); true on success.
bool AddVethPair(const std::string& first, const std::string& second);
// text in single quotes, safe as one word of a shell command.
std::string ShellQuote(const std::string& text);

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t FreePort();

// A blocking TCP connection to 127.0.0.1:port (fd, -1 on failure). A
// refused connection is tried again for `patience`.
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds patience = std::chrono::seconds(3));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Send(const std::string& data);
  // Reads until a 0 byte arrives (included in the result), the peer closes
  // or the time-out passes.
  std::string ReadUntilZero(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads exactly n bytes (fewer on close or time-out).
  std::string ReadBytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer has closed (reads until EOF, discarding data).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();

 private:
  int fd_ = -1;
};

// The body of an HTTP/1.0 GET on 127.0.0.1:port; empty on failure or a
// status other than 200.
std::string HttpGet(std::uint16_t port, const std::string& target);

// The value of one series of a scrape in Prometheus's text format, given
// with its labels as the scrape writes them; -1 when there is none.
long long MetricValue(const std::string& scrape, const std::string& series);

// Splits text at CR LF into lines (without their ends).
std::vector<std::string> SplitCrLf(const std::string& text);

}  // namespace ferlux::testing

#endif  // FERLUX_TESTS_HARNESS_HARNESS_H_
