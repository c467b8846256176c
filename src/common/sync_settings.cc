#include "common/sync_settings.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/owlery.h"
#include "common/platform/fs.h"
#include "common/utf8.h"

namespace qor {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::array<std::pair<SyncState, std::string_view>, 5> kStateNames{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

constexpr int kMaxDepth = 127;  // 128 nested arrays/objects are refused

// Nesting depth check on the raw text, so that a deeply nested document is
// refused before the parser builds it.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A number too large for a double is parsed as infinity; such a document is
// refused rather than written back as null.
bool all_numbers_finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (!all_numbers_finite(element)) return false;
    }
  }
  return true;
}

// One strict JSON document: valid UTF-8, no byte-order mark, only the four
// JSON whitespace bytes around the value, nesting below 128 levels.
std::optional<Json> parse_document(std::string_view text) {
  if (!utf8_valid(text)) return std::nullopt;
  // The parser would skip a byte-order mark; the format does not allow one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!nesting_within_limit(text)) return std::nullopt;
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                         /*ignore_comments=*/false);
  if (doc.is_discarded() || !all_numbers_finite(doc)) return std::nullopt;
  return doc;
}

bool read_state(const Json& v, SyncState& out) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return false;
  }
  for (const auto& [state, text] : kStateNames) {
    if (name == text) {
      out = state;
      return true;
    }
  }
  return false;
}

bool read_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
  } else if (v.is_string()) {
    out = v.get<std::string>();
  } else {
    return false;
  }
  return true;
}

bool read_counter(const Json& v, std::uint32_t& out) {
  std::uint64_t n;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return false;
  }
  if (n > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

// Reads field `index` (declared order) from `v` into `s`.
bool read_field(std::size_t index, const Json& v, SyncSettings& s) {
  switch (index) {
    case 0: return read_state(v, s.state);
    case 1: return read_text(v, s.remote_url);
    case 2: return read_text(v, s.last_prompted_ts);
    case 3: return read_text(v, s.remind_after_ts);
    case 4: return read_text(v, s.acked_ts);
    case 5: return read_counter(v, s.consecutive_failures);
    case 6: return read_counter(v, s.recovered_aborts);
    case 7: return read_text(v, s.last_failure_ts);
    case 8: return read_text(v, s.last_failure_reason);
    case 9: return read_text(v, s.next_retry_after_ts);
    default: return false;
  }
}

constexpr std::array<std::string_view, 10> kFieldNames{
    "state",        "remote_url",           "last_prompted_ts", "remind_after_ts",     "acked_ts",
    "consecutive_failures", "recovered_aborts", "last_failure_ts", "last_failure_reason", "next_retry_after_ts"};

std::optional<SyncSettings> from_json(const Json& v) {
  SyncSettings s;
  if (v.is_object()) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      auto it = v.find(std::string(kFieldNames[i]));
      if (it != v.end() && !read_field(i, *it, s)) return std::nullopt;
    }
    return s;
  }
  if (v.is_array()) {
    if (v.size() > kFieldNames.size()) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!read_field(i, v[i], s)) return std::nullopt;
    }
    return s;
  }
  return std::nullopt;
}

Json to_json(const SyncSettings& s) {
  auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  Json j = Json::object();
  j["state"] = std::string(sync_state_name(s.state));
  j["remote_url"] = text(s.remote_url);
  j["last_prompted_ts"] = text(s.last_prompted_ts);
  j["remind_after_ts"] = text(s.remind_after_ts);
  j["acked_ts"] = text(s.acked_ts);
  j["consecutive_failures"] = s.consecutive_failures;
  j["recovered_aborts"] = s.recovered_aborts;
  j["last_failure_ts"] = text(s.last_failure_ts);
  j["last_failure_reason"] = text(s.last_failure_reason);
  j["next_retry_after_ts"] = text(s.next_retry_after_ts);
  return j;
}

}  // namespace

std::string_view sync_state_name(SyncState state) {
  for (const auto& [s, text] : kStateNames) {
    if (s == state) return text;
  }
  return "unset";
}

std::optional<SyncSettings> sync_settings_from_text(std::string_view file_text) {
  std::optional<Json> doc = parse_document(file_text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("sync");
  if (it == doc->end()) return std::nullopt;
  return from_json(*it);
}

bool usable_settings_base(std::string_view text) {
  std::optional<Json> doc = parse_document(text);
  return doc && doc->is_object();
}

std::optional<std::string> merged_settings_text(const std::optional<std::string>& base_text,
                                                const SyncSettings& settings) {
  Json base = Json::object();
  if (base_text) {
    if (std::optional<Json> doc = parse_document(*base_text); doc && doc->is_object()) base = std::move(*doc);
  }
  // Replacing a member of an ordered object keeps its position; a new one is appended.
  base["sync"] = to_json(settings);
  try {
    // Two-space indentation, "name": value, only the necessary escapes,
    // non-ASCII written as UTF-8, no trailing line break.
    return base.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a text of the record is not valid UTF-8
  }
}

fs::path settings_path() { return qor_home() / "settings.json"; }

SyncSettings load_sync_settings() {
  auto text = platform::read_file(settings_path());
  if (!text) return SyncSettings{};
  return sync_settings_from_text(text.value()).value_or(SyncSettings{});
}

IoStatus save_sync_settings(const SyncSettings& settings) {
  const fs::path path = settings_path();
  auto old = platform::read_file(path);
  std::optional<std::string> base;
  if (old) base = old.value();

  std::optional<std::string> text = merged_settings_text(base, settings);
  if (!text) return IoError{0, "sync settings: a text field is not valid UTF-8"};

  (void)ensure_directory(settings_path().parent_path());

  // Other features keep their settings in this file: an existing file that
  // cannot be merged into is kept beside it instead of being dropped.
  fs::path backup = path;
  backup += ".bak";
  std::error_code ec;
  if (old) {
    if (!old.value().empty() && !usable_settings_base(old.value())) {
      if (auto st = platform::replace_file(backup, old.value()); !st) return st;
    }
  } else if (fs::is_regular_file(path, ec)) {
    // Present but unreadable: its bytes are kept by moving the file aside.
    fs::rename(path, backup, ec);
    if (ec) {
      return platform::io_error_from(ec, path);
    }
  }
  return platform::replace_file(path, *text);
}

}  // namespace qor
