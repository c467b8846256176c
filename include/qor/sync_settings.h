// The sync settings record and its place in the user's settings.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <qor/error.h>

namespace qor {


enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// The name in the file: "unset", "enabled", "declined", "remind-later", "failing".
std::string_view sync_state_name(SyncState state);

struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  bool operator==(const SyncSettings&) const = default;
};

// The file's name in the home.
inline constexpr std::string_view kSettingsFileName = "settings.json";

// The largest settings file that is read: far above any real one, so that a
// huge file costs neither the time nor the memory to read it whole.
inline constexpr std::uint64_t kSettingsMaxBytes = 16u * 1024 * 1024;

// <home>/settings.json, resolved afresh (and the home created) at every call.
std::filesystem::path settings_path();

// <home>/settings.json for a given home; creates nothing.
std::filesystem::path settings_path_in(const std::filesystem::path& home);

// The stored record, or the default record on any problem with the file.
// Only a fatal failure of the home directory stops it.
SyncSettings load_sync_settings();

// Why a load gave the default record instead of a stored one.
enum class SettingsProblem {
  None,            // the stored record was read
  NotFound,        // no file
  Unreadable,      // the file cannot be read (detail: the OS error)
  NotUtf8,         // detail: "at byte N: not UTF-8"
  Malformed,       // not strict JSON; detail: "at byte N: what the parser says"
  NotAnObject,     // strict JSON, but not an object
  NoSyncMember,    // an object without "sync"
  SyncUnreadable,  // "sync" is there but breaks a rule (detail: which field)
  TooLarge,        // more than kSettingsMaxBytes (detail: the size)
};

// "none", "not-found", "unreadable", "not-utf8", "malformed", "not-an-object",
// "no-sync-member", "sync-unreadable", "too-large".
std::string_view settings_problem_name(SettingsProblem problem);

// A load with its reason: the record the render uses (the default one unless
// problem is None) and why.
struct SettingsLoad {
  SyncSettings settings;
  SettingsProblem problem = SettingsProblem::None;
  std::string detail;
  std::string describe() const;  // "loaded", "malformed, at byte 12: ...", ...
};

// Loads a given settings file and says why it fell back, if it did. Creates
// nothing (the home is not resolved here). load_sync_settings is this on
// settings_path().
SettingsLoad load_sync_settings_from(const std::filesystem::path& file);

// Replaces the "sync" member of settings.json, keeping every other member in
// place. The file is replaced whole and crash-safely (see
// the crash-safe replacement of the library's file layer). Before anything the user kept would be lost (a file
// that cannot serve as the base, or a "sync" member that cannot be read), the
// old bytes are kept in a backup beside it (settings.json.bak, .bak.1, ...).
// A file that exists but cannot be read, or is larger than
// kSettingsMaxBytes, is left as it is (no backup either) and its error
// returned.
IoStatus save_sync_settings(const SyncSettings& settings);

// The pure halves of load and save, on file text.
// The record the text holds, or nothing when the text is unusable.
std::optional<SyncSettings> sync_settings_from_text(std::string_view file_text);

// What a save makes of the file's old text.
struct SettingsMerge {
  // The new file text: the old document (when it is a usable object) with
  // its "sync" member set to the record; otherwise a document holding only
  // "sync". Nothing when the record cannot be written (text that is not UTF-8).
  std::optional<std::string> text;
  // True when the old text holds something the new text does not keep: it is
  // not empty and either unusable as a whole, or its "sync" member is present
  // but unreadable.
  bool loses_old_content = false;
};
SettingsMerge merge_settings_text(const std::optional<std::string>& old_text, const SyncSettings& settings);

}  // namespace qor
