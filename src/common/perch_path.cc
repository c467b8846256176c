#include <qor/perch_path.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <qor/owlery.h>
#include "common/platform/fs.h"
#include "common/platform/system.h"
#include <qor/utf8.h>

namespace qor {

namespace {

// The directory below a parent's perch that holds its nested perches.
constexpr std::string_view kNestedDir = "nested";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Position of the last "-w" when it makes the id Numbered.
std::optional<std::size_t> numbered_split(std::string_view id) {
  std::size_t p = id.rfind("-w");
  if (p == std::string_view::npos || p == 0) return std::nullopt;
  if (!all_ascii_digits(id.substr(p + 2))) return std::nullopt;
  return p;
}

// The agent registry and the side files SQLite keeps beside it in the owlery.
// A perch of such a name would put a directory where SQLite must create a
// file, and break the registry for every agent.
bool registry_file_name(std::string_view name, bool ignore_case) {
  static constexpr std::array<std::string_view, 4> kNames = {".registry", ".registry-wal", ".registry-shm",
                                                             ".registry-journal"};
  std::string folded(name);
  if (ignore_case) {
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return std::find(kNames.begin(), kNames.end(), folded) != kNames.end();
}

// The longest name a directory may have: 255 bytes on POSIX file systems,
// 255 UTF-16 units on Windows. A longer id could never have a perch.
constexpr std::size_t kMaxNameUnits = 255;

std::size_t name_units(std::string_view utf8, bool windows_names) {
  if (!windows_names) return utf8.size();
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;  // a 4-byte sequence is a surrogate pair
  }
  return units;
}

bool acceptable_component(std::string_view name, bool windows_names) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name_units(name, windows_names) > kMaxNameUnits) return false;
  if (registry_file_name(name, windows_names)) return false;
  // Not UTF-8: on Windows the bytes would become U+FFFD, and two ids would
  // share one perch.
  if (!utf8_valid(name)) return false;
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return !(windows_names && windows_reserved_name(name));
}

}  // namespace

AgentIdKind agent_id_kind(std::string_view id) {
  if (numbered_split(id)) return AgentIdKind::Numbered;
  if (id.size() >= 8 && ends_with(id, "-psyche")) return AgentIdKind::Psyche;
  if (id.size() >= 7 && ends_with(id, "-spine")) return AgentIdKind::Spine;
  if (id.size() >= 7 && ends_with(id, "-touch")) return AgentIdKind::Touch;
  return AgentIdKind::Plain;
}

bool windows_reserved_name(std::string_view name) {
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return true;
  // The device name is what comes before the first dot, without the spaces
  // Windows drops before an extension ("con .x" opens CON).
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kPlain.begin(), kPlain.end(), base) != kPlain.end()) return true;
  if (base.rfind("COM", 0) != 0 && base.rfind("LPT", 0) != 0) return false;
  const std::string_view number = std::string_view(base).substr(3);
  // A digit, or superscript one, two or three (U+00B9, U+00B2, U+00B3).
  static constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
         std::find(kSuperscripts.begin(), kSuperscripts.end(), number) != kSuperscripts.end();
}

Result<std::vector<std::string>, InvalidAgentId> perch_components(std::string_view id,
                                                                  std::optional<std::string_view> parent,
                                                                  bool windows_names) {
  std::vector<std::string> parts;
  switch (agent_id_kind(id)) {
    case AgentIdKind::Numbered:
      parts = {std::string(parent.value_or(id.substr(0, *numbered_split(id)))), std::string(kNestedDir), std::string(id)};
      break;
    case AgentIdKind::Psyche:
      parts = {std::string(parent.value_or(id.substr(0, id.size() - 7))), std::string(kNestedDir), std::string(id)};
      break;
    default:
      parts = {std::string(id)};
      break;
  }
  if (!acceptable_component(id, windows_names)) return InvalidAgentId{std::string(id)};
  if (parts.size() == 3 && !acceptable_component(parts[0], windows_names)) return InvalidAgentId{parts[0]};
  return parts;
}

namespace {

std::filesystem::path joined(std::filesystem::path owlery, const std::vector<std::string>& parts) {
  for (const auto& p : parts) owlery /= platform::path_from_utf8(p);
  return owlery;
}
}  // namespace

Result<std::filesystem::path, InvalidAgentId> perch_dir(std::string_view id, std::optional<std::string_view> parent) {
  auto parts = perch_components(id, parent, platform::windows_file_names());
  if (!parts) return parts.error();
  return joined(owlery_dir(), parts.value());
}

Result<std::filesystem::path, InvalidAgentId> perch_path_in(const std::filesystem::path& owlery, std::string_view id,
                                                            std::optional<std::string_view> parent) {
  auto parts = perch_components(id, parent, platform::windows_file_names());
  if (!parts) return parts.error();
  return joined(owlery, parts.value());
}

std::vector<std::string> perch_ids_in(const std::filesystem::path& owlery) {
  std::vector<std::string> ids;
  auto directories_in = [](const std::filesystem::path& dir, auto&& each) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      if (it->is_directory(kind_ec)) each(it->path());
    }
  };
  directories_in(owlery, [&](const std::filesystem::path& perch) {
    ids.push_back(platform::path_to_utf8(perch.filename()));
    directories_in(platform::join_path(perch, kNestedDir),
                   [&](const std::filesystem::path& nested) { ids.push_back(platform::path_to_utf8(nested.filename())); });
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::string> agent_id_refused(std::string_view id) {
  auto parts = perch_components(id, std::nullopt, platform::windows_file_names());
  if (parts) return std::nullopt;
  return parts.error().describe();
}

}  // namespace qor
