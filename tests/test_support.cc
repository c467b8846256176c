/*
 * Implements the shared test helpers: guard objects that change process-wide state in the
 * constructor and put it back in the destructor, and free functions for child processes, load
 * measurement and file contents. Windows and POSIX have separate definitions of the
 * system-dependent ones, and what a platform lacks comes back as false or as a reason string. The
 * program's entry must call set_self_path first, since self_path, fake_gh_dir and the unprivileged
 * re-run all build on it. The environment and the standard streams belong to the whole process, so
 * guards over the same one must nest: the last made ends first.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
// The few services the tests need beyond the library's platform layer.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
// One name per descriptor call, so that RedirectStdStreams needs no platform branches.
#define QOR_DUP _dup
#define QOR_DUP2 _dup2
#define QOR_CLOSE _close
#else
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#define QOR_DUP dup
#define QOR_DUP2 dup2
#define QOR_CLOSE close
#endif

#include <qor/listener.h>
#include "common/platform/fs.h"
#include "common/platform/process.h"
#include "common/platform/system.h"
#include "common/platform/env.h"

namespace qor::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("qor-test-" + std::to_string(rng() % 1000000000000ULL));
    // create_directory gives false for a directory that is already there, so a name in use leads
    // to another draw and two tests never share a folder. Other failures throw at once.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor; what could not
  // be removed stays behind silently.
  fs::remove_all(path_, ec);
}

std::string TempDir::utf8() const { return platform::path_to_utf8(path_); }

void keep_json_lines(std::string_view program, std::string_view text) {
  const platform::EnvValue dir = platform::env_get("QOR_JSON_LINES_DIR");
  if (dir.kind != platform::EnvKind::Present || dir.text.empty()) return;
  std::string lines;
  std::size_t start = 0;
  // A last line without a newline runs to the end of the text. Only the first character decides:
  // "{1}\nlog\n{2}" keeps "{1}" and "{2}", without parsing either.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.front() == '{') lines.append(line).append("\n");
    start = end + 1;
  }
  if (lines.empty()) return;
  // The process id in the name keeps test processes that run side by side out of each other's
  // files.
  const fs::path file = platform::path_from_utf8(dir.text) /
                        (std::string(program) + "-" + std::to_string(platform::current_pid()) + ".jsonl");
  static std::mutex mutex;  // the tests' threads append one at a time
  std::lock_guard hold(mutex);
  std::FILE* out = std::fopen(file.string().c_str(), "ab");
  if (out == nullptr) return;  // a folder this build cannot reach (Wine): the native run checks
  std::fwrite(lines.data(), 1, lines.size(), out);
  std::fclose(out);
}

IoStatus env_set_not_unicode(std::string_view name) {
#ifdef _WIN32
  const std::wstring key(name.begin(), name.end());  // the tests' names are ASCII
  const wchar_t lone[] = {static_cast<wchar_t>(0xD800), 0};
  // This call goes past platform::env_set, so it takes the environment lock itself.
  std::unique_lock hold(platform::env_lock());
  // Braced values are evaluated left to right, so the error code is read before building the text
  // could change it.
  if (!::SetEnvironmentVariableW(key.c_str(), lone)) return IoError{static_cast<int>(::GetLastError()), "set " + std::string(name)};
  return {};
#else
  return platform::env_set(name, "\xff");
#endif
}

// old_ is read through name_, not the moved-from parameter; this relies on name_ being declared
// first. Only nullopt removes the variable: an empty string is still a value to set. A failure is
// recorded as a test failure and does not throw.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::env_get(name_)) {
  if (value) {
    EXPECT_TRUE(platform::env_set(name_, *value).ok());
  } else {
    EXPECT_TRUE(platform::env_remove(name_).ok());
  }
}

ScopedEnv::~ScopedEnv() {
  switch (old_.kind) {
    case platform::EnvKind::Present: (void)platform::env_set(name_, old_.text); break;
    case platform::EnvKind::NotUnicode: (void)env_set_not_unicode(name_); break;
    case platform::EnvKind::Absent: (void)platform::env_remove(name_); break;
  }
}

// dir_ is declared before env_, so the directory exists when its path is read, and QOR_HOME is put
// back before the directory is deleted.
ScopedHome::ScopedHome() : env_("QOR_HOME", dir_.utf8()) {}

ListenerOptions options_for(std::string agent_id) {
  ListenerOptions o;
  o.agent_id = std::move(agent_id);
  return o;
}

namespace {
// A static inside a function is built on first use, so the order of static initialisation across
// files does not matter. The path is empty until set_self_path runs.
fs::path& self_storage() {
  static fs::path p;
  return p;
}
}  // namespace

const fs::path& self_path() { return self_storage(); }

// Made absolute now, so that a later change of the working directory does not move it.
void set_self_path(const char* argv0) { self_storage() = fs::absolute(fs::path(argv0)); }

fs::path fake_gh_dir() { return self_path().parent_path() / "fakegh"; }

RedirectStdStreams::RedirectStdStreams(const fs::path& file) {
  // Text still buffered belongs to the old target, so it must leave before the descriptors change.
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* f = std::fopen(platform::path_to_utf8(file).c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot open " + platform::path_to_utf8(file));
  saved_out_ = QOR_DUP(1);
  saved_err_ = QOR_DUP(2);
  // Both descriptors share one open file and its position, so output and errors follow each other
  // instead of overwriting. They keep the file open after fclose ends the stream's own descriptor.
  QOR_DUP2(fileno(f), 1);
  QOR_DUP2(fileno(f), 2);
  std::fclose(f);
}

RedirectStdStreams::~RedirectStdStreams() {
  // Flushed while 1 and 2 still point at the file; otherwise the captured text would end up in the
  // restored streams.
  std::fflush(stdout);
  std::fflush(stderr);
  QOR_DUP2(saved_out_, 1);
  QOR_DUP2(saved_err_, 2);
  QOR_CLOSE(saved_out_);
  QOR_CLOSE(saved_err_);
}

bool process_gone(std::uint32_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (!platform::process_alive(pid)) return true;
    platform::sleep_ms(10);
  }
  // One more look after the last sleep, so that the whole second counts.
  return !platform::process_alive(pid);
}

std::optional<std::uint32_t> written_pid(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const std::string text = read_text(file);
  // Ten digits are enough for the largest 32-bit id, 4294967295. A file just created and still
  // empty counts as not written, and so does one with a trailing newline.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::stoul(text));
}

#ifdef _WIN32

bool running_as_root() { return false; }

// Wine's ntdll exports this function and the one of Windows does not. The module is loaded in
// every process, so a handle lookup is enough.
bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

ChildRun run_test_unprivileged(const std::string&) {
  ChildRun run;
  run.unavailable = "no unprivileged re-run on Windows";
  return run;
}

HeldOpen::HeldOpen(const fs::path& path, bool share_read_write) {
  // Delete sharing is left out in both cases, which is what blocks deleting and renaming.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, share_read_write ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<std::intptr_t>(h);
}

HeldOpen::~HeldOpen() {
  if (ok()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// The flag allows links without the special privilege where Windows is in developer mode. The
// attributes read afterwards are the link's own, so a link to a missing target still counts as
// made.
std::string make_file_symlink(const fs::path& target, const fs::path& link) {
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), 0x2 /* ALLOW_UNPRIVILEGED_CREATE */)) {
    return "CreateSymbolicLinkW failed with error " + std::to_string(::GetLastError());
  }
  // Wine reports success and makes nothing.
  if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) return "CreateSymbolicLinkW made no link";
  return {};
}

