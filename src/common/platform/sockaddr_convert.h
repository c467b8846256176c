// Conversion between SocketAddress and the OS socket-address structures.
// Included by each net implementation after its own socket headers (the BSD
// and Winsock structures share these names and fields).
#pragma once

#include <cstring>

#include "common/platform/net.h"

namespace qor::platform {

// Fills `storage` and returns the length of the address written.
inline int to_sockaddr(const SocketAddress& a, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (a.is_v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&storage);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.ip.data(), 16);
    s6->sin6_scope_id = a.scope_id;
    return static_cast<int>(sizeof(sockaddr_in6));
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&storage);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(a.port);
  std::memcpy(&s4->sin_addr, a.ip.data(), 4);
  return static_cast<int>(sizeof(sockaddr_in));
}

inline SocketAddress from_sockaddr(const sockaddr_storage& storage) {
  SocketAddress a;
  if (storage.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    a.is_v6 = true;
    std::memcpy(a.ip.data(), &s6->sin6_addr, 16);
    a.port = ntohs(s6->sin6_port);
    a.scope_id = s6->sin6_scope_id;
  } else {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&storage);
    std::memcpy(a.ip.data(), &s4->sin_addr, 4);
    a.port = ntohs(s4->sin_port);
  }
  return a;
}

}  // namespace qor::platform
