#pragma once

// RFC 3339 date and time text: the writers used for every stored or sent timestamp, and the
// liberal reader used when stored records are read back.

#include <chrono>
#include <string>
#include <string_view>

#include "kesto-support/expected.h"

namespace kesto::support {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "YYYY-MM-DDTHH:MM:SS" + fraction + "Z". The fraction is left out when the time is a whole
// second, else it has 3, 6 or 9 digits: the fewest that are exact.
std::string format_rfc3339_utc(UtcTime time);

// As format_rfc3339_utc, ending in "+00:00" instead of "Z".
std::string format_rfc3339_offset(UtcTime time);

// Reads an RFC 3339 date and time into a UTC instant to the nanosecond; the offset in the text is
// applied and not kept. Also accepted: 't' or a space between date and time; "z" and "UTC" in any
// letter case as the zone; offsets written ±HH:MM, ±HHMM or ±HH; white space before any field of
// the date and of the time, before the zone and after it; more than nine fraction digits (the rest
// are dropped); second 60 (read as second 59 with its fraction). On failure the error is one of
// "input is out of range", "no possible date and time matching input", "input is not enough for
// unique date and time", "input contains invalid characters", "premature end of input" or
// "trailing input".
Expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace kesto::support
