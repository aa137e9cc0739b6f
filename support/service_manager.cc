#include "support/service_manager.h"

#include <systemd/sd-daemon.h>

namespace ferlux {

// A notification that cannot be sent changes nothing the service does: a
// manager waiting for it reports the start as timed out by itself.
void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace ferlux
