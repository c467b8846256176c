// Linux: the owner of a TCP socket from the kernel's socket table. The
// sock_diag exact lookup (one request naming the socket's four-tuple) costs
// a few microseconds whatever the size of the table; /proc/net/tcp, read
// only where netlink is refused, grows with it.
#include "common/platform/socket_owner_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/platform/native_handle.h"
#include "common/platform/posix/os_error.h"

namespace qor::platform {

namespace os {

namespace {

void close_fd(NativeHandle h) { ::close(static_cast<int>(h)); }
using Fd = UniqueNative<&close_fd>;

// An entry of getdents64 (the C library declares no type for it).
struct Dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// What the netlink lookup gave: an answer, or a refusal that sends us to
// /proc/net/tcp.
struct NetlinkAnswer {
  bool refused = false;
  Result<std::optional<TcpSocketEntry>, std::string> result{std::optional<TcpSocketEntry>()};
};

void put_address(const SocketAddress& a, __be32 (&out)[4]) {
  std::memcpy(out, a.ip.data(), a.is_v6 ? 16 : 4);
}

bool refusal(int err) {
  return err == EPERM || err == EACCES || err == EPROTONOSUPPORT || err == EAFNOSUPPORT || err == EOPNOTSUPP ||
         err == EINVAL;
}

// A row of the table as an entry. A socket mid-handshake names no owner yet.
// One its process has closed has no inode any more (it is orphaned); newer
// kernels still name the user that made it, older ones report uid 0, as
// they do for every socket in TIME_WAIT: then its owner is gone. (Root's own
// closed sockets cannot be told from those, so they count as gone too.)
Result<std::optional<TcpSocketEntry>, std::string> entry_for(std::uint8_t state, std::uint32_t uid,
                                                             std::uint64_t inode) {
  if (state == TCP_SYN_RECV || state == TCP_SYN_SENT) {
    return std::string("the socket is in its handshake, with no owner in the table yet");
  }
  TcpSocketEntry entry{uid, inode};
  entry.closed = state == TCP_TIME_WAIT || (inode == 0 && uid == 0);
  return std::optional<TcpSocketEntry>(entry);
}

NetlinkAnswer netlink_lookup(const SocketAddress& local, const std::optional<SocketAddress>& remote) {
  NetlinkAnswer answer;
  // One netlink socket for the process, asked one question at a time: its
  // opening and closing would cost more than the lookup itself.
  static std::mutex mutex;
  static Fd shared;
  std::lock_guard hold(mutex);
  if (shared.get() == kNoHandle) shared = Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (shared.get() == kNoHandle) {
    answer.refused = true;
    return answer;
  }
  const int fd = static_cast<int>(shared.get());
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // no NLM_F_DUMP: the exact lookup
  static std::uint32_t sequence = 0;
  message.header.nlmsg_seq = ++sequence;
  message.request.sdiag_family = local.is_v6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(local.port);
  put_address(local, message.request.id.idiag_src);
  if (remote) {
    message.request.id.idiag_dport = htons(remote->port);
    put_address(*remote, message.request.id.idiag_dst);
  }
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    answer.refused = refusal(errno);
    answer.result = "sock_diag: " + errno_text(errno);
    return answer;
  }
  alignas(nlmsghdr) char buffer[8192];
  // The kernel answers within the send, so the reply is queued by now: the
  // reads never wait. A reply to an earlier question (one whose reading
  // failed) is told by its sequence number and passed over.
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      answer.result = "sock_diag: " + errno_text(errno);
      return answer;
    }
    const auto length = static_cast<std::size_t>(got);
    // The kernel's macros compare a signed length with unsigned fields: the
    // same walk, written out.
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= length;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + offset);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > length - offset) break;
      offset += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (error->error == -ENOENT) return answer;  // no such socket
        answer.refused = refusal(-error->error);
        answer.result = "sock_diag: " + errno_text(-error->error);
        return answer;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (!remote && found->idiag_state != TCP_LISTEN) return answer;  // a connection, not a listener
      answer.result = entry_for(found->idiag_state, found->idiag_uid, found->idiag_inode);
      return answer;
    }
  }
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): the address as
// the kernel's words in memory, so each 4-byte group in host order.
bool parse_proc_address(const std::string& text, bool v6, SocketAddress& out) {
  const std::size_t colon = text.find(':');
  const std::size_t digits = v6 ? 32 : 8;
  if (colon != digits) return false;
  out = SocketAddress{};
  out.is_v6 = v6;
  for (std::size_t word = 0; word < digits / 8; ++word) {
    std::uint32_t value = 0;
    try {
      value = static_cast<std::uint32_t>(std::stoul(text.substr(word * 8, 8), nullptr, 16));
    } catch (...) {
      return false;
    }
    std::memcpy(out.ip.data() + word * 4, &value, 4);
  }
  try {
    out.port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  } catch (...) {
    return false;
  }
  return true;
}

bool same_ip(const SocketAddress& a, const SocketAddress& b) {
  return std::memcmp(a.ip.data(), b.ip.data(), a.is_v6 ? 16 : 4) == 0;
}

bool is_wildcard(const SocketAddress& a) {
  const std::array<std::uint8_t, 16> zero{};
  return std::memcmp(a.ip.data(), zero.data(), a.is_v6 ? 16 : 4) == 0;
}

constexpr int kProcListen = 0x0A;

