#include <qor/sync_settings.h>

#include "common/sync_settings_internal.h"

#include <array>

#include "common/json_text.h"
#include <qor/owlery.h>
#include "common/platform/fs.h"
#include "common/platform/os_env.h"

namespace qor {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::pair<SyncState, std::string_view>, 5> kStateNames{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

// "state": one of the five names, or an object whose only member is such a
// name with the value null.
bool read_state(const Json& v, SyncSettings& s) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = &v.begin().key();
  } else {
    return false;
  }
  for (const auto& [state, text] : kStateNames) {
    if (*name == text) {
      s.state = state;
      return true;
    }
  }
  return false;
}

Json write_state(const SyncSettings& s) { return std::string(sync_state_name(s.state)); }

// An optional text: a string, or null for absent.
template <std::optional<std::string> SyncSettings::*Field>
bool read_text(const Json& v, SyncSettings& s) {
  if (v.is_null()) {
    (s.*Field).reset();
  } else if (v.is_string()) {
    s.*Field = v.get<std::string>();
  } else {
    return false;
  }
  return true;
}

template <std::optional<std::string> SyncSettings::*Field>
Json write_text(const SyncSettings& s) {
  return s.*Field ? Json(*(s.*Field)) : Json(nullptr);
}

// A counter: a JSON integer (no fraction, no exponent) from 0 to 2^32 - 1.
template <std::uint32_t SyncSettings::*Field>
bool read_counter(const Json& v, SyncSettings& s) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return false;
  }
  if (n > 0xFFFFFFFFu) return false;
  s.*Field = static_cast<std::uint32_t>(n);
  return true;
}

template <std::uint32_t SyncSettings::*Field>
Json write_counter(const SyncSettings& s) {
  return s.*Field;
}

// The record's fields as they appear in the file, in declared order: the one
// table that both the reader and the writer follow.
struct FieldRule {
  std::string_view name;
  bool (*read)(const Json&, SyncSettings&);
  Json (*write)(const SyncSettings&);
};

template <std::optional<std::string> SyncSettings::*Field>
constexpr FieldRule text_field(std::string_view name) {
  return {name, &read_text<Field>, &write_text<Field>};
}

template <std::uint32_t SyncSettings::*Field>
constexpr FieldRule counter_field(std::string_view name) {
  return {name, &read_counter<Field>, &write_counter<Field>};
}

constexpr std::array<FieldRule, 10> kFields{{
    {"state", &read_state, &write_state},
    text_field<&SyncSettings::remote_url>("remote_url"),
    text_field<&SyncSettings::last_prompted_ts>("last_prompted_ts"),
    text_field<&SyncSettings::remind_after_ts>("remind_after_ts"),
    text_field<&SyncSettings::acked_ts>("acked_ts"),
    counter_field<&SyncSettings::consecutive_failures>("consecutive_failures"),
    counter_field<&SyncSettings::recovered_aborts>("recovered_aborts"),
    text_field<&SyncSettings::last_failure_ts>("last_failure_ts"),
    text_field<&SyncSettings::last_failure_reason>("last_failure_reason"),
    text_field<&SyncSettings::next_retry_after_ts>("next_retry_after_ts"),
}};

// The value of "sync" as a record: an object by field name (other names
// ignored), or an array of field values in declared order. Any rule broken
// anywhere gives nothing, never a partly filled record; the error names the
// field that broke it.
Result<SyncSettings, std::string> record_from_json(const Json& v) {
  SyncSettings s;
  if (v.is_object()) {
    for (const FieldRule& field : kFields) {
      auto it = v.find(field.name);
      if (it != v.end() && !field.read(*it, s)) return "field \"" + std::string(field.name) + "\" cannot be read";
    }
    return s;
  }
  if (v.is_array()) {
    if (v.size() > kFields.size()) {
      return "an array of " + std::to_string(v.size()) + " values, more than the " + std::to_string(kFields.size()) +
             " fields";
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!kFields[i].read(v[i], s)) {
        return "field \"" + std::string(kFields[i].name) + "\" (element " + std::to_string(i) + ") cannot be read";
      }
    }
    return s;
  }
  return std::string("neither an object nor an array");
}

Json record_to_json(const SyncSettings& s) {
  Json j = Json::object();
  for (const FieldRule& field : kFields) j[std::string(field.name)] = field.write(s);
  return j;
}

