// An environment variable's value as read: absent, set but not Unicode
// text, or set to Unicode text.
#pragma once

#include <string>

namespace qor {

enum class EnvKind {
  Absent,      // the variable is not set
  NotUnicode,  // set, but not valid Unicode (Windows: unpaired surrogate; POSIX: not UTF-8)
  Present,     // set to valid Unicode text
};

struct EnvValue {
  EnvKind kind = EnvKind::Absent;
  // Present: the value as UTF-8. NotUnicode: a printable form of the raw value,
  // with the offending units escaped (\xFF on POSIX, \u{d800} on Windows).
  std::string text;
};

}  // namespace qor
