#pragma once
// The log viewer's orderings: record dates read in the forms the stores
// hold, and texts compared with the numbers inside them taken as numbers
// ("10:00:00" after "9:00:00"). Pure functions; any thread.

#include <cstdint>
#include <string>

namespace tarsel::monitor {

// A record's `datetime` as yyyymmddhhmmss: "MM-dd-yyyy HH:mm:ss" (the daemon),
// "MMM dd, yyyy hh:mm:ss a" (the older installation's store) or
// "MM-dd-yyyy-HH-mm-ss" (migrated records); -1 when it reads in none, so such
// a record sorts as the oldest.
std::int64_t logDateValue(const std::string& text);
// <0, 0, >0: digit runs compared as numbers, other text by its letters in any case.
int compareNumberAware(const std::string& a, const std::string& b);

}  // namespace tarsel::monitor
