// Child processes. OS handles stay inside the implementation.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qor/error.h>
#include "common/platform/deadline.h"

namespace qor::platform {

enum class StdinMode { Null, Inherit };

// Where a child's standard streams go: input from the null device or ours;
// output and error to the null device, or to a file each (created or
// truncated), when a path is given.
struct ChildStreams {
  StdinMode stdin_mode = StdinMode::Null;
  // When set, standard input is read from this file instead (a FIFO that a
  // test writes to, for a program that reads its input as it runs).
  std::filesystem::path stdin_file;
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
};

// Finds a program by name. A name with a directory part is used as it is.
// The search is written once (process.cc) over the per-OS pieces of process_os.h.
// A bare name is looked up only in the absolute entries of PATH (never the
// current directory, never relative entries); on Windows ".exe" is appended
// to a name without an extension.
std::optional<std::filesystem::path> find_program(std::string_view name);

class ChildProcess {
 public:
  // Starts `program` (resolved with find_program) with `args`. Standard output
  // and error go to the null device; standard input to the null device or the
  // parent's, as asked. On Windows no console window is created. The start
  // holds env_lock() as a reader.
  static Result<ChildProcess, IoError> start(std::string_view program,
                                             const std::vector<std::string>& args,
                                             StdinMode stdin_mode = StdinMode::Null);
  static Result<ChildProcess, IoError> start(std::string_view program, const std::vector<std::string>& args,
                                             const ChildStreams& streams);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Releases every handle. A child that has ended is reaped (no zombies on
  // POSIX); a child still running is left running.
  ~ChildProcess();

  // Asks without waiting: the exit code once the child has ended, nothing
  // while it runs. A child killed by a signal reports 128 + the signal number.
  Result<std::optional<int>, IoError> try_wait();

  // Waits for the child to end, or the deadline to pass: the exit code, or
  // nothing when the child still runs at the deadline.
  Result<std::optional<int>, IoError> wait_until(const Deadline& deadline);

  // Waits for the child to end and returns its exit code.
  Result<int, IoError> wait();

  // Terminates the child (exit code 1 on Windows) and waits for it to end,
  // at most kTerminateWaitMs (a child the OS cannot end at once is left to
  // it). Failures are ignored.
  void terminate_and_wait();
  static constexpr int kTerminateWaitMs = 10000;

  // The child's process id.
  unsigned long pid() const;

  // How a user asks a program to stop: Ctrl-C, a termination request, the
  // terminal closed (SIGINT, SIGTERM, SIGHUP).
  enum class Stop { Interrupt, Terminate, Hangup };

  // Asks the child to stop, as a user would. Windows has no such request
  // for a program without a console of ours: an error there.
  IoStatus request_stop(Stop how);

 private:
  // Sends the end (SIGKILL; TerminateProcess), without waiting.
  void terminate();
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::platform
