/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into IoError values. The
 * conversions come in two pairs: widen and narrow leave the work to the system and lose what is
 * invalid, while from_wtf8 and wtf8 decode by hand so that a lone surrogate survives the round
 * trip. win_error passes the system's message through narrow. Nothing is kept between calls except
 * the answer of under_wine.
 */
#include "common/platform/windows/win.h"

#include <cstdint>

#include <qor/utf8.h>

namespace qor::platform {

std::wstring widen(std::string_view utf8) {
  // The system call treats a length of zero as an error, so empty text is answered here. Otherwise
  // the first call counts the units and the second fills a string of exactly that size.
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::wstring from_wtf8(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  // Plain char may be signed; without the step through unsigned char, 0xED would widen to
  // 0xFFFFFFED and the comparisons below would fail.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence_length(bytes, i);
    std::uint32_t c;
    // A second byte from A0 to BF covers exactly the surrogates: ED A0 80 gives D800 and ED BF BF
    // gives DFFF.
    if (n == 0 && i + 3 <= bytes.size() && byte(i) == 0xED && byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF &&
        (byte(i + 2) & 0xC0) == 0x80) {
      c = 0xD000 | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);  // a surrogate, kept
      n = 3;
    } else if (n == 0) {
      // Only one byte is skipped, so a valid sequence right after a bad byte is still decoded.
      c = 0xFFFD;
      n = 1;
    } else if (n == 1) {
      c = byte(i);
    } else {
      // The mask strips the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
      // for four. E2 82 AC gives 2, then 0x82, then 0x20AC.
      c = byte(i) & (0xFF >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // U+1F600 leaves 0xF600 after the subtraction, which splits into D83D and DE00.
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += n;
  }
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string wtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  auto put = [&](std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const auto unit = static_cast<std::uint32_t>(wide[i]);
    // Only a high surrogate directly followed by a low one is joined: D83D DE00 becomes U+1F600,
    // written as four bytes. The extra step of i then passes over the low half.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < wide.size()) {
      const auto low = static_cast<std::uint32_t>(wide[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    put(unit);  // a lone surrogate too: three bytes no UTF-8 check accepts
  }
  return out;
}

IoError win_error(DWORD code, std::string_view what, ErrorDomain domain) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own memory in buffer, hence the cast
  // and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as text, since no
  // arguments are given.
  DWORD len = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (len != 0 && buffer != nullptr) {
    message = narrow(std::wstring_view(buffer, len));
    // System messages end in a full stop and a line break, which would split the text: "Access is
    // denied.\r\n" for code 5 becomes "Access is denied (os error 5)".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.')) {
      message.pop_back();
    }
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (message.empty()) message = "Windows error";
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += message + " (os error " + std::to_string(code) + ")";
  return IoError{static_cast<int>(code), std::move(text), domain, {}};
}

bool under_wine() {
  // Wine's ntdll.dll exports this function and Windows' does not. The lookup is done once per
  // process.
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

}  // namespace qor::platform
