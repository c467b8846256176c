// Windows helpers shared by the Windows implementation files: the one place
// where a Win32 error code becomes the project's IoError, and UTF-16 text.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN 1
#endif
#ifndef NOMINMAX
#define NOMINMAX 1
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace qor::platform {

// UTF-8 to UTF-16. Invalid input becomes U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view wide);

// "<what>: <system message> (os error N)", where `what` names the path or address.
IoError win_error(DWORD code, std::string_view what);

inline IoError last_win_error(std::string_view what) { return win_error(::GetLastError(), what); }

// Owns a HANDLE (INVALID_HANDLE_VALUE and null both mean "none").
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

}  // namespace qor::platform
