#pragma once
// Small text helpers of the operation logs: ASCII case, replacing every
// occurrence, and local times in fixed patterns. Stateless; any thread.

#include <string>
#include <string_view>

#include "foundation/runtime/Clock.h"

namespace tarsel {

std::string lowerAscii(std::string text);
std::string upperAscii(std::string text);
std::string replaceAll(std::string text, std::string_view from, std::string_view to);
// `when` in local time through a strftime pattern ("%m-%d-%Y %H:%M:%S").
std::string localTimeText(Clock::WallTime when, const char* pattern);

}  // namespace tarsel
