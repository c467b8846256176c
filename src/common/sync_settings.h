// The sync settings record and its place in the user's settings.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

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

// <home>/settings.json, resolved afresh (and the home created) at every call.
std::filesystem::path settings_path();

// The stored record, or the default record on any problem with the file.
// Only a fatal failure of the home directory stops it.
SyncSettings load_sync_settings();

// Replaces the "sync" member of settings.json, keeping every other member in
// place. The file is replaced whole (temporary file, flush, rename). An
// existing, non-empty file that cannot serve as the base (unreadable, not
// UTF-8, malformed, not an object) is first kept as settings.json.bak.
IoStatus save_sync_settings(const SyncSettings& settings);

// The pure halves of load and save, on file text.
// The record the text holds, or nothing when the text is unusable.
std::optional<SyncSettings> sync_settings_from_text(std::string_view file_text);

// The new file text: `base_text` (when it is a usable object document) with
// its "sync" member set to `settings`; otherwise a document holding only
// "sync". Nothing when the record cannot be written (text that is not UTF-8).
std::optional<std::string> merged_settings_text(const std::optional<std::string>& base_text,
                                                const SyncSettings& settings);

// True when `text` is one strict JSON document whose root is an object.
bool usable_settings_base(std::string_view text);

}  // namespace qor
