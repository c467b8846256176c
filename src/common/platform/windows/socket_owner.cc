// Windows: the owner of a TCP socket from the extended TCP table (the
// owning process of each row), and that process's user from its token.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/platform/socket_owner_os.h"
#include "common/platform/windows/win.h"

namespace qor::platform {

namespace os {

namespace {

// The table of one address family with owning processes: only the
// listening sockets (a fraction of the whole table's cost, which under Wine
// is ten times more), or every socket (a peer that already ended its side is
// in neither the listeners nor, under Wine, the connections).
// Under Wine, which names no owning process anyway, the IPv4 connections
// come from the basic table: the same rows at a tenth of the cost.
bool basic_rows(bool v6, bool listening) { return !v6 && !listening && under_wine(); }

Result<std::vector<char>, std::string> tcp_table(bool v6, bool listening) {
  // Room for a few hundred rows at first, so that one call usually does.
  std::vector<char> table(16 * 1024);
  DWORD size = static_cast<DWORD>(table.size());
  const TCP_TABLE_CLASS kind = basic_rows(v6, listening) ? TCP_TABLE_BASIC_ALL
                               : listening                ? TCP_TABLE_OWNER_PID_LISTENER
                                                          : TCP_TABLE_OWNER_PID_ALL;
  // The table can grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const DWORD rc = ::GetExtendedTcpTable(table.data(), &size, FALSE, v6 ? AF_INET6 : AF_INET, kind, 0);
    if (rc == NO_ERROR) return table;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return win_error(rc, "GetExtendedTcpTable").describe();
    table.assign(size + 4096, 0);
    size = static_cast<DWORD>(table.size());
  }
  return std::string("GetExtendedTcpTable: the table kept growing");
}

std::uint16_t port_of(DWORD field) { return ntohs(static_cast<u_short>(field & 0xFFFF)); }

bool same_ip(const std::uint8_t* a, const SocketAddress& b) {
  return std::memcmp(a, b.ip.data(), b.is_v6 ? 16 : 4) == 0;
}

bool is_wildcard(const std::uint8_t* a, bool v6) {
  static const std::uint8_t zero[16] = {};
  return std::memcmp(a, zero, v6 ? 16 : 4) == 0;
}

// One row of either family, in the fields the lookup compares.
struct Row {
  const std::uint8_t* local_ip;
  std::uint16_t local_port;
  const std::uint8_t* remote_ip;
  std::uint16_t remote_port;
  DWORD state;
  DWORD pid;
};

template <typename Visit>
void for_each_row(const std::vector<char>& table, bool v6, bool basic, Visit visit) {
  if (basic) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE*>(table.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCPROW& r = t->table[i];
      if (visit(Row{reinterpret_cast<const std::uint8_t*>(&r.dwLocalAddr), port_of(r.dwLocalPort),
                    reinterpret_cast<const std::uint8_t*>(&r.dwRemoteAddr), port_of(r.dwRemotePort), r.dwState, 0})) {
        return;
      }
    }
  } else if (v6) {
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& r = t->table[i];
      if (visit(Row{r.ucLocalAddr, port_of(r.dwLocalPort), r.ucRemoteAddr, port_of(r.dwRemotePort), r.dwState,
                    r.dwOwningPid})) {
        return;
      }
    }
  } else {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = t->table[i];
      if (visit(Row{reinterpret_cast<const std::uint8_t*>(&r.dwLocalAddr), port_of(r.dwLocalPort),
                    reinterpret_cast<const std::uint8_t*>(&r.dwRemoteAddr), port_of(r.dwRemotePort), r.dwState,
                    r.dwOwningPid})) {
        return;
      }
    }
  }
}

// The user of a process's token, or nothing when it cannot be read.
std::unique_ptr<char[]> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return nullptr;
  Handle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return nullptr;
  auto user = std::make_unique<char[]>(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.get(), size, &size)) return nullptr;
  return user;
}

}  // namespace

// Netlink is Linux's: `socket_diag` changes nothing here.
Result<std::optional<TcpSocketEntry>, std::string> find_tcp_socket(const SocketAddress& local,
                                                                    const std::optional<SocketAddress>& remote,
                                                                    bool /*socket_diag*/) {
  auto table = tcp_table(local.is_v6, !remote);
  if (!table) return table.error();
  std::optional<TcpSocketEntry> exact, wildcard;
  for_each_row(table.value(), local.is_v6, basic_rows(local.is_v6, !remote), [&](const Row& row) {
    if (row.local_port != local.port) return false;
    if (remote) {
      if (same_ip(row.local_ip, local) && row.remote_port == remote->port && same_ip(row.remote_ip, *remote)) {
        exact = TcpSocketEntry{row.pid, 0};
        return true;
      }
    } else if (row.state == MIB_TCP_STATE_LISTEN) {
      if (same_ip(row.local_ip, local)) {
        exact = TcpSocketEntry{row.pid, 0};
        return true;
      }
      if (is_wildcard(row.local_ip, local.is_v6)) wildcard = TcpSocketEntry{row.pid, 0};
    }
    return false;
  });
  std::optional<TcpSocketEntry> found = exact ? exact : wildcard;
  // Wine gives every row of the table the owning process 0; Windows does so
  // only for connections after their close, whose owner is gone.
  if (found && found->owner == 0) {
    if (under_wine()) {
      found->owner_known = false;
    } else if (remote) {
      found->closed = true;  // a connection its process closed: Windows keeps it with no owner
    } else {
      return std::string("the table names no owning process for the listening socket");
    }
  }
  return found;
}

bool owned_by_current_user(const TcpSocketEntry& entry) {
  if (!entry.owner_known) return true;  // Wine: one user
  if (entry.owner == ::GetCurrentProcessId()) return true;
  if (entry.owner == 0) return false;  // the system's idle process
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.owner));
  if (!process.valid()) return false;  // a process we may not open is not ours
  const std::unique_ptr<char[]> theirs = token_user(process.get());
  const std::unique_ptr<char[]> ours = token_user(::GetCurrentProcess());
  if (!theirs || !ours) return false;
  return ::EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.get())->User.Sid,
                    reinterpret_cast<TOKEN_USER*>(ours.get())->User.Sid) != FALSE;
}

std::string describe_owner(const TcpSocketEntry& entry) { return "pid " + std::to_string(entry.owner); }

std::optional<bool> held_by(const TcpSocketEntry& entry, std::uint32_t pid) {
  if (!entry.owner_known) return std::nullopt;
  return entry.owner == pid;
}

std::optional<std::uint32_t> holder_of(const TcpSocketEntry& entry) {
  if (!entry.owner_known) return std::nullopt;
  return entry.owner;
}

}  // namespace os

}  // namespace qor::platform
