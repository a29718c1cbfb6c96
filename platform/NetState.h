// Whether the machine is online, and the automatic dial-up hang-up, in place
// of the system's internet-state calls. Linux has no autodial connection to
// hang up, so that call only reports success.
#pragma once

namespace platform {

// True when some network interface other than loopback is up and running.
bool InternetGetConnectedState();

// Nothing to hang up here; always succeeds.
bool InternetAutodialHangup();

}  // namespace platform
