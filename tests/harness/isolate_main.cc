// main() of the end-to-end test programs. The control signals have fixed
// system-wide names and the monitoring port is a real port, so as root each
// test program first gets its own mount namespace with a private /dev/shm
// and its own network namespace with only a loopback interface: test
// programs can then run side by side, and traffic never leaves this process
// tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace ferlux::testing {
bool isolated = false;
}

namespace {

bool BringLoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

bool Isolate() {
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) return false;
  return BringLoopbackUp();
}

}  // namespace

int main(int argc, char** argv) {
  ferlux::testing::isolated = Isolate();
  testing::InitGoogleMock(&argc, argv);
  if (!ferlux::testing::isolated) {
    std::fprintf(stderr, "note: not isolated (needs root); run these tests one at a time\n");
  }
  return RUN_ALL_TESTS();
}
