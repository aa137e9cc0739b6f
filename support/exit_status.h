// The exit statuses of the executable, in the sysexits convention that
// service managers and scripts read: what failed decides whether trying the
// same start again can help.
#ifndef FERLUX_SUPPORT_EXIT_STATUS_H_
#define FERLUX_SUPPORT_EXIT_STATUS_H_

namespace ferlux {

// A normal stop; the usage text asked for with -? or -H; a posted -S command.
inline constexpr int kExitOk = 0;
// A command line that is not understood.
inline constexpr int kExitUsage = 64;
// No running service for -S; an interface that cannot be opened, a port that
// cannot be bound, a control signal or the instance lock that cannot be made.
inline constexpr int kExitUnavailable = 69;
// -S: the service could not save the statistics file (the reason is printed).
inline constexpr int kExitIoError = 74;
// Another instance is running; -S: no answer from the service in time.
inline constexpr int kExitTempFail = 75;
// A -S command from a user that may not control the running service.
inline constexpr int kExitNoPermission = 77;
// A configuration, rules list or statistics file that cannot be read or has
// an error: the same start fails again until the file is mended.
inline constexpr int kExitConfig = 78;

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_EXIT_STATUS_H_
