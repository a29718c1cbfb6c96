/*
 * Answers the online checks from the kernel's interface list and from NetworkManager's client: the
 * connection kind comes from listing the active connections, then asking each one, by UUID,
 * whether it holds the IPv4 or IPv6 default route.
 */
#include "platform/NetState.h"

#include <ifaddrs.h>
#include <net/if.h>

#include "platform/Nmcli.h"

namespace platform {

bool InternetGetConnectedState() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool connected = false;
  // Stops at the first interface that is up, running and not loopback; an interface listed once
  // per address does not change the answer.
  for (const ifaddrs* it = list; it != nullptr && !connected; it = it->ifa_next) {
    const unsigned flags = it->ifa_flags;
    connected = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 && (flags & IFF_LOOPBACK) == 0;
  }
  freeifaddrs(list);
  return connected;
}

std::string PrimaryConnectionType() {
  const TNmcliResult active =
      RunNmcli({"-t", "-e", "yes", "-f", "TYPE,UUID", "connection", "show", "--active"});
  if (!active.Started || active.ExitCode != 0) return "";
  const auto lines = ParseNmcliTerse(active.Out);
  for (const auto& line : lines) {
    if (line.size() < 2) continue;
    // The one active connection is the primary one without asking further.
    if (lines.size() == 1) return line[0];
    // Each field reports one default-route flag, so a "yes" in either makes this connection the
    // primary one.
    const TNmcliResult route = RunNmcli({"-t", "-e", "yes", "-f", "GENERAL.DEFAULT,GENERAL.DEFAULT6",
                                         "connection", "show", "--active", "uuid", line[1]});
    if (!route.Started || route.ExitCode != 0) continue;
    for (const auto& fields : ParseNmcliTerse(route.Out))
      for (const std::string& field : fields)
        if (field == "yes") return line[0];
  }
  return "";
}

bool InternetModemConnection() {
  return IsDialUpConnectionType(PrimaryConnectionType());
}

bool InternetAutodialHangup() {
  return true;
}

}  // namespace platform
