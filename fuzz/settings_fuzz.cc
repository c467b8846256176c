// Settings text -> reader and merge. A text that serves as a base gives a
// merged text that loads again, keeps every other member in order with its
// value, reads back the merged record, and is strict JSON and valid UTF-8; a
// text that does not serve is never partly used.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json_text.h"
#include <qor/sync_settings.h>
#include <qor/utf8.h>
#include "fuzz_check.h"

using namespace qor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<SyncSettings> loaded = sync_settings_from_text(text);
  SyncSettings record = loaded.value_or(SyncSettings{});
  record.last_prompted_ts = "2026-12-16T00:00:00Z";

  SettingsMerge merge = merge_settings_text(text, record);
  FUZZ_REQUIRE(merge.text);
  const std::string& merged = *merge.text;
  FUZZ_REQUIRE(utf8_valid(merged));
  std::optional<Json> merged_doc = parse_strict_json(merged);
  FUZZ_REQUIRE(merged_doc && merged_doc->is_object());
  FUZZ_REQUIRE(sync_settings_from_text(merged) == record);
  // Saving the same record again changes nothing.
  FUZZ_REQUIRE(merge_settings_text(merged, record).text == merged);

  std::optional<Json> base = parse_strict_json(text);
  if (!base || !base->is_object()) {
    FUZZ_REQUIRE(merged == merge_settings_text(std::nullopt, record).text);
    FUZZ_REQUIRE(merge.loses_old_content == !text.empty());
    return 0;
  }
  // Every member of the base, in order, with its value; "sync" in its place
  // or appended.
  auto m = merged_doc->begin();
  for (auto b = base->begin(); b != base->end(); ++b, ++m) {
    FUZZ_REQUIRE(m != merged_doc->end());
    FUZZ_REQUIRE(m.key() == b.key());
    if (b.key() != "sync") FUZZ_REQUIRE(m.value() == b.value());
  }
  if (base->find("sync") == base->end()) {
    FUZZ_REQUIRE(m != merged_doc->end() && m.key() == "sync");
    ++m;
  }
  FUZZ_REQUIRE(m == merged_doc->end());
  FUZZ_REQUIRE(merge.loses_old_content == (base->find("sync") != base->end() && !loaded));
  return 0;
}
