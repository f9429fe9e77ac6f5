#pragma once
// Text from the engine and other children: UTF-8, with Mac OS Roman as the
// fallback for bytes that are not valid UTF-8 (older engines and file names
// written by older tools).

#include <string>
#include <string_view>

#include "foundation/text/Utf8.h"  // isValidUtf8

namespace tarsel {

// Mac OS Roman bytes as UTF-8 (through iconv). Every byte has a character.
std::string macRomanToUtf8(std::string_view bytes);
// The bytes themselves when they are valid UTF-8, else their Mac OS Roman reading.
std::string decodeUtf8OrMacRoman(std::string_view bytes);

}  // namespace tarsel
