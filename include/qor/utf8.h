// UTF-8 checks shared by the environment, settings and SQLite layers.
#pragma once

#include <string>
#include <string_view>

namespace qor {

// Length of the well-formed UTF-8 sequence starting at byte `i` of `s` (1 for
// ASCII), or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool utf8_valid(std::string_view text);

// A printable form of raw bytes for error texts: valid UTF-8 is kept, '"' and
// '\' are escaped with a backslash, control characters and every byte that is
// not part of valid UTF-8 are written as \xNN.
std::string escape_invalid_utf8(std::string_view bytes);

// Text for a report that must be UTF-8: valid sequences kept as they are,
// each byte that is not part of one replaced by U+FFFD. Nothing else changes,
// so the report's own escaping applies to the result as to any text.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace qor
