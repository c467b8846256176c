/*
 * Formats a socket address for messages, writing all eight IPv6 groups without shortening zero
 * runs, so ::1 reads 0:0:0:0:0:0:0:1.
 */
#include <cstdio>

#include "common/platform/net.h"

namespace qor::platform {

std::string to_string(const SocketAddress& address) {
  char buf[80];
  if (!address.is_v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", address.ip[0], address.ip[1], address.ip[2],
                  address.ip[3], address.port);
    return buf;
  }
  std::string out = "[";
  for (int g = 0; g < 8; ++g) {
    if (g) out += ':';
    // Joins two bytes, high one first: 0x0d and 0xb8 print as "db8".
    std::snprintf(buf, sizeof buf, "%x", (address.ip[2 * g] << 8) | address.ip[2 * g + 1]);
    out += buf;
  }
  if (address.scope_id) out += "%" + std::to_string(address.scope_id);
  return out + "]:" + std::to_string(address.port);
}

}  // namespace qor::platform
