#pragma once
// urlEncode: the keyless encodings shared with the maker's servers and with the
// system's own files. They hide values from casual reading only; none is
// encryption. The exact steps are a wire and file format: both sides apply them
// the same way, so they must not change.
//
//  - request-value encoding (encodePerRequirement / decodePerRequirement):
//    parameters sent to and documents received from the web services;
//  - server-time encoding (encryptServerTime / decrtyptServerTime);
//  - standard Base64 with the lenient decoder the peers rely on.
//
// Texts are UTF-8 at this interface; lengths, groups and indexes count UTF-16
// code units as the peers' strings do. All operations are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/Status.h"

namespace tarsel {

class urlEncode {
 public:
  // The request-value encoding; "" for an empty text or one that is not UTF-8.
  static std::string encodePerRequirement(std::string_view text);
  // Its inverse; "" for an empty text and for any text the encoder cannot have
  // produced (callers treat "" as missing data).
  static std::string decodePerRequirement(std::string_view encoded);
  // The same decoder with the reason of a failure, for callers that trace it.
  static Result<std::string> decodePerRequirementChecked(std::string_view encoded);
  // Variant without the group rotation (the monitor's command-line values):
  // the pad digit, the length as ten digits, the text and its "#" padding,
  // Base64 twice. "" for an empty text or one that is not UTF-8.
  static std::string encodePerRequirementForCLUEncoding(std::string_view text);
  // Variant that adds no "#" when the length is already a multiple of four.
  static std::string encodePerRequirementForWebSock(std::string_view text);

  // Group rotation of four code units: a b c d -> d a b c; a trailing
  // incomplete group is dropped. swapCharsToDec is the inverse (b c d a).
  static std::u16string swapCharsToEnc(std::u16string_view text);
  static std::u16string swapCharsToDec(std::u16string_view text);

  // Standard Base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks).
  static std::string base64EncodeData(const std::vector<std::uint8_t>& data);
  static std::string base64EncodeData(std::string_view bytes);
  // Accepts ASCII only; skips white space and "=" wherever they stand; nullopt
  // for any other character outside the alphabet and for a final group of a
  // single character. An empty text gives empty data.
  static std::optional<std::vector<std::uint8_t>> base64DecodeString(std::string_view text);

  // Server time: "%ld000000" of the Unix seconds, then each complete group of
  // four characters c d a b. 1577836800 -> "7715688300000000".
  static std::string encryptServerTime(std::int64_t unixSeconds);
  // The numeric text form: its integer value as the platform reads it (leading
  // blanks, an optional sign, the leading digits; 0 when none).
  static std::string encryptServerTime(std::string_view numericText);
  // The inverse: the decimal seconds; "" for a text shorter than six characters
  // or not made of ASCII.
  static std::string decrtyptServerTime(std::string_view encoded);
};

}  // namespace tarsel
