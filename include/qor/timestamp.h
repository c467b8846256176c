// UTC timestamp text (RFC 3339, whole seconds, "Z") from a clock reading.
#pragma once

#include <cstdint>
#include <string>

namespace qor {

// "YYYY-MM-DDThh:mm:ssZ" for a count of seconds since 1970-01-01T00:00:00Z,
// by integer arithmetic on the proleptic Gregorian calendar (no time-zone
// functions). Negative counts give earlier dates. A year outside 0000-9999 is
// written with its sign and at least four digits (+10000, -0001).
std::string format_utc_timestamp(std::int64_t seconds_since_epoch);

}  // namespace qor
