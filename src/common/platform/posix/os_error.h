// The one place where a POSIX errno becomes the project's IoError.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include <qor/error.h>

namespace qor::platform {

// The system's text for an errno value. Thread-safe (strerror_r): library
// calls run on the runner's worker threads side by side.
std::string errno_text(int err);

// "<what>: <system text> (os error N)", where `what` names the path or address.
inline IoError os_error(int err, std::string_view what) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += errno_text(err);
  text += " (os error " + std::to_string(err) + ")";
  return IoError{err, std::move(text), ErrorDomain::Posix, {}};
}

inline IoError last_os_error(std::string_view what) { return os_error(errno, what); }

}  // namespace qor::platform
