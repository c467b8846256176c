/*
 * Starts child programs with posix_spawn and collects their exit codes with waitpid.
 * ChildProcess::start resolves the program to a path, records the redirections of the standard
 * streams, spawns, and keeps the pid in an Impl. Waiting and polling both go through Impl::reap,
 * which stores the outcome once; `reaped` then tells the signalling methods that the pid is no
 * longer theirs to use. The functions in `os` supply the POSIX side of the program search:
 * separator, default path, and what counts as a program.
 */
#include "common/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "common/platform/env.h"
#include "common/platform/posix/os_error.h"
#include "common/platform/process_os.h"
#include "common/scope_exit.h"

extern char** environ;

namespace qor::platform {

namespace fs = std::filesystem;

namespace {

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

namespace os {

const NativeString::value_type kPathListSeparator = ':';

fs::path program_file_name(std::string_view name) { return fs::path(std::string(name)); }

bool has_directory_part(std::string_view name) { return name.find('/') != std::string_view::npos; }

std::optional<NativeString> program_search_path() {
  EnvValue path_var = env_get("PATH");
  // A PATH that is set but not Unicode gives no search path at all, rather than the default one.
  if (path_var.kind == EnvKind::NotUnicode) return std::nullopt;
  if (path_var.kind == EnvKind::Present) return path_var.text;
  // Without PATH the ordinary search uses the system's default path.
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::string text(n, '\0');
  ::confstr(_CS_PATH, text.data(), n);
  // confstr counts the terminating null: "/bin:/usr/bin" has 13 characters and gives n = 14, so
  // the last one is cut off.
  text.resize(n - 1);
  return text;
}

// Drops empty and relative entries, which would otherwise make the result depend on the current
// directory.
std::optional<fs::path> absolute_search_entry(std::string_view entry) {
  if (entry.empty() || entry.front() != '/') return std::nullopt;
  return fs::path(std::string(entry));
}

bool is_program_file(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
  // because directories can pass X_OK too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace os

// `pid` names this child only while `reaped` is false; `exit_code` has meaning only once it is
// true.
struct ChildProcess::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int exit_code = 0;

  // The one reap: waitpid (blocking or not), interrupted calls retried.
  // True once the child has ended (its exit code kept), false while it runs
  // (only without `block`).
  Result<bool, IoError> reap(bool block) {
    // Later calls answer from the stored outcome; another waitpid would fail, or meet a new child
    // that was given the same pid.
    if (reaped) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // ECHILD: the child was reaped elsewhere (SIGCHLD ignored). It is gone,
      // and its id may already be reused: never signal it again.
      if (errno == ECHILD) {
        reaped = true;
        exit_code = -1;
      }
      // After ECHILD this call reports the error, while later ones return true with exit code -1.
      return last_os_error("wait for process " + std::to_string(pid));
    }
    // Only WNOHANG gives 0: the child exists but has not ended.
    if (r == 0) return false;
    reaped = true;
    exit_code = exit_code_of(status);
    return true;
  }

  // Non-blocking reap; true once the child has ended.
  Result<bool, IoError> poll() { return reap(/*block=*/false); }

  Result<int, IoError> wait() {
    auto ended = reap(/*block=*/true);
    if (!ended) return ended.error();
    return exit_code;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

ChildProcess::~ChildProcess() {
  // One non-blocking try, so an ended child does not stay a zombie. A running child is neither
  // killed nor waited for. impl_ is null in a moved-from object.
  if (impl_ && !impl_->reaped) (void)impl_->poll();
}

Result<ChildProcess, IoError> ChildProcess::start(std::string_view program, const std::vector<std::string>& args,
                                                  const ChildStreams& streams) {
  const StdinMode stdin_mode = streams.stdin_mode;
  std::optional<fs::path> resolved = find_program(program);
  if (!resolved) return os_error(ENOENT, "start " + std::string(program));
  std::string exe = resolved->string();

  posix_spawn_file_actions_t actions;
  // The posix_spawn family returns its error code instead of setting errno, hence os_error(rc,
  // ...) throughout this function.
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return os_error(rc, "start " + exe);
  ScopeExit actions_destroyed([&actions] { ::posix_spawn_file_actions_destroy(&actions); });
  int rc = 0;
  // A file takes precedence over the mode. With no file and a mode other than Null, no action is
  // recorded and the child shares the parent's stdin. These calls only record the opens, which are
  // carried out in the child during the spawn.
  if (!streams.stdin_file.empty()) {
    rc = ::posix_spawn_file_actions_addopen(&actions, 0, streams.stdin_file.c_str(), O_RDONLY, 0);
  } else if (stdin_mode == StdinMode::Null) {
    rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  auto open_output = [&](int fd, const fs::path& file) {
    // An output without a file is discarded, not inherited.
    if (file.empty()) return ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    return ::posix_spawn_file_actions_addopen(&actions, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  };
  // Descriptor 1 comes first because stderr may be made a duplicate of it. A failure in any step
  // skips the rest, leaving its code in rc.
  if (rc == 0) rc = open_output(1, streams.stdout_file);
  if (rc == 0) {
    // One file for both when they name the same path, so that they do not
    // write over each other.
    rc = !streams.stderr_file.empty() && streams.stderr_file == streams.stdout_file
             ? ::posix_spawn_file_actions_adddup2(&actions, 1, 2)
             : open_output(2, streams.stderr_file);
  }
  if (rc != 0) return os_error(rc, "start " + exe);

  std::vector<std::string> argv_storage;
  argv_storage.push_back(exe);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_storage is complete, since a later push_back could move the
  // strings. "ls" with {"-l"} may give {"/bin/ls", "-l", nullptr}; the null ends the list.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    // The spawn reads environ, so an exclusive holder of this lock must be kept out meanwhile.
    // Shared mode lets several spawns run together.
    std::shared_lock hold(env_lock());
    rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  }
  if (rc != 0) return os_error(rc, "start " + exe);
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  return ChildProcess(std::move(impl));
}

// Three outcomes: an error, an empty optional while the child runs, or its exit code.
Result<std::optional<int>, IoError> ChildProcess::try_wait() {
  auto ended = impl_->poll();
  if (!ended) return ended.error();
  if (!ended.value()) return std::optional<int>();
  return std::optional<int>(impl_->exit_code);
}

Result<int, IoError> ChildProcess::wait() { return impl_->wait(); }

void ChildProcess::terminate() {
  // Never once reaped: the id may belong to another process by then.
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

unsigned long ChildProcess::pid() const { return static_cast<unsigned long>(impl_->pid); }

// Success means the signal was sent, not that the child has ended; wait or try_wait tells that. A
// child that ended but is not yet reaped still holds its pid, so the signal cannot reach a
// stranger.
IoStatus ChildProcess::request_stop(Stop how) {
  if (impl_->reaped) return os_error(ESRCH, "stop process " + std::to_string(impl_->pid));
  const int signal = how == Stop::Interrupt ? SIGINT : how == Stop::Terminate ? SIGTERM : SIGHUP;
  if (::kill(impl_->pid, signal) != 0) {
    return last_os_error("stop process " + std::to_string(impl_->pid));
  }
  return {};
}

}  // namespace qor::platform
