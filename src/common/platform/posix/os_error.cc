#include "common/platform/posix/os_error.h"

#include <cstring>

namespace qor::platform {

namespace {

// strerror_r comes in two forms: GNU's returns the text (which may or may
// not be the buffer), XSI's fills the buffer and returns 0.
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* strerror_result(const char* text, const char* /*buffer*/) { return text; }

}  // namespace

std::string errno_text(int err) {
  char buffer[256] = "";
  const char* text = strerror_result(::strerror_r(err, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(err);
  return text;
}

}  // namespace qor::platform
