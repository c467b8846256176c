/*
 * Turns socket addresses into text and back, and converts between IPv4 and its IPv4-mapped IPv6
 * form. Parsing goes top down: parse_socket_address splits off port and zone, parse_ipv6 splits at
 * "::", parse_v6_groups reads the groups, and parse_decimal checks the plain numbers. IP bytes
 * stay in network order throughout, so an IPv6 group is high byte first on any host. The functions
 * share no mutable state, and a failed parse gives up the whole result.
 */
#include <charconv>
#include <cstdio>
#include <vector>

#include "common/platform/net.h"

#include <algorithm>
#include <iterator>

namespace qor::platform {

std::string to_string(const SocketAddress& address) {
  char buf[80];
  if (!address.is_v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", address.ip[0], address.ip[1], address.ip[2],
                  address.ip[3], address.port);
    return buf;
  }
  // The text form of RFC 5952: groups in lower-case hex without leading
  // zeros, and the longest run of two or more zero groups (the first of
  // equal runs) written "::", as people and other tools write it.
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (address.ip[2 * g] << 8) | address.ip[2 * g + 1];
  int run_start = -1, run_length = 0;
  for (int g = 0; g < 8;) {
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1. A single zero group stays "0".
    if (end - g > run_length && end - g >= 2) {
      run_start = g;
      run_length = end - g;
    }
    // Steps over a whole zero run, or over one non-zero group, so the scan advances on every pass.
    g = end == g ? g + 1 : end;
  }
  std::string out = "[";
  for (int g = 0; g < 8; ++g) {
    if (g == run_start) {
      out += "::";
      // One less than the run, as the loop's ++g adds the last step. For fe80::1 the run starts at
      // 1 with length 6, so g goes to 6 and then 7.
      g += run_length - 1;
      continue;
    }
    // The group right after the run gets no colon, because "::" already ends in one. Without a run
    // the sum is -1 and matches no group.
    if (g && g != run_start + run_length) out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on
  // chained string additions here.
  if (address.scope_id) {
    out += '%';
    out += std::to_string(address.scope_id);
  }
  out += "]:";
  out += std::to_string(address.port);
  return out;
}

namespace {

// Leaves `out` untouched on failure. The digit limit alone does not prevent overflow: ten digits
// can spell 4294967296, which from_chars reports as out of range. Leading zeros pass here;
// parse_ipv4 refuses them itself.
bool parse_decimal(std::string_view text, std::size_t max_digits, std::uint32_t max_value, std::uint32_t& out) {
  if (text.empty() || text.size() > max_digits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max_value) return false;
  out = value;
  return true;
}

// Dotted decimal, four parts, no leading zeros.
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = text.find('.');
    // The first three parts must be followed by a dot and the last must not: "1.2.3" fails at the
    // third part, "1.2.3.4.5" at the fourth.
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    std::string_view digits = text.substr(0, dot);
    std::uint32_t value = 0;
    if (!parse_decimal(digits, 3, 255, value) || (digits.size() > 1 && digits[0] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(value);
    if (part < 3) text.remove_prefix(dot + 1);
  }
  return true;
}

// Hexadecimal groups separated by ':' (an IPv4 tail allowed when `allow_v4`),
// appended to `groups`.
bool parse_v6_groups(std::string_view text, bool allow_v4, std::vector<std::uint16_t>& groups) {
  // Empty text is valid and adds no group, which lets either side of "::" be empty. Without "::",
  // the count of eight in parse_ipv6 refuses it.
  if (text.empty()) return true;
  for (;;) {
    std::size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && allow_v4 && group.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (!parse_ipv4(group, v4)) return false;
      groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
      return true;
    }
    // At most four hex digits, so the value fits the 16-bit group it is cast to. An empty group
    // means a stray ':'.
    if (group.empty() || group.size() > 4) return false;
    std::uint32_t value = 0;
    for (char c : group) {
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
    if (text.empty()) return false;  // a trailing single ':'
  }
}

bool parse_ipv6(std::string_view text, std::uint8_t* out) {
  std::vector<std::uint16_t> head, tail;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_v6_groups(text, true, head) || head.size() != 8) return false;
  } else {
    std::string_view before = text.substr(0, gap), after = text.substr(gap + 2);
    // With two gaps, the number of zeros each stands for would be ambiguous.
    if (after.find("::") != std::string_view::npos) return false;
    if (!parse_v6_groups(before, false, head) || !parse_v6_groups(after, true, tail)) return false;
    // "::" must stand for at least one group, so at most seven may be written out. This also means
    // the resize below can only grow `head`.
    if (head.size() + tail.size() > 7) return false;
    // Fills the gap with zeros up to where the tail begins. For fe80::1, head and tail hold one
    // group each; head grows to 7 and the tail makes 8.
    head.resize(8 - tail.size(), 0);
    head.insert(head.end(), tail.begin(), tail.end());
  }
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<std::uint8_t>(head[static_cast<std::size_t>(g)] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(head[static_cast<std::size_t>(g)] & 0xff);
  }
  return true;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  std::uint32_t port = 0;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    if (std::size_t zone = host.find('%'); zone != std::string_view::npos) {
      std::uint32_t scope = 0;
      // Only a numeric zone is read, so an interface name such as "%eth0" refuses the whole
      // address.
      if (!parse_decimal(host.substr(zone + 1), 10, 0xFFFFFFFFu, scope)) return std::nullopt;
      address.scope_id = scope;
      host = host.substr(0, zone);
    }
    if (!parse_ipv6(host, address.ip.data())) return std::nullopt;
    if (!parse_decimal(text.substr(close + 2), 5, 65535, port)) return std::nullopt;
    address.is_v6 = true;
  } else {
    // An IPv6 address without brackets ends up here too, and parse_ipv4 refuses what stands before
    // its last colon.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!parse_ipv4(text.substr(0, colon), address.ip.data())) return std::nullopt;
    if (!parse_decimal(text.substr(colon + 1), 5, 65535, port)) return std::nullopt;
  }
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

namespace {
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
}

SocketAddress unmapped(const SocketAddress& address) {
  if (!address.is_v6 || !std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), address.ip.begin())) {
    return address;
  }
  // A fresh address, so the twelve unused bytes and the scope id are zero rather than left over
  // from the IPv6 form.
  SocketAddress v4;
  std::copy(address.ip.begin() + 12, address.ip.end(), v4.ip.begin());
  v4.port = address.port;
  return v4;
}

// Reads the first four bytes and the port without looking at `is_v6`, so the caller must pass an
// IPv4 address.
SocketAddress mapped(const SocketAddress& v4) {
  SocketAddress v6;
  v6.is_v6 = true;
  std::copy(std::begin(kMappedPrefix), std::end(kMappedPrefix), v6.ip.begin());
  std::copy(v4.ip.begin(), v4.ip.begin() + 4, v6.ip.begin() + 12);
  v6.port = v4.port;
  return v6;
}

bool is_loopback(const SocketAddress& address) {
  if (!address.is_v6) return address.ip[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (address.ip[i] != 0) return false;
  }
  return address.ip[15] == 1;
}

}  // namespace qor::platform
