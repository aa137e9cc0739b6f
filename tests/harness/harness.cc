/*
 * Starts the service as a child process, gathers what it prints, and talks to it through signals,
 * named semaphores and TCP connections on the loopback address. Spawn connects the child's output
 * to two pipes, and a collector thread moves the bytes into strings that the test thread reads
 * under a mutex. Waiting for the child also joins that thread, so output read after Wait is
 * complete. The socket helpers measure each call against one deadline, and a failed connection
 * shows as a negative descriptor, which makes later calls do nothing.
 */
#include "tests/harness/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/system_call.h"

extern char** environ;

namespace ferlux::testing {

namespace fs = std::filesystem;
extern bool isolated;  // set by isolate_main.cc

// The variable is read on each call, so a test can put another program in front by changing it, as
// UnprivilegedTest does with setpriv.
std::string FerluxExe() {
  const char* exe = std::getenv("FERLUX_EXE");
  return exe != nullptr ? exe : "ferlux";
}

std::string SourcePath(const std::string& relative) {
  return std::string(FERLUX_SOURCE_DIR) + "/" + relative;
}

bool IsRoot() { return geteuid() == 0; }
bool IsIsolated() { return isolated; }

namespace {

// Argument and environment arrays are built before the fork, because a child of a threaded process
// should not allocate memory before execve. Their pointers refer into argv_text and env_text,
// which must not change after that point.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& cwd, int* out_fd, int* err_fd) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of other children, whose copies of the write ends
  // would hold back end of file. The dup2 copies at 1 and 2 do not inherit the flag and survive
  // execve.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return -1;
  const std::string exe = FerluxExe();
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    // _exit skips the exit handlers and stdio buffers copied from the test program. Status 126
    // means the directory could not be entered, 127 that the program could not be executed.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, the collector would never see end of file and joining it
  // would hang.
  close(out_pipe[1]);
  close(err_pipe[1]);
  *out_fd = out_pipe[0];
  *err_fd = err_pipe[0];
  return pid;
}

// A child ended by a signal gives -1, the same value Wait stores after a time-out.
int DecodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

FerluxProcess::FerluxProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& cwd) {
  pid_ = Spawn(args, env, cwd, &out_fd_, &err_fd_);
  collector_ = std::thread([this] { Collect(); });
}

// The descriptors are closed last, since the collector polls them until it is joined.
FerluxProcess::~FerluxProcess() {
  if (!ended_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (collector_.joinable()) collector_.join();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Reading both pipes all the time keeps the child from blocking on a full one. The loop ends at
// end of file on both, not at the child's exit.
void FerluxProcess::Collect() {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (RetryOnInterrupt([&] { return poll(fds, 2, 200); }) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        // poll ignores a negative descriptor and clears its revents, so the finished pipe is not
        // counted twice.
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    }
  }
}

bool FerluxProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                                  std::size_t from) {
  // The search covers standard output only; a from equal to an earlier length of Out() skips what
  // was printed before.
  return WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_.find(text, from) != std::string::npos;
      },
      timeout);
}

std::string FerluxProcess::Out() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string FerluxProcess::Err() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

void FerluxProcess::Signal(int signal) {
  // Once reaped, the process id may belong to another process.
  if (!ended_) kill(pid_, signal);
}

// Also reaps the child and keeps its exit code; ended_ then prevents a second waitpid on the same
// id.
bool FerluxProcess::Running() {
  if (ended_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    exit_code_ = DecodeStatus(status);
    return false;
  }
  return true;
}

int FerluxProcess::Wait(std::chrono::milliseconds timeout) {
  if (!WaitUntil([&] { return !Running(); }, timeout)) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
    exit_code_ = -1;
  }
  // The last output can still be in the pipes when the child has ended; joining makes Out() and
  // Err() complete.
  if (collector_.joinable()) collector_.join();
  return exit_code_;
}

RunResult RunFerlux(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& cwd, std::chrono::milliseconds timeout) {
  FerluxProcess process(args, env, cwd);
  RunResult result;
  result.exit_code = process.Wait(timeout);
  result.out = process.Out();
  result.err = process.Err();
  return result;
}

RunResult SendCommand(const std::string& command) { return RunFerlux({"-S", command}); }

