// Agent ids -> kind and perch path. An accepted id's path stays inside the
// owlery: one or three components, none empty, "." or "..", none with a
// separator, a colon or NUL, all valid UTF-8, and no Windows device name
// under the Windows rules.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <qor/perch_path.h>
#include <qor/utf8.h>
#include "fuzz_check.h"

using namespace qor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: bit 0 gives a parent (the text up to the first line feed).
  const bool with_parent = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string_view> parent;
  std::string_view id = rest;
  if (with_parent) {
    const std::size_t nl = rest.find('\n');
    parent = rest.substr(0, nl);
    id = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  (void)agent_id_kind(id);
  for (bool windows : {false, true}) {
    auto parts = perch_components(id, parent, windows);
    if (!parts) continue;
    const auto& p = parts.value();
    FUZZ_REQUIRE(p.size() == 1 || (p.size() == 3 && p[1] == "nested"));
    FUZZ_REQUIRE(p.back() == id);
    std::filesystem::path path("/owlery");
    for (const std::string& part : p) {
      FUZZ_REQUIRE(!part.empty() && part != "." && part != "..");
      FUZZ_REQUIRE(part.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos);
      FUZZ_REQUIRE(utf8_valid(part));
      if (windows) FUZZ_REQUIRE(!windows_reserved_name(part));
      path /= part;
    }
    const std::filesystem::path relative = path.lexically_normal().lexically_relative("/owlery");
    FUZZ_REQUIRE(!relative.empty() && *relative.begin() != "..");
    FUZZ_REQUIRE(std::distance(relative.begin(), relative.end()) == static_cast<std::ptrdiff_t>(p.size()));
  }
  return 0;
}
