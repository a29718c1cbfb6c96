// Whether the machine is online, what kind of connection carries its traffic,
// and the automatic dial-up hang-up, in place of the system's internet-state
// calls. The connection kind is NetworkManager's primary connection; Linux has
// no autodial connection to hang up, so that call only reports success.
#pragma once

#include <string>

namespace platform {

// True when some network interface other than loopback is up and running.
bool InternetGetConnectedState();

// NetworkManager's type name of the primary connection (the active one that
// holds the default route: "802-3-ethernet", "gsm", "vpn", ...); "" when there
// is none or NetworkManager cannot be asked.
std::string PrimaryConnectionType();

// Online through a dial-up kind of connection (see IsDialUpConnectionType).
bool InternetModemConnection();

// Nothing to hang up here; always succeeds.
bool InternetAutodialHangup();

}  // namespace platform