Result<std::optional<TcpSocketEntry>, std::string> proc_lookup(const SocketAddress& local,
                                                               const std::optional<SocketAddress>& remote) {
  const char* table = local.is_v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  std::ifstream in(table);
  if (!in) return std::string("neither sock_diag nor ") + table + " can be read";
  std::string line;
  std::getline(in, line);  // the heading
  std::optional<TcpSocketEntry> wildcard;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, own_text, other_text, state_text, queues, timer, retransmits, uid_text, timeout, inode_text;
    if (!(fields >> slot >> own_text >> other_text >> state_text >> queues >> timer >> retransmits >> uid_text >>
          timeout >> inode_text)) {
      continue;
    }
    SocketAddress own, other;
    if (!parse_proc_address(own_text, local.is_v6, own) || !parse_proc_address(other_text, local.is_v6, other)) continue;
    int state = 0;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
    try {
      state = std::stoi(state_text, nullptr, 16);
      uid = static_cast<std::uint32_t>(std::stoul(uid_text));
      inode = std::stoull(inode_text);
    } catch (...) {
      continue;
    }
    if (own.port != local.port) continue;
    if (remote) {
      if (same_ip(own, local) && other.port == remote->port && same_ip(other, *remote)) {
        return entry_for(static_cast<std::uint8_t>(state), uid, inode);
      }
    } else if (state == kProcListen) {
      if (same_ip(own, local)) return std::optional<TcpSocketEntry>(TcpSocketEntry{uid, inode});
      if (is_wildcard(own)) wildcard = TcpSocketEntry{uid, inode};
    }
  }
  return wildcard;
}

// True when the descriptor table at `fd_dir` names the socket inode; false
// when the table is not there because its process does not exist (while
// /proc itself is); nothing when it cannot be read. One getdents64 into a
// buffer on the stack, then a readlinkat per descriptor: no allocation.
std::optional<bool> descriptors_hold(const char* fd_dir, std::uint64_t inode, long* found_fd = nullptr) {
  const Fd dir(::open(fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() == kNoHandle) {
    if (errno == ENOENT && ::access("/proc/self/fd", F_OK) == 0) return false;
    return std::nullopt;
  }
  const int dir_fd = static_cast<int>(dir.get());
  char want[40];
  const int want_length = std::snprintf(want, sizeof want, "socket:[%llu]", static_cast<unsigned long long>(inode));
  alignas(8) char entries[4096];
  char target[64];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir_fd, entries, sizeof entries);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return false;
    for (long offset = 0; offset < got;) {
      const auto* e = reinterpret_cast<const Dirent64*>(entries + offset);
      offset += e->d_reclen;
      if (e->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(dir_fd, e->d_name, target, sizeof target);
      if (n == want_length && std::memcmp(target, want, static_cast<std::size_t>(n)) == 0) {
        if (found_fd) *found_fd = std::strtol(e->d_name, nullptr, 10);
        return true;
      }
    }
  }
}

std::string fd_dir_of(std::uint32_t pid) { return "/proc/" + std::to_string(pid) + "/fd"; }

}  // namespace

Result<std::optional<TcpSocketEntry>, std::string> find_tcp_socket(const SocketAddress& local,
                                                                    const std::optional<SocketAddress>& remote,
                                                                    bool socket_diag) {
  if (!socket_diag) return proc_lookup(local, remote);
  NetlinkAnswer answer = netlink_lookup(local, remote);
  if (!answer.refused) return std::move(answer.result);
  return proc_lookup(local, remote);
}

bool owned_by_current_user(const TcpSocketEntry& entry) { return entry.owner == ::geteuid(); }

std::string describe_owner(const TcpSocketEntry& entry) { return "uid " + std::to_string(entry.owner); }

std::optional<bool> held_by(const TcpSocketEntry& entry, std::uint32_t pid) {
  if (pid == 0 || entry.inode == 0) return std::nullopt;
  // Reading a process's descriptors costs about 2 us each. Where this
  // process found the socket before (a sender that delivers again), that
  // descriptor is looked at first: a hint, verified like any other.
  struct Hint {
    std::uint32_t pid = 0;
    std::uint64_t inode = 0;
    long fd = -1;
  };
  static std::mutex mutex;
  static Hint hint;
  Hint last;
  {
    std::lock_guard hold(mutex);
    last = hint;
  }
  char want[40];
  const int want_length =
      std::snprintf(want, sizeof want, "socket:[%llu]", static_cast<unsigned long long>(entry.inode));
  if (last.pid == pid && last.inode == entry.inode) {
    char link[64], target[64];
    std::snprintf(link, sizeof link, "/proc/%u/fd/%ld", pid, last.fd);
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n == want_length && std::memcmp(target, want, static_cast<std::size_t>(n)) == 0) return true;
  }
  long found = -1;
  const std::optional<bool> held = descriptors_hold(fd_dir_of(pid).c_str(), entry.inode, &found);
  if (held && *held) {
    std::lock_guard hold(mutex);
    hint = {pid, entry.inode, found};
  }
  return held;
}

std::optional<std::uint32_t> holder_of(const TcpSocketEntry& entry) {
  if (entry.inode == 0) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::uint32_t> holder;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == 0 || pid > 0xFFFFFFFFul) continue;
    const std::optional<bool> held = descriptors_hold(fd_dir_of(static_cast<std::uint32_t>(pid)).c_str(), entry.inode);
    if (held && *held) {
      holder = static_cast<std::uint32_t>(pid);
      break;
    }
  }
  ::closedir(proc);
  return holder;
}

}  // namespace os

}  // namespace qor::platform
