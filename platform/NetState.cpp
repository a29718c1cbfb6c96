#include "platform/NetState.h"

#include <ifaddrs.h>
#include <net/if.h>

namespace platform {

bool InternetGetConnectedState() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool connected = false;
  for (const ifaddrs* it = list; it != nullptr && !connected; it = it->ifa_next) {
    const unsigned flags = it->ifa_flags;
    connected = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 && (flags & IFF_LOOPBACK) == 0;
  }
  freeifaddrs(list);
  return connected;
}

bool InternetAutodialHangup() {
  return true;
}

}  // namespace platform