// Any name other than the first three posts the reload semaphore. Without O_CREAT, sem_open fails
// if the semaphore does not exist, and the result is false.
bool PostSignal(const std::string& command) {
  const std::string name = command == "STOP"      ? "/FERLUXSTOPSEM"
                           : command == "GETSTAT" ? "/FERLUXGETSTAT"
                           : command == "RESET"   ? "/FERLUXRESET"
                                                  : "/FERLUXRELOAD";
  sem_t* handle = sem_open(name.c_str(), 0);
  if (handle == SEM_FAILED) return false;
  sem_post(handle);
  sem_close(handle);
  return true;
}

// The redirection comes last, so a command ending in "> file" sends its errors to that file too.
bool Shell(const std::string& command) { return std::system((command + " 2>&1").c_str()) == 0; }

bool AddVethPair(const std::string& first, const std::string& second) {
  if (!Shell("ip link add " + first + " type veth peer name " + second)) return false;
  for (const std::string& name : {first, second}) {
    // Set before the link comes up, because an interface with IPv6 enabled sends packets of its
    // own. The result is not checked.
    Shell("sysctl -qw net.ipv6.conf." + name + ".disable_ipv6=1");
    if (!Shell("ip link set " + name + " up")) return false;
  }
  return true;
}

// Inside single quotes only the quote itself is special: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  // Port 0 lets the kernel choose a free port, which getsockname reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

Client::Client(std::uint16_t port, std::chrono::milliseconds patience) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // The listener thread starts listening after the bind, so right after
  // "Ready." a connection can still be refused for a moment.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Only a refused connection is retried, each time on a new socket, and at least one attempt is
  // made even with no patience.
  for (;;) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
    // Read before close, which may change errno.
    const bool refused = errno == ECONNREFUSED;
    close(fd_);
    fd_ = -1;
    if (!refused || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Client::Send(const std::string& data) {
  // Without MSG_NOSIGNAL, writing to a connection the service has closed would raise SIGPIPE and
  // end the test program.
  if (fd_ >= 0) send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
}

namespace {

// One read of at most `limit` bytes, waiting up to the deadline. Returns
// bytes read, 0 on close, -1 on time-out or error.
ssize_t ReadSome(int fd, char* buffer, std::size_t limit,
                 std::chrono::steady_clock::time_point deadline) {
  // The deadline is absolute, so repeated reads share one time limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return -1;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
  return recv(fd, buffer, limit, 0);
}

}  // namespace

std::string Client::ReadUntilZero(std::chrono::milliseconds timeout) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char c;
  while (fd_ >= 0) {
    // Reading single bytes leaves whatever follows the zero in the socket for the next call. The
    // zero is kept in the result; its absence tells the caller of a close, time-out or error.
    if (ReadSome(fd_, &c, 1, deadline) <= 0) break;
    data += c;
    if (c == '\0') break;
  }
  return data;
}

std::string Client::ReadBytes(std::size_t n, std::chrono::milliseconds timeout) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (fd_ >= 0 && data.size() < n) {
    // The limit keeps bytes beyond n in the socket; a close or time-out returns fewer than n.
    const ssize_t got = ReadSome(fd_, buffer, std::min(sizeof buffer, n - data.size()), deadline);
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

// Discards remaining data until the peer closes; a reset counts as closed too.
bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (fd_ >= 0) {
    const ssize_t got = ReadSome(fd_, buffer, sizeof buffer, deadline);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
  return false;
}

// An empty line is kept, but a final line end adds none: "a\r\n\r\nb\r\n" gives "a", "" and "b".
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// With no zero byte in the reply, reading goes on until the service closes the connection. An
// empty result stands for any failure as well as an empty body.
std::string HttpGet(std::uint16_t port, const std::string& target) {
  Client client(port, std::chrono::milliseconds(500));
  if (!client.connected()) return "";
  client.Send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  // A scrape of a thousand rules takes a while under the sanitizers.
  const std::string reply = client.ReadUntilZero(std::chrono::seconds(30));
  const std::size_t body = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.find(" 200 ") == std::string::npos ||
      body == std::string::npos) {
    return "";
  }
  return reply.substr(body + 4);
}

long long MetricValue(const std::string& scrape, const std::string& series) {
  // The newline and space make the whole series name match. In "# x\nup 7" the series "up" is
  // found at 3, and the number starts at 3 + 2 + 2 = 7.
  const std::size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(scrape.substr(at + series.size() + 2));
}

}  // namespace ferlux::testing
