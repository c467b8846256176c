// The program search and the bounded wait for a child, written once over the
// per-OS pieces of process_os.h and the ChildProcess implementations.
#include "common/platform/process.h"

#include <algorithm>

#include "common/platform/process_os.h"
#include "common/platform/system.h"

namespace qor::platform {

namespace fs = std::filesystem;

std::optional<fs::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const fs::path file = os::program_file_name(name);
  if (os::has_directory_part(name)) return file;
  const std::optional<os::NativeString> search = os::program_search_path();
  if (!search) return std::nullopt;
  std::basic_string_view<os::NativeString::value_type> rest = *search;
  for (;;) {
    const std::size_t end = rest.find(os::kPathListSeparator);
    if (auto dir = os::absolute_search_entry(rest.substr(0, end))) {
      fs::path candidate = *dir / file;
      if (os::is_program_file(candidate)) return candidate;
    }
    if (end == rest.npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

Result<std::optional<int>, IoError> ChildProcess::wait_until(const Deadline& deadline) {
  for (;;) {
    auto status = try_wait();
    if (!status || status.value() || deadline.expired()) return status;
    // A short nap: the child's end is noticed within 10 ms, and the deadline kept.
    const int left_ms = deadline.remaining_ms();
    sleep_ms(static_cast<std::uint32_t>(left_ms < 0 ? 10 : std::min(left_ms, 10)));
  }
}

Result<ChildProcess, IoError> ChildProcess::start(std::string_view program, const std::vector<std::string>& args,
                                                  StdinMode stdin_mode) {
  ChildStreams streams;
  streams.stdin_mode = stdin_mode;
  return start(program, args, streams);
}

void ChildProcess::terminate_and_wait() {
  terminate();
  (void)wait_until(Deadline::after_ms(kTerminateWaitMs));
}

void sleep_until(const Deadline& deadline) {
  const int left_ms = deadline.remaining_ms();
  if (left_ms > 0) sleep_ms(static_cast<std::uint32_t>(left_ms));
}

}  // namespace qor::platform
