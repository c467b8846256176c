/*
 * Reads, sets and removes environment variables, taking and giving UTF-8 while Windows works in
 * UTF-16. Reads hold env_lock() shared and changes hold it exclusively, so the two calls of a read
 * see one value as long as changes come through here. Setting and removing meet in set_wide, where
 * a null value means remove.
 */
#include "common/platform/env.h"

#include <cstdio>
#include <mutex>

#include "common/platform/windows/win.h"

namespace qor::platform {

namespace {

// Converts UTF-16 to UTF-8 when it holds no unpaired surrogate; otherwise
// returns false and a printable form with each unpaired unit as \u{xxxx}.
bool utf16_to_text(std::wstring_view w, std::string& out) {
  bool valid = true;
  std::wstring clean;
  out.clear();
  for (std::size_t i = 0; i < w.size(); ++i) {
    wchar_t c = w[i];
    bool high = c >= 0xD800 && c <= 0xDBFF;
    bool low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      clean += c;
      clean += w[++i];
    } else if (high || low) {
      valid = false;
      out += narrow(clean);
      clean.clear();
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
    } else if (c == L'"' || c == L'\\') {
      clean += L'\\';
      clean += c;
    } else {
      clean += c;
    }
  }
  // The escapes added above serve the printable form only; valid text is converted afresh from the
  // input.
  if (valid) {
    out = narrow(w);
    return true;
  }
  out += narrow(clean);
  return false;
}

}  // namespace

EnvValue env_get(std::string_view name) {
  if (!valid_env_name(name)) return {};
  std::wstring key = widen(name);
  std::wstring value;
  {
    std::shared_lock hold(env_lock());
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (n == 0) {
      // An empty value also returns 0, but leaves no error behind.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
      return {EnvKind::Present, ""};
    }
    value.resize(n);
    DWORD got = ::GetEnvironmentVariableW(key.c_str(), value.data(), n);
    if (got == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
    // The first call counts the terminator and the second does not: "abc" gives n = 4, then got =
    // 3.
    value.resize(got < n ? got : n - 1);
  }
  std::string text;
  if (utf16_to_text(value, text)) return {EnvKind::Present, std::move(text)};
  return {EnvKind::NotUnicode, std::move(text)};
}

namespace {

IoStatus set_wide(std::string_view name, const wchar_t* value) {
  std::string what = std::string(value ? "set" : "remove") + " environment variable " + std::string(name);
  if (!valid_env_name(name)) return win_error(ERROR_INVALID_PARAMETER, what);
  std::wstring key = widen(name);
  std::unique_lock hold(env_lock());
  if (!::SetEnvironmentVariableW(key.c_str(), value)) {
    DWORD err = ::GetLastError();
    // Removing a variable that is not there counts as done.
    if (value == nullptr && err == ERROR_ENVVAR_NOT_FOUND) return {};
    return win_error(err, what);
  }
  return {};
}

}  // namespace

IoStatus env_set(std::string_view name, std::string_view value) {
  // Windows takes the value as a terminated string, so a NUL inside would silently cut it short.
  if (value.find('\0') != std::string_view::npos) {
    return win_error(ERROR_INVALID_PARAMETER, "set environment variable " + std::string(name));
  }
  std::wstring wide = widen(value);
  return set_wide(name, wide.c_str());
}

IoStatus env_remove(std::string_view name) { return set_wide(name, nullptr); }

}  // namespace qor::platform