ScopedTmpfs::ScopedTmpfs(std::size_t, std::size_t) : unavailable_("no tmpfs on Windows") {}
ScopedTmpfs::~ScopedTmpfs() = default;

bool set_hidden(const fs::path& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  // The old attributes are kept and the hidden bit added; setting the bit alone would clear others
  // such as read-only.
  return a != INVALID_FILE_ATTRIBUTES && ::SetFileAttributesW(path.c_str(), a | FILE_ATTRIBUTE_HIDDEN);
}

bool is_hidden(const fs::path& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_HIDDEN);
}

#else

bool running_as_root() { return ::geteuid() == 0; }

bool under_wine() { return false; }

// Copies the binary, runs it through a shell as user 65534 and collects what it prints. The early
// returns leave exit_code at -1 with a reason in `unavailable`. `dir` lives until the return, so
// the copy outlasts the child.
ChildRun run_test_unprivileged(const std::string& test_name) {
  ChildRun run;
  if (!running_as_root()) {
    run.unavailable = "not root, so no other user to become";
    return run;
  }
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
    run.unavailable = "setpriv is not installed";
    return run;
  }
  // A copy of the binary in a directory every user may enter: the build tree
  // may lie below a private directory.
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path copy = dir.path() / "unit_tests";
  fs::copy_file(self_path(), copy);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The name stands in single quotes for the shell, so it must not contain one itself.
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups '" + copy.string() +
                              "' --gtest_filter='" + test_name + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    run.unavailable = "popen failed";
    return run;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  // The output is read to its end first: a child facing a full pipe would block, and pclose would
  // wait for it.
  const int status = ::pclose(pipe);
  // Death by a signal is told the way shells do: signal 9 gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // 126 and 127 mean the command could not be run or found. A finished test run gives 0 or 1, so
  // the two cannot be mixed up.
  if (run.exit_code == 126 || run.exit_code == 127) {
    run.unavailable = "could not start the test binary as nobody: " + run.output;
  }
  return run;
}

HeldOpen::HeldOpen(const fs::path& path, bool /*share_read_write*/) { handle_ = ::open(path.c_str(), O_RDONLY); }

HeldOpen::~HeldOpen() {
  if (ok()) ::close(static_cast<int>(handle_));
}

