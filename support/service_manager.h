// The service manager's view of the service (sd_notify(3)): a unit of
// Type=notify is started once the service says it is ready, and shows it as
// stopping from the moment it begins to stop (the stop's save included).
// Without a service manager (no NOTIFY_SOCKET) nothing is sent.
#ifndef FERLUX_SUPPORT_SERVICE_MANAGER_H_
#define FERLUX_SUPPORT_SERVICE_MANAGER_H_

namespace ferlux {

// "READY=1": every worker runs and the service counts.
void NotifyReady();

// "STOPPING=1": the service has begun to stop.
void NotifyStopping();

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_SERVICE_MANAGER_H_
