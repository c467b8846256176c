/*
 * Starts child processes through CreateProcessW and polls, awaits or kills them, and supplies the
 * Windows rules for finding a program on the search path. Starting resolves the program, opens
 * inheritable handles for the standard streams, restricts inheritance to those, and joins the
 * quoted arguments into one command line before the process is created. The resulting process
 * handle is what later waits and termination work on, and it stays usable after the child has
 * ended. Creation holds the environment lock shared, because the child copies this process's
 * environment.
 */
#include "common/platform/process.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/platform/process_os.h"
#include "common/platform/windows/win.h"
#include "common/scope_exit.h"

namespace qor::platform {

namespace fs = std::filesystem;

namespace {

// Quotes one argument so that CommandLineToArgvW and the C runtime read it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    // Backslashes are special only in front of a quote, so a run is counted first and written once
    // the character after it is known.
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // A run of n before a quote becomes 2n+1: one backslash and a quote are written as three
      // backslashes and the quote, which read back as the original pair.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

}  // namespace

namespace os {

const NativeString::value_type kPathListSeparator = L';';

fs::path program_file_name(std::string_view name) {
  fs::path file = path_from_utf8(name);
  // Any extension counts, so tool becomes tool.exe but tool.v2 stays as it is.
  if (!file.has_extension()) file += L".exe";
  return file;
}

// The colon counts too, so that C:tool is taken as a path and not as a bare name.
bool has_directory_part(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

std::optional<NativeString> program_search_path() {
  EnvValue path_var = env_get("PATH");
  // A PATH that is not valid Unicode gives nullopt, unlike a missing one, which falls back to the
  // system directories.
  if (path_var.kind == EnvKind::NotUnicode) return std::nullopt;
  if (path_var.kind == EnvKind::Present) return widen(path_var.text);
  // Without PATH the ordinary search still looks in the system directories.
  std::wstring all;
  wchar_t dir[MAX_PATH + 1];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  // The call returns 0 on failure and the needed size when the buffer is too small, so only a
  // value between these limits is a length to copy.
  if (n > 0 && n < MAX_PATH) all.append(dir, n);
  n = ::GetWindowsDirectoryW(dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) all.append(L";").append(dir, n);
  return all;
}

std::optional<fs::path> absolute_search_entry(std::wstring_view entry) {
  // Entries may be wrapped in quotes, which are not part of the directory name. An entry of just
  // two quotes becomes empty and is rejected below.
  if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
  // "C:\dir" or a UNC path; "C:dir" and "\dir" depend on the current drive and directory.
  const bool absolute = (entry.size() >= 3 && entry[1] == L':' && (entry[2] == L'\\' || entry[2] == L'/')) ||
                        (entry.size() >= 2 && (entry[0] == L'\\' || entry[0] == L'/') &&
                         (entry[1] == L'\\' || entry[1] == L'/'));
  if (!absolute) return std::nullopt;
  return fs::path(std::wstring(entry));
}

// Checks only that the path exists and is not a directory; whether it can be run shows when
// CreateProcessW tries.
bool is_program_file(const fs::path& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace os

// While the process handle is open, Windows keeps the exit code and does not give the pid to
// another process.
struct ChildProcess::Impl {
  Handle process;
  Handle thread;
  DWORD pid = 0;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from object has a null impl_, which the other methods dereference, so it may only be
// assigned to or destroyed.
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess, IoError> ChildProcess::start(std::string_view program, const std::vector<std::string>& args,
                                                  const ChildStreams& streams) {
  const StdinMode stdin_mode = streams.stdin_mode;
  std::optional<fs::path> resolved = find_program(program);
  if (!resolved) return win_error(ERROR_FILE_NOT_FOUND, "start " + std::string(program));
  const std::string what = "start " + path_to_utf8(*resolved);

  // Handles opened with this are inheritable, which the handle list further down requires of its
  // entries.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // NUL stands in for each stream without a source or target: reads meet end of file at once and
  // output is dropped.
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  Handle null_out(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
  if (!null_in.valid() || !null_out.valid()) return last_win_error(what);
  Handle parent_in;
  // A file takes precedence over stdin_mode.
  if (!streams.stdin_file.empty()) {
    parent_in = Handle(::CreateFileW(streams.stdin_file.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!parent_in.valid()) return last_win_error(what + ": " + path_to_utf8(streams.stdin_file));
  } else if (stdin_mode == StdinMode::Inherit) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE dup = nullptr;
    // Our own input handle may be absent or not inheritable, so an inheritable duplicate is made.
    // If that fails, the child reads from NUL and the start goes on.
    if (in != nullptr && in != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), in, ::GetCurrentProcess(), &dup, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
      parent_in = Handle(dup);
    }
  }

  // An output file for each stream that asks for one (one file when both
  // name the same path, so that they do not write over each other).
  auto output_file = [&](const fs::path& file, Handle& handle) -> IoStatus {
    // An empty path leaves the handle invalid, which later selects NUL. CREATE_ALWAYS below
    // empties a file that already exists.
    if (file.empty()) return {};
    handle = Handle(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) return last_win_error(what + ": " + path_to_utf8(file));
    return {};
  };
  Handle out_file, err_file;
  if (auto st = output_file(streams.stdout_file, out_file); !st) return st.error();
  if (streams.stderr_file != streams.stdout_file) {
    if (auto st = output_file(streams.stderr_file, err_file); !st) return st.error();
  }
  // If both paths are log.txt, err_file was never opened, so errors go through out_file's handle
  // and share its file position. With no error path, NUL remains.
  HANDLE err_handle = null_out.get();
  if (err_file.valid()) {
    err_handle = err_file.get();
  } else if (!streams.stderr_file.empty()) {
    err_handle = out_file.get();  // the same path as standard output
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = parent_in.valid() ? parent_in.get() : null_in.get();
  si.StartupInfo.hStdOutput = out_file.valid() ? out_file.get() : null_out.get();
  si.StartupInfo.hStdError = err_handle;

  // Only these handles are inherited: other threads may be starting children
  // with inheritable handles of their own at the same moment.
  std::vector<HANDLE> inherited = {si.StartupInfo.hStdInput};
  for (HANDLE h : {si.StartupInfo.hStdOutput, si.StartupInfo.hStdError}) {
    // CreateProcessW rejects a list that names a handle twice. With both outputs on NUL, the list
    // holds two handles, not three.
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  // The first call only asks for the size and is expected to fail, so its result is ignored.
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return last_win_error(what);
  // Declared after list_storage, so it runs before the storage is freed.
  ScopeExit list_deleted([list] { ::DeleteProcThreadAttributeList(list); });
  // The attribute list keeps the pointer to inherited's elements, not a copy, so that vector must
  // stay unchanged until CreateProcessW has returned.
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return last_win_error(what);
  }
  si.lpAttributeList = list;

  std::wstring app = resolved->native();
  std::wstring line;
  // The program's path comes first because the child reads the first word as argv[0].
  append_quoted(line, app);
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, from_wtf8(a));
  }

  PROCESS_INFORMATION pi{};
  // Wine now and then answers a start with ERROR_INTERNAL_ERROR (1359) that
  // a second try does not repeat (seen on freshly made prefixes under load);
  // that code alone is tried again, twice at most, so that a real failure
  // (no such file, access denied) is reported at once.
  DWORD err = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The pauses are 50 ms before the second attempt and 100 ms before the third.
    if (attempt > 0) ::Sleep(static_cast<DWORD>(50 * attempt));
    BOOL ok;
    {
      // A null environment block makes the child copy ours, so writers are kept out during the
      // call, while other starts may share the lock. It is released before any pause.
      std::shared_lock hold(env_lock());
      // The line is passed as writable data because CreateProcessW may modify it. Naming app
      // separately spares it from guessing where the program's name ends.
      ok = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                            nullptr, &si.StartupInfo, &pi);
    }
    err = ok ? ERROR_SUCCESS : ::GetLastError();
    if (err != ERROR_INTERNAL_ERROR) break;
  }
  if (err != ERROR_SUCCESS) return win_error(err, what);
  auto impl = std::make_unique<Impl>();
  impl->process = Handle(pi.hProcess);
  impl->thread = Handle(pi.hThread);
  impl->pid = pi.dwProcessId;
  return ChildProcess(std::move(impl));
}

// An empty optional means still running. The exit code is read only after the wait succeeds, since
// GetExitCodeProcess reports 259 for a running process, a value a child may also return itself.
Result<std::optional<int>, IoError> ChildProcess::try_wait() {
  DWORD r = ::WaitForSingleObject(impl_->process.get(), 0);
  if (r == WAIT_TIMEOUT) return std::optional<int>();
  if (r != WAIT_OBJECT_0) return last_win_error("wait for process " + std::to_string(impl_->pid));
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) {
    return last_win_error("exit code of process " + std::to_string(impl_->pid));
  }
  // Codes above the int range turn negative: 0xC0000005, an access violation, becomes -1073741819.
  return std::optional<int>(static_cast<int>(code));
}

// Blocks without limit; a caller that needs a time-out polls try_wait instead.
Result<int, IoError> ChildProcess::wait() {
  if (::WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return last_win_error("wait for process " + std::to_string(impl_->pid));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) {
    return last_win_error("exit code of process " + std::to_string(impl_->pid));
  }
  return static_cast<int>(code);
}

// The child gets exit code 1 and no chance to clean up. TerminateProcess does not wait for the
// end, so wait is still needed to know that it is gone.
void ChildProcess::terminate() { ::TerminateProcess(impl_->process.get(), 1); }

unsigned long ChildProcess::pid() const { return impl_->pid; }

IoStatus ChildProcess::request_stop(Stop /*how*/) {
  // A console control event reaches only processes that share our console;
  // the children started here have none of ours.
  return win_error(ERROR_NOT_SUPPORTED, "stop process " + std::to_string(impl_->pid));
}

}  // namespace qor::platform
