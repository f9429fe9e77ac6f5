#pragma once
// VerifySelection: the verify-selection (periodic re-enumeration) schedule of
// one account between its settings entry and the settings document's
// "verify_bkset" text "a:hh:mm": a "00" gives the frequency "Hours" with the
// interval hh, any other a the frequency "Days" with the interval a; hh and
// mm are the hour and minute of the enumeration time.
//
// The entry: {"EnumerationFrequency": "Hours" | "Days", "VerifySelection":
// decimal text, "EnumerationTime": date, "LastEnumeratedTime": date}.
//
// Pure functions of their arguments (local time zone); any thread.

#include <optional>
#include <string>

#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel::remote::VerifySelection {

// The text of a stored entry (none: "02:" and the hour and minute of `now`):
// its interval (one digit gets a leading "0"), a colon, "HH:mm" of its
// enumeration time.
std::string textOf(const Value* entry, Clock::WallTime now);

// The entry a text asks for, its enumeration time today at hh:mm:00; none for
// anything but three fields of digits with hh 0-23, mm 0-59 and an interval
// of at most 4 digits.
std::optional<Value> entryFor(const std::string& text, Clock::WallTime now);

// Whether two entries differ, "LastEnumeratedTime" left out.
bool differs(const Value* stored, const Value& next);

}  // namespace tarsel::remote::VerifySelection
