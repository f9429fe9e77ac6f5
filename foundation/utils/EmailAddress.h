#pragma once
// EmailAddress: the one check of an e-mail address that comes from outside
// (a console document, a message, a user's settings file) before it goes
// into a setting or a request to the server.
//
// An address is plain ASCII "local@domain": the local part 1..64 characters
// of letters, digits and !#$%&'*+-/=?^_`{|}~ with single dots between them
// (no quoted forms); the domain two or more labels of letters, digits and
// hyphens (1..63 each, no hyphen at either end) joined by dots; the whole at
// most 254 characters. Blanks, control characters (a line break above all:
// "a@b.c\r\nBcc: d@e.f" is refused whole), a second "@" and anything not
// ASCII are refused.
//
// A list is addresses separated by ",", ";" or blanks (empty pieces
// skipped), at most kMaxListAddresses of them, each checked as above.
//
// Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

class EmailAddress {
 public:
  static constexpr std::size_t kMaxLength = 254;
  static constexpr std::size_t kMaxLocalLength = 64;
  static constexpr std::size_t kMaxLabelLength = 63;
  static constexpr std::size_t kMaxListAddresses = 100;

  static bool isValid(std::string_view text);
  // The addresses of a list; nothing when one piece is no address, there is
  // none at all, or there are more than kMaxListAddresses.
  static std::optional<std::vector<std::string>> parseList(std::string_view text);
};

}  // namespace tarsel
