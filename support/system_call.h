// System calls and signals: a call that a signal handler interrupts (EINTR)
// is made again, so that Ctrl+C or SIGTERM arriving at any moment never turns
// into a failed write, poll or wait of its own.
#ifndef FERLUX_SUPPORT_SYSTEM_CALL_H_
#define FERLUX_SUPPORT_SYSTEM_CALL_H_

#include <cerrno>

namespace ferlux {

// Calls call() until it does not fail with EINTR, and returns that result.
// call returns a negative value (errno set) on failure, as system calls do.
template <typename Call>
auto RetryOnInterrupt(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_SYSTEM_CALL_H_
