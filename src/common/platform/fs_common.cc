/*
 * Path and error helpers that keep no state between calls. Temporary and backup names are the
 * target's whole path plus a suffix, so they stay in the target's folder. The cleanup finds
 * leftovers by matching that same temporary suffix, so the naming and the matching must change
 * together.
 */
#include "common/platform/fs.h"

#include <algorithm>

#include "common/platform/fs_internal.h"
#include "common/platform/system.h"

namespace qor::platform {

namespace fs = std::filesystem;

IoError io_error_from(const std::error_code& ec, const std::filesystem::path& path) {
  return IoError{ec.value(),
                 path_to_utf8(path) + ": " + ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
}

fs::path join_path(const fs::path& base, std::string_view component) {
  // Joined as text because the path operator / would drop `base` when `component` is absolute:
  // "/a" with "/b" gives "/a//b" here, not "/b".
  fs::path::string_type text = base.native();
  const bool ends_in_separator =
      !text.empty() && (text.back() == '/' || (windows_file_names() && text.back() == '\\'));
  if (!text.empty() && !ends_in_separator) text += fs::path::preferred_separator;
  text += path_from_utf8(component).native();
  return fs::path(std::move(text));
}

fs::path temp_path_for(const fs::path& target, std::uint64_t number) {
  fs::path temp = target;
  // += appends without a separator, where /= would name a child of the target.
  temp += ".tmp" + std::to_string(number);
  return temp;
}

fs::path backup_path_for(const fs::path& original, unsigned index) {
  fs::path backup = original;
  backup += index == 0 ? std::string(".bak") : ".bak." + std::to_string(index);
  return backup;
}

void remove_stale_temps(const fs::path& target) {
  const fs::path::string_type prefix = target.filename().native() + fs::path(".tmp").native();
  std::error_code ec;
  // A bare file name has an empty parent, which cannot be iterated, so "." stands in.
  fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path::string_type name = it->path().filename().native();
    // At least one character must follow the prefix: "a.txt.tmp7" goes on to the digit check,
    // "a.txt.tmp" is left alone.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](auto c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::error_code item_ec;
    if (!it->is_regular_file(item_ec)) continue;
    auto written = it->last_write_time(item_ec);
    // A modification time in the future gives a negative age, so that file is kept too.
    if (item_ec || now - written < kStaleTempAge) continue;
    fs::remove(it->path(), item_ec);
  }
}

}  // namespace qor::platform