// The document of a settings text when it can serve as a base: strict JSON
// whose root is an object.
std::optional<Json> settings_document(std::string_view text) {
  std::optional<Json> doc = parse_strict_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

// The record a settings text holds, or why the default record stands instead.
SettingsLoad settings_from_text(std::string_view text) {
  SettingsLoad load;
  auto parsed = parse_strict_json_explained(text);
  if (!parsed) {
    const JsonParseFailure& failure = parsed.error();
    load.problem = failure.not_utf8 ? SettingsProblem::NotUtf8 : SettingsProblem::Malformed;
    load.detail = failure.byte == std::string::npos ? failure.what
                                                    : "at byte " + std::to_string(failure.byte) + ": " + failure.what;
    return load;
  }
  const Json& doc = parsed.value();
  if (!doc.is_object()) {
    load.problem = SettingsProblem::NotAnObject;
    return load;
  }
  auto it = doc.find("sync");
  if (it == doc.end()) {
    load.problem = SettingsProblem::NoSyncMember;
    return load;
  }
  auto record = record_from_json(*it);
  if (!record) {
    load.problem = SettingsProblem::SyncUnreadable;
    load.detail = record.error();
    return load;
  }
  load.settings = std::move(record).value();
  return load;
}

// The file's current bytes; nothing when there is no file, or when it is a
// device (a link to the null device), which holds nothing to keep and may
// never end. Any other failure to read it is an error: such a file is never
// replaced or moved.
Result<std::optional<std::string>, IoError> read_existing(const fs::path& path) {
  if (platform::file_kind(path) == platform::FileKind::CharDevice) return std::optional<std::string>();
  auto bytes = platform::read_file(path, kSettingsMaxBytes);
  if (bytes) return std::optional<std::string>(std::move(bytes).value());
  if (platform::is_not_found(bytes.error())) return std::optional<std::string>();
  return bytes.error();
}

}  // namespace

std::string_view sync_state_name(SyncState state) {
  for (const auto& [s, text] : kStateNames) {
    if (s == state) return text;
  }
  return "unset";
}

std::optional<SyncSettings> sync_settings_from_text(std::string_view file_text) {
  SettingsLoad load = settings_from_text(file_text);
  if (load.problem != SettingsProblem::None) return std::nullopt;
  return load.settings;
}

std::string SettingsLoad::describe() const {
  switch (problem) {
    case SettingsProblem::None: return "loaded";
    case SettingsProblem::NotFound: return "not found";
    case SettingsProblem::Unreadable: return "cannot be read: " + detail;
    case SettingsProblem::NotUtf8: return "not UTF-8, " + detail;
    case SettingsProblem::Malformed: return "malformed, " + detail;
    case SettingsProblem::NotAnObject: return "not a JSON object";
    case SettingsProblem::NoSyncMember: return "no \"sync\" member";
    case SettingsProblem::SyncUnreadable: return "\"sync\" member cannot be read: " + detail;
    case SettingsProblem::TooLarge: return "too large, " + detail;
  }
  return "";
}

std::string_view settings_problem_name(SettingsProblem problem) {
  switch (problem) {
    case SettingsProblem::None: return "none";
    case SettingsProblem::NotFound: return "not-found";
    case SettingsProblem::Unreadable: return "unreadable";
    case SettingsProblem::NotUtf8: return "not-utf8";
    case SettingsProblem::Malformed: return "malformed";
    case SettingsProblem::NotAnObject: return "not-an-object";
    case SettingsProblem::NoSyncMember: return "no-sync-member";
    case SettingsProblem::SyncUnreadable: return "sync-unreadable";
    case SettingsProblem::TooLarge: return "too-large";
  }
  return "none";
}

SettingsMerge merge_settings_text(const std::optional<std::string>& old_text, const SyncSettings& settings) {
  SettingsMerge merge;
  std::optional<Json> base;
  if (old_text) base = settings_document(*old_text);
  if (base) {
    auto it = base->find("sync");
    merge.loses_old_content = it != base->end() && !record_from_json(*it).ok();
  } else {
    merge.loses_old_content = old_text && !old_text->empty();
    base = Json::object();
  }
  // Replacing a member of an ordered object keeps its position; a new one is appended.
  (*base)["sync"] = record_to_json(settings);
  merge.text = write_indented_json(*base);
  return merge;
}

fs::path settings_path_in(const fs::path& home) { return platform::join_path(home, kSettingsFileName); }

fs::path settings_path() { return settings_path_in(qor_home()); }

SettingsLoad load_sync_settings_from(const fs::path& file) {
  auto text = platform::read_file(file, kSettingsMaxBytes);
  if (!text) {
    SettingsLoad load;
    load.problem = platform::is_not_found(text.error())    ? SettingsProblem::NotFound
                   : platform::is_too_large(text.error()) ? SettingsProblem::TooLarge
                                                          : SettingsProblem::Unreadable;
    load.detail = text.error().describe();
    return load;
  }
  return settings_from_text(text.value());
}

SyncSettings load_sync_settings() { return load_sync_settings_from(settings_path()).settings; }

IoStatus save_sync_settings(const SyncSettings& settings) { return save_sync_settings(settings, platform::Env::standard()); }

IoStatus save_sync_settings(const SyncSettings& settings, platform::Env& env) {
  const fs::path path = settings_path();

  auto old = read_existing(path);
  if (!old) return old.error();

  SettingsMerge merge = merge_settings_text(old.value(), settings);
  if (!merge.text) return IoError{0, "sync settings: a text field is not valid UTF-8"};

  (void)ensure_directory(path.parent_path());

  // Refuse before anything is written when the file could not be opened for
  // writing (read-only, locked): no backup, no temporary file.
  if (auto st = platform::check_writable(path); !st) return st;

  // Other features keep their settings in this file: what the new text
  // would drop is kept beside it first.
  if (merge.loses_old_content) {
    if (auto backup = platform::write_backup(path, *old.value(), env); !backup) return backup.error();
  }

  return platform::replace_file(path, *merge.text, env);
}

}  // namespace qor
