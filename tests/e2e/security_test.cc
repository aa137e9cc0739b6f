// Nobody else can control, stop or block the service: another user (nobody)
// plants the control signals and the instance lock in /dev/shm before the
// service starts, holds them open and locked, posts, truncates, and sends
// -S. Needs root to play both users, and this program's own /dev/shm. The
// service's own checks decide, not the kernel's fs.protected_* settings:
// nothing here depends on them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/statistics_helpers.h"
#include "tests/harness/harness.h"
#include "tests/harness/packets.h"
#include "tests/harness/text_pattern.h"

namespace ferlux::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// The user an unprivileged service runs as in these tests: not nobody, who
// plants.
constexpr uid_t kServiceUser = 4242;
constexpr int kFrames = 4;

const std::array<std::string, 3> kSignalNames = {"/FERLUXSTOPSEM", "/FERLUXGETSTAT",
                                                 "/FERLUXRESET"};
const std::string kLockFile = "/dev/shm/ferlux.lock";

std::string SignalFile(const std::string& name) { return "/dev/shm/sem." + name.substr(1); }

void BecomeNobody() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    ::_exit(120);
  }
}

// A process of nobody that made the three signals (mode 0666) and the lock
// file (mode 0666, a pid of 1, flock held) before any service ran, and keeps
// them all open. On Attack() it posts into its own handles, tries to open
// each signal by its name and to truncate each signal's file, and reports
// how many of those opens and truncates succeeded.
class Planter {
 public:
  Planter() {
    int to_child[2];
    int to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      Run(to_child[0], to_parent[1]);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    command_ = to_child[1];
    reply_ = to_parent[0];
    char ready = 0;
    ready_ = ::read(reply_, &ready, 1) == 1 && ready == 'r';
  }
  ~Planter() {
    if (pid_ <= 0) return;
    ::close(command_);  // the child ends when its command pipe closes
    ::close(reply_);
    ::waitpid(pid_, nullptr, 0);
  }
  Planter(const Planter&) = delete;
  Planter& operator=(const Planter&) = delete;

  bool ready() const { return ready_; }

  // Opens by name and truncates that succeeded; -1 when the child is gone.
  int Attack() {
    char reply = 0;
    if (::write(command_, "a", 1) != 1 || ::read(reply_, &reply, 1) != 1) return -1;
    return reply;
  }

 private:
  [[noreturn]] static void Run(int command, int reply) {
    BecomeNobody();
    ::umask(0);
    std::vector<sem_t*> held;
    for (const std::string& name : kSignalNames) {
      sem_t* handle = ::sem_open(name.c_str(), O_CREAT, 0666, 0);
      if (handle == SEM_FAILED) ::_exit(121);
      held.push_back(handle);
    }
    const int lock = ::open(kLockFile.c_str(), O_RDWR | O_CREAT, 0666);
    if (lock < 0 || ::write(lock, "1\n", 2) != 2 || ::flock(lock, LOCK_EX) != 0) ::_exit(122);
    if (::write(reply, "r", 1) != 1) ::_exit(123);
    char order = 0;
    while (::read(command, &order, 1) == 1) {
      char succeeded = 0;
      for (sem_t* handle : held) ::sem_post(handle);
      for (const std::string& name : kSignalNames) {
        sem_t* handle = ::sem_open(name.c_str(), 0);
        if (handle != SEM_FAILED) {
          ++succeeded;
          ::sem_post(handle);
        }
        if (::truncate(SignalFile(name).c_str(), 0) == 0) ++succeeded;
      }
      if (::write(reply, &succeeded, 1) != 1) break;
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int command_ = -1;
  int reply_ = -1;
  bool ready_ = false;
};

struct stat StatusOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) status.st_uid = static_cast<uid_t>(-1);
  return status;
}

class ControlTakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot() || !IsIsolated()) {
      GTEST_SKIP() << "needs root to plant as another user, and a /dev/shm of this test's own";
    }
    // Readable by every user: the unprivileged service reads them too.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    std::vector<PcapRecord> records;
    for (std::uint16_t id = 1; id <= kFrames; ++id) {
      const Bytes packet = Ipv4Packet({.id = id, .payload = 40});
      frame_bytes_ += packet.size();
      records.push_back({EthernetFrame(packet)});
    }
    WritePcap(dir_.File("lo.pcap"), kLinkEthernet, records);
    ::chmod(dir_.File("lo.pcap").c_str(), 0644);
    dir_.Write("rules.lst", "RULE CALC\n  COMMENT all\nEND\n");
    fs::create_directory(stat_dir_);
    config_ = dir_.Write("ferlux.cfg", "INTERFACE lo\nRULES " + dir_.File("rules.lst") +
                                           "\nSTATFILE " + stat_file_ + "\nSAVESTATFREQ 0\n");
  }

  std::vector<std::string> Env() const { return {"IPSPY_FILE_lo=" + dir_.File("lo.pcap")}; }

  TempDir dir_;
  const std::string stat_dir_ = dir_.File("stat");
  const std::string stat_file_ = stat_dir_ + "/ferlux.stat";
  std::string config_;
  std::uint64_t frame_bytes_ = 0;
};

TEST_F(ControlTakeoverTest, RootServiceOwnsWhatNobodyPlantedAndObeysNobodysPostsNever) {
  Planter planter;
  ASSERT_TRUE(planter.ready());

  FerluxProcess service({"-D", config_}, Env());
  ASSERT_TRUE(service.WaitForOutput("Ready.\r\n")) << service.Out();
  EXPECT_EQ(service.Out().find("already running"), std::string::npos) << service.Out();
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(service.Out(), "lo: ") == kFrames; }))
      << service.Out();

  for (const std::string& file : {SignalFile(kSignalNames[0]), SignalFile(kSignalNames[1]),
                                  SignalFile(kSignalNames[2]), kLockFile}) {
    const struct stat status = StatusOf(file);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << file;
    EXPECT_EQ(status.st_uid, 0u) << file;
    EXPECT_EQ(status.st_mode & 07777, 0600u) << file;
  }
  EXPECT_EQ(ReadFile(kLockFile), std::to_string(service.pid()) + "\n");

  // The handles nobody kept lead to the removed signals; the names are
  // root's now and cannot be opened, posted or truncated by nobody.
  EXPECT_EQ(planter.Attack(), 0);
  // -S as nobody is refused as such, not taken for a stopped service.
  const std::string stop_as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                                     ShellQuote(FerluxExe()) + " -S STOP >" +
                                     ShellQuote(dir_.File("nobody.out"));
  EXPECT_EQ(WEXITSTATUS(std::system(stop_as_nobody.c_str())), 77);
  EXPECT_EQ(dir_.Read("nobody.out"),
            "Ferlux 1.0.0 - IP traffic accounting\r\n\r\nPermission denied: " + kLockFile + "\r\n");

  // Longer than a control cycle: a post that reached the service would
  // have been acted on.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(service.Running());
  EXPECT_EQ(service.Out().find("received"), std::string::npos) << service.Out();

  const RunResult stop = SendCommand("STOP");
  EXPECT_EQ(stop.exit_code, 0) << stop.out;
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_EQ(CountersOf(ReadFile(stat_file_)), std::vector<std::uint64_t>{frame_bytes_})
      << "no reset reached the counters";
  EXPECT_EQ(Occurrences(service.Out(), "STOP received"), 1u) << service.Out();
}

// What another user planted 0600 before an unprivileged service started: the
// start ends with 69 and names the file and its owner.
struct Plant {
  const char* name;
  std::string file;
  std::string line;
};

void PrintTo(const Plant& plant, std::ostream* os) { *os << plant.name; }

class ForeignPlantTest : public ControlTakeoverTest, public ::testing::WithParamInterface<Plant> {};

TEST_P(ForeignPlantTest, RefusesTheStartOfAnUnprivilegedServiceNamingTheOwner) {
  ASSERT_EQ(::chown(stat_dir_.c_str(), kServiceUser, kServiceUser), 0);
  const std::string& file = GetParam().file;
  if (file == kLockFile) {
    dir_.Write("planted", "1\n");
    fs::copy_file(dir_.File("planted"), file);
  } else {
    sem_t* handle = ::sem_open(kSignalNames[0].c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(handle, SEM_FAILED);
    ::sem_close(handle);
  }
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::chown(file.c_str(), kNobody, kNogroup), 0);

  const std::string id = std::to_string(kServiceUser);
  const std::string ferlux = FerluxExe();
  const ScopedEnv exe("FERLUX_EXE", "/usr/bin/setpriv");
  const RunResult run =
      RunFerlux({"--reuid=" + id, "--regid=" + id, "--clear-groups", ferlux, config_}, Env());
  EXPECT_EQ(run.exit_code, 69) << run.out;
  EXPECT_NE(run.out.find(GetParam().line + "\"" + file +
                         "\" belongs to user nobody (uid 65534), and only that user or root may "
                         "remove it\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Ready."), std::string::npos) << run.out;
  EXPECT_EQ(StatusOf(file).st_uid, kNobody) << "left as it was";
  ::unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForeignPlantTest,
    ::testing::Values(Plant{"lock", kLockFile, "Cannot lock \"" + kLockFile + "\": "},
                      Plant{"signal", SignalFile(kSignalNames[0]),
                            "Cannot create control signal " + kSignalNames[0] + ": "}));

