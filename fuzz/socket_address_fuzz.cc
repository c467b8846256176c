// Socket address text -> parser. An accepted text is a literal IPv4 address
// or a bracketed IPv6 address (with an optional numeric zone) and a port, and
// inet_pton reads its address part as the same bytes; its text form parses
// back to the same address.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/platform/net.h"
#include "fuzz_check.h"

using namespace qor;

namespace {

bool same(const platform::SocketAddress& a, const platform::SocketAddress& b) {
  return a.is_v6 == b.is_v6 && a.ip == b.ip && a.port == b.port && a.scope_id == b.scope_id;
}

bool decimal_port(const std::string& digits, std::uint16_t port) {
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoul(digits) == port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::parse_socket_address(text);
  if (!parsed) return 0;
  const platform::SocketAddress& a = *parsed;
  unsigned char bytes[16];
  if (!a.is_v6) {
    const std::size_t colon = text.rfind(':');
    FUZZ_REQUIRE(colon != std::string::npos);
    const std::string host = text.substr(0, colon);
    FUZZ_REQUIRE(host.find_first_not_of("0123456789.") == std::string::npos);
    FUZZ_REQUIRE(inet_pton(AF_INET, host.c_str(), bytes) == 1);
    FUZZ_REQUIRE(std::memcmp(bytes, a.ip.data(), 4) == 0);
    FUZZ_REQUIRE(decimal_port(text.substr(colon + 1), a.port));
  } else {
    FUZZ_REQUIRE(text[0] == '[');
    const std::size_t close = text.find("]:");
    FUZZ_REQUIRE(close != std::string::npos);
    std::string host = text.substr(1, close - 1);
    const std::size_t zone = host.find('%');
    if (zone != std::string::npos) {
      FUZZ_REQUIRE(host.find_first_not_of("0123456789", zone + 1) == std::string::npos);
      host.resize(zone);
    } else {
      FUZZ_REQUIRE(a.scope_id == 0);
    }
    FUZZ_REQUIRE(host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos);
    FUZZ_REQUIRE(inet_pton(AF_INET6, host.c_str(), bytes) == 1);
    FUZZ_REQUIRE(std::memcmp(bytes, a.ip.data(), 16) == 0);
    FUZZ_REQUIRE(decimal_port(text.substr(close + 2), a.port));
  }
  auto again = platform::parse_socket_address(platform::to_string(a));
  FUZZ_REQUIRE(again && same(*again, a));
  return 0;
}