std::string make_file_symlink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return ec ? ec.message() : std::string();
}

ScopedTmpfs::ScopedTmpfs(std::size_t size_kib, std::size_t inodes) {
#ifdef __linux__
  if (!running_as_root()) {
    unavailable_ = "mounting a tmpfs needs root";
    return;
  }
  // For example, 256 and 16 give "size=256k,nr_inodes=16".
  const std::string options = "size=" + std::to_string(size_kib) + "k,nr_inodes=" + std::to_string(inodes);
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    unavailable_ = std::string("mount of a tmpfs refused: ") + std::strerror(errno);
  }
#else
  (void)size_kib;
  (void)inodes;
  unavailable_ = "no tmpfs on this system";
#endif
}

ScopedTmpfs::~ScopedTmpfs() {
#ifdef __linux__
  // An empty reason also means that the mount succeeded. This body runs before dir_ is destroyed,
  // so the directory is free to be removed, and MNT_DETACH works even while files in it are open.
  if (unavailable_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
#endif
}

bool set_hidden(const fs::path&) { return false; }
bool is_hidden(const fs::path&) { return false; }

#endif

// -1 is both what a failed POSIX open returns and the value left in place when CreateFileW fails.
bool HeldOpen::ok() const { return handle_ != -1; }

std::optional<std::string> too_loaded_for_probe_deadline(const std::string& program) {
  const std::string chosen = program.empty() ? platform::path_to_utf8(fake_gh_dir() / "gh") : program;
  // The test may have set another mode, such as hang; the runs measured here must end at once. The
  // test's mode returns when the function ends.
  ScopedEnv mode("FAKE_GH_MODE", "ok");
  // Three runs, the slowest counts: under a load that comes in bursts (the
  // sanitizer shards beside a build) one quick run proves little.
  long long slowest = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto child = platform::ChildProcess::start(chosen, {"--version"});
    if (!child) return "skipped: the stand-in could not be started: " + child.error().describe();
    (void)child.value().wait();
    slowest = std::max<long long>(
        slowest,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
  // Half of the deadline is the limit: 250 ms still passes, 251 ms gives the skip line.
  if (slowest <= 250) return std::nullopt;
  return "skipped: machine too loaded to test a 500 ms deadline (stand-in took " + std::to_string(slowest) + " ms)";
}

// The load is measured only after three nos, so a yes costs no extra runs. A no with an empty
// `too_loaded` is a real failure.
InTime answer_in_time(const std::function<bool()>& probe, const std::string& program) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (probe()) return {true, std::nullopt};
  }
  return {false, too_loaded_for_probe_deadline(program)};
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string msg(bytes);
  // Taken from the input, since msg grows with the padding.
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  // The length goes in the last eight bytes, highest first. "abc" gets 0x80, 52 zeros and the
  // length 24, one block of 64; an input of 56 bytes has no room left and takes two blocks.
  for (int i = 7; i >= 0; --i) msg += static_cast<char>(bits >> (i * 8));
  // n must lie between 1 and 31, as shifting a 32-bit value by 32 is undefined.
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t block = 0; block < msg.size(); block += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      // Without the unsigned cast, a byte from 0x80 up could be sign-extended and overwrite the
      // bytes before it. "abc" with its padding gives 0x61626380.
      for (int j = 0; j < 4; ++j) w[i] = w[i] << 8 | static_cast<unsigned char>(msg[block + 4 * i + j]);
    }
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // Moved from the last variable to the first, so that each value is copied before it is
      // overwritten; t1 and t2 already hold what the old values gave.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const std::uint32_t add[8] = {a, b, c, d, e, f, g, hh};
    // The sums wrap at 32 bits, and the result is the starting state for the next block.
    for (int i = 0; i < 8; ++i) h[i] += add[i];
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint32_t v : h) {
    // The highest four bits come first and leading zeros stay, so each word gives eight digits:
    // 0x0a000001 becomes "0a000001".
    for (int i = 28; i >= 0; i -= 4) out += kHex[(v >> i) & 0xF];
  }
  return out;
}

std::string read_text(const fs::path& path) {
  auto r = platform::read_file(path);
  // An exception ends the test with the reason, so callers need not tell an unreadable file from
  // an empty one.
  if (!r) throw std::runtime_error(r.error().describe());
  return r.value();
}

void write_text(const fs::path& path, std::string_view text) {
  auto st = platform::write_file(path, text);
  if (!st) throw std::runtime_error(st.error().describe());
}

void fill_file_system(const fs::path& file) {
  FILE* f = std::fopen(file.string().c_str(), "wb");
  if (f == nullptr) return;
  // Without a buffer each write reaches the file system, so a short count shows at once that it is
  // full. With one, writes could seem to succeed until a later flush.
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(4096, '\0');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  // The last partial block too.
  while (std::fwrite(block.data(), 1, 1, f) == 1) {
  }
  std::fclose(f);
}

}  // namespace qor::testing
