#pragma once
// The building blocks of trace and session lines: dates in the loggers'
// patterns (local time, English names whatever the process locale), the line
// layouts, the text rewrites and the length measure of the buffers.

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/runtime/Clock.h"

namespace tarsel::logline {

// "EEE LLL d yyyy hh:mm:ss a": "Tue Mar 5 2024 09:07:03 PM".
std::string traceDate(Clock::WallTime t);
// "EEE LLL d yyyy h:m:s a": "Tue Mar 5 2024 9:7:3 PM".
std::string classTraceDate(Clock::WallTime t);
// "LL-d-yyyy-H-m-s": "03-5-2024-21-7-3".
std::string sessionFileStamp(Clock::WallTime t);

// date " : " message " \n"
std::string traceLine(std::string_view date, std::string_view message);
// "Information : " date " : " message " \n"
std::string sessionLine(std::string_view date, std::string_view message);
// message "\n"
std::string plainLine(std::string_view message);

// Replaces every occurrence of `needle`, compared without regard to ASCII letter
// case, by `replacement`. An empty needle changes nothing.
std::string replaceIgnoringCase(std::string_view text, std::string_view needle, std::string_view replacement);
std::string lowercaseAscii(std::string_view text);

// Every "::mervo" (any case) becomes "::" and the lower-case application name.
std::string rewriteModuleName(std::string_view text, std::string_view applicationName);
// The two further rewrites of the sync interactive session: "in mervo" (any case)
// becomes "in " and the lower-case application name; then, only for the
// application name "Mervo", every "tarsel" (any case) becomes "mervo".
std::string rewriteSyncSession(std::string_view text, std::string_view applicationName);

// Length in UTF-16 code units, as the buffers count characters (a character
// outside the basic plane counts 2). Bytes that are not valid UTF-8 count 1 each.
std::size_t utf16Length(std::string_view utf8);

// The last `units` UTF-16 code units of valid UTF-8 text, cut at a character
// boundary (a character that would be split is left out).
std::string lastUtf16Units(std::string_view utf8, std::size_t units);

}  // namespace tarsel::logline
