// Strict JSON text for the settings file: one reading pass that enforces every
// rule the file format has, and a writer with the file's exact layout.
// Internal to the library (and its tests): it exposes nlohmann's types.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include <qor/error.h>

namespace qor {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a document may have.
constexpr int kMaxJsonDepth = 127;

// Parses `text` as exactly one strict JSON document (RFC 8259, no comments, no
// trailing commas), in one pass. Nothing when the text is not valid UTF-8,
// starts with a byte-order mark, holds any byte other than the four JSON
// whitespace bytes around the value (a NUL byte included), nests arrays and
// objects more than kMaxJsonDepth deep, or holds a number too large for a
// double. Duplicate member names keep the first one's position and the last
// one's value.
std::optional<Json> parse_strict_json(std::string_view text);

// Why a text is not strict JSON: the byte offset where the problem was found
// (npos when the parser cannot say) and what it is.
struct JsonParseFailure {
  std::size_t byte = std::string::npos;
  std::string what;
  bool not_utf8 = false;
};

// parse_strict_json, with the reason of a refusal.
Result<Json, JsonParseFailure> parse_strict_json_explained(std::string_view text);

// Writes `value` with two spaces of indentation per level, one member or
// element per line, `"name": value`, "{}" and "[]" for empty containers, only
// the necessary string escapes, no trailing line break. Numbers: integers as
// they are; doubles in the shortest form that reads back as the same value,
// plain decimal (with ".0" when integral) from 1e-5 up to below 1e16, exponent
// form ("1e-7", "2.5e20") outside that range. Nothing when a string is not
// valid UTF-8 or a double is not finite.
std::optional<std::string> write_indented_json(const Json& value);

// The number format of write_indented_json for one double (finite).
std::string format_json_double(double value);

}  // namespace qor
