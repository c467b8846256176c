/*
 * Picks the home directory from environment variables and creates it, and the owlery folder inside
 * it, on demand. resolve_home makes the choice without touching the disk and sees variables only
 * through the lookup it is given, so either platform's rules can run on any host;
 * current_home_choice feeds it the real ones. qor_home and owlery_dir create what they return,
 * while qor_home_path only computes the path, though it too throws when no variable will do.
 * Nothing is cached: each call reads the environment again.
 */
#include <qor/owlery.h>

#include <qor/error.h>
#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/platform/system.h"

namespace qor {

namespace fs = std::filesystem;

namespace {

// Usable: present, valid Unicode and, unless empty text is allowed, not empty.
bool usable(const platform::EnvValue& v, bool allow_empty = false) {
  return v.kind == platform::EnvKind::Present && (allow_empty || !v.text.empty());
}

// "NotPresent", or NotUnicode("...") with the offending value.
std::string why_unusable(const platform::EnvValue& v) {
  if (v.kind == platform::EnvKind::NotUnicode) return "NotUnicode(\"" + v.text + "\")";
  // Reached for an empty HOME; an empty USERPROFILE never gets this far.
  if (v.kind == platform::EnvKind::Present) return "Empty";
  return "NotPresent";
}

constexpr const char* kQorHomeFailure = "Failed to create QOR_HOME directory";
constexpr const char* kDefaultHomeFailure = "Failed to create qor home directory";

}  // namespace

std::string join_component(HomeRules rules, std::string base, std::string_view component) {
  // A backslash ends a base only under Windows rules, since Posix allows it in file names. An
  // empty base gets no separator, which would turn a relative path into a rooted one.
  const bool ends_in_separator =
      !base.empty() && (base.back() == '/' || (rules == HomeRules::Windows && base.back() == '\\'));
  if (!base.empty() && !ends_in_separator) base += rules == HomeRules::Windows ? '\\' : '/';
  base += component;
  return base;
}

HomeChoice resolve_home(HomeRules rules, const EnvLookup& env) {
  platform::EnvValue explicit_home = env("QOR_HOME");
  // Taken as it stands: no "qor" is appended and a relative path will do. Empty or non-Unicode
  // text counts as unset.
  if (usable(explicit_home)) return {explicit_home.text, kQorHomeFailure, "QOR_HOME"};

  if (rules == HomeRules::Windows) {
    platform::EnvValue local = env("LOCALAPPDATA");
    if (usable(local)) return {join_component(rules, local.text, "qor"), kDefaultHomeFailure, "LOCALAPPDATA"};
    platform::EnvValue profile = env("USERPROFILE");
    // An empty USERPROFILE is accepted: it gives the relative base AppData\Local.
    if (!usable(profile, /*allow_empty=*/true)) {
      throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows", why_unusable(profile));
    }
    std::string base = join_component(rules, join_component(rules, profile.text, "AppData"), "Local");
    return {join_component(rules, base, "qor"), kDefaultHomeFailure, "USERPROFILE"};
  }

  platform::EnvValue data_home = env("XDG_DATA_HOME");
  // A relative value is passed over in favour of HOME. usable() comes first because front() needs
  // non-empty text.
  if (usable(data_home) && data_home.text.front() == '/') {
    return {join_component(rules, data_home.text, "qor"), kDefaultHomeFailure, "XDG_DATA_HOME"};
  }
  platform::EnvValue home = env("HOME");
  if (!usable(home)) throw FatalError("HOME must be set", why_unusable(home));
  std::string base = join_component(rules, join_component(rules, home.text, ".local"), "share");
  // HOME=/home/u gives /home/u/.local/share/qor.
  return {join_component(rules, base, "qor"), kDefaultHomeFailure, "HOME"};
}

IoStatus ensure_directory(const fs::path& path) {
  if (platform::path_exists(path)) return {};  // whatever is there counts
  return platform::create_directories(path);
}

HomeRules platform_home_rules() {
  return platform::windows_file_names() ? HomeRules::Windows : HomeRules::Posix;
}

namespace {
HomeChoice current_home_choice() {
  return resolve_home(platform_home_rules(), [](std::string_view name) { return platform::env_get(name); });
}
}  // namespace

fs::path qor_home_path() { return platform::path_from_utf8(current_home_choice().path); }

fs::path qor_home() {
  HomeChoice choice = current_home_choice();
  fs::path home = platform::path_from_utf8(choice.path);
  // The message depends on whether QOR_HOME or a default location was chosen.
  if (auto st = ensure_directory(home); !st) throw FatalError(choice.failure_message, st.error().describe());
  return home;
}

fs::path owlery_path_in(const fs::path& home) { return platform::join_path(home, "owlery"); }

fs::path owlery_dir() {
  // The home is created first, so its failure is reported under its own message.
  fs::path owlery = owlery_path_in(qor_home());
  if (auto st = ensure_directory(owlery); !st) {
    throw FatalError("Failed to create owlery directory", st.error().describe());
  }
  return owlery;
}

}  // namespace qor
