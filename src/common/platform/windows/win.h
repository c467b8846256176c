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

#include <qor/error.h>

#include "common/platform/native_handle.h"

namespace qor::platform {

// UTF-8 to UTF-16. Invalid input becomes U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view wide);

// UTF-16 to the generalized UTF-8 (WTF-8): the same bytes as UTF-8 for
// valid text, and an unpaired surrogate as its three-byte form, which no
// UTF-8 check accepts. Text that has no UTF-8 form is so refused where it is
// checked, never silently changed into another text.
std::string wtf8(std::wstring_view wide);

// The inverse of wtf8: UTF-8 to UTF-16, where the three-byte form of a
// surrogate becomes that surrogate again (so an argument passed on reaches
// a child as it came); any other invalid byte becomes U+FFFD.
std::wstring from_wtf8(std::string_view bytes);

// "<what>: <system message> (os error N)", where `what` names the path or
// address; in the Win32 domain, or another (Winsock) when asked.
IoError win_error(DWORD code, std::string_view what, ErrorDomain domain = ErrorDomain::Win32);

inline IoError last_win_error(std::string_view what) { return win_error(::GetLastError(), what); }

// True when running under Wine, whose system services differ from
// Windows' where this layer says so.
bool under_wine();

inline void close_win_handle(os::NativeHandle h) { ::CloseHandle(reinterpret_cast<HANDLE>(h)); }
inline bool no_win_handle(os::NativeHandle h) { return h == 0 || h == os::kNoHandle; }

// Owns a HANDLE (INVALID_HANDLE_VALUE and null both mean "none"): the
// platform layer's one owner type, seen as a HANDLE.
class Handle : public os::UniqueNative<&close_win_handle, &no_win_handle> {
 public:
  explicit Handle(HANDLE h = nullptr) : UniqueNative(reinterpret_cast<os::NativeHandle>(h)) {}
  HANDLE get() const { return reinterpret_cast<HANDLE>(UniqueNative::get()); }
};

}  // namespace qor::platform
