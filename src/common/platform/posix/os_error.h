// The one place where a POSIX errno becomes the project's IoError.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qor::platform {

// "<what>: <strerror> (os error N)", where `what` names the path or address.
inline IoError os_error(int err, std::string_view what) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  text += " (os error " + std::to_string(err) + ")";
  return IoError{err, std::move(text)};
}

inline IoError last_os_error(std::string_view what) { return os_error(errno, what); }

}  // namespace qor::platform