// The unit's service runs as its own user; an operator's root start beside
// it meets a real instance, not a plant, and is refused as ever.
TEST_F(ControlTakeoverTest, RootStartBesideAServiceOfAnotherUserIsRefusedWithItsPid) {
  ASSERT_EQ(::chown(stat_dir_.c_str(), kServiceUser, kServiceUser), 0);
  const std::string id = std::to_string(kServiceUser);
  const std::string ferlux = FerluxExe();
  std::optional<FerluxProcess> service;
  {
    const ScopedEnv exe("FERLUX_EXE", "/usr/bin/setpriv");
    service.emplace(std::vector<std::string>{"--reuid=" + id, "--regid=" + id, "--clear-groups",
                                             ferlux, config_},
                    Env());
  }
  ASSERT_TRUE(service->WaitForOutput("Ready.\r\n")) << service->Out();
  EXPECT_EQ(StatusOf(kLockFile).st_uid, kServiceUser);

  const RunResult second = RunFerlux({config_}, Env());
  EXPECT_EQ(second.exit_code, 75) << second.out;
  EXPECT_NE(second.out.find("Ferlux is already running (pid " + std::to_string(service->pid()) +
                            ").\r\n"),
            std::string::npos)
      << second.out;
  EXPECT_TRUE(service->Running());
  EXPECT_EQ(SendCommand("STOP").exit_code, 0) << "root controls the other user's service";
  EXPECT_EQ(service->Wait(), 0);
}

// STATFILE in a world-writable directory with the sticky bit, where nobody
// plants names before a root service's first save.
TEST_F(ControlTakeoverTest, StatisticsFileCannotBeRedirectedOrForgedByAnotherUser) {
  const std::string public_dir = dir_.File("public");
  fs::create_directory(public_dir);
  fs::permissions(public_dir, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  const std::string victim = dir_.Write("victim", "root's own bytes\n");
  const std::string stat_file = public_dir + "/ferlux.stat";
  const std::string config =
      dir_.Write("public.cfg", "INTERFACE lo\nRULES " + dir_.File("rules.lst") + "\nSTATFILE " +
                                   stat_file + "\nSAVESTATFREQ 0\n");
  std::vector<std::string> env = Env();
  env.push_back("IPSPY_FILE_END=stop");
  const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";

  // A link to a root file: not followed, and the line says why.
  ASSERT_TRUE(Shell(as_nobody + "ln -s " + ShellQuote(victim) + " " + ShellQuote(stat_file)));
  RunResult run = RunFerlux({config}, env);
  EXPECT_EQ(ReadFile(victim), "root's own bytes\n");
  EXPECT_FALSE(fs::exists(victim + ".tmp"));
  EXPECT_NE(run.out.find("Statistics not saved: Error open/create file: " + stat_file + ": \"" +
                         stat_file +
                         "\" is a symbolic link of user nobody (uid 65534); only links of root or "
                         "of the service's user are followed\r\n"),
            std::string::npos)
      << run.out;
  fs::remove(stat_file);

  // An empty temporary file anyone may write: the saved file is root's,
  // 0644, and holds the counts.
  ASSERT_TRUE(Shell(as_nobody + "sh -c " + ShellQuote("umask 0; : > " + stat_file + ".tmp")));
  ASSERT_EQ(StatusOf(stat_file + ".tmp").st_uid, kNobody);
  const mode_t umask_before = ::umask(022);  // the service's, inherited
  run = RunFerlux({config}, env);
  ::umask(umask_before);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  const struct stat saved = StatusOf(stat_file);
  EXPECT_TRUE(S_ISREG(saved.st_mode));
  EXPECT_EQ(saved.st_uid, 0u);
  EXPECT_EQ(saved.st_mode & 07777, 0644u);
  EXPECT_EQ(CountersOf(ReadFile(stat_file)), std::vector<std::uint64_t>{frame_bytes_});
}

}  // namespace
}  // namespace ferlux::testing
