/*
 * Tables of accepted and refused texts for a single e-mail address and for a list of them. The
 * rows sit in pairs around the limits, so a change that moves a limit by one character fails on a
 * named row. Refusing line breaks matters in both tables, since a text that carries one could add
 * a header to a mail.
 */
#include "foundation/utils/EmailAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace tarsel {
namespace {

TEST(EmailAddress, OneAddress) {
  struct Case {
    // A std::string rather than a C string, so that the row with a NUL keeps what follows it; that
    // row passes its length of 17 because a plain literal would end at the NUL.
    std::string text;
    bool valid;
    const char* why;
  };
  // The longest local part and, below it, the longest label that are accepted. Rows that add one x
  // give 65 and 64 characters and are refused.
  const std::string local64(64, 'a');
  const std::string label63(63, 'b');
  // 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254
  const std::string longest = local64 + "@" + label63 + "." + label63 + "." + std::string(57, 'c') + ".com";
  const Case cases[] = {
      {"user@example.com", true, "plain"},
      {"first.last+tag@mail.example.co.uk", true, "dots, a plus sign, a deep domain"},
      {"o'brien_x-y@ex-ample.org", true, "signs of the local part, a hyphen inside a label"},
      {"A1@B2.CD", true, "capitals and digits"},
      {longest, true, "254 characters"},
      {longest + "m", false, "255 characters"},
      {local64 + "@example.com", true, "a local part of 64"},
      {local64 + "x@example.com", false, "a local part of 65"},
      {"a@" + label63 + ".com", true, "a label of 63"},
      {"a@" + label63 + "x.com", false, "a label of 64"},
      {"", false, "empty"},
      {"user.example.com", false, "no @"},
      {"a@b@example.com", false, "two @"},
      {"@example.com", false, "no local part"},
      {"user@", false, "no domain"},
      {"user@localhost", false, "a domain of one label"},
      {"us er@example.com", false, "a blank inside"},
      {" user@example.com", false, "a leading blank"},
      {"user@example.com ", false, "a trailing blank"},
      {"user@example.com\n", false, "a line break at the end"},
      {"user@exa\tmple.com", false, "a tab"},
      {std::string("user@exam\0ple.com", 17), false, "a NUL"},
      {"us\x01r@example.com", false, "a control character"},
      {"a@b.com\r\nBcc: c@d.com", false, "a header after a line break"},
      {"a@b\r\nBcc: c", false, "a header after a line break, no dot before it"},
      {"\"quoted\"@example.com", false, "a quoted local part"},
      {".a@example.com", false, "a leading dot"},
      {"a.@example.com", false, "a dot before the @"},
      {"a..b@example.com", false, "two dots in the local part"},
      {"a@example..com", false, "an empty label"},
      {"a@.example.com", false, "a domain starting with a dot"},
      {"a@example.com.", false, "a domain ending with a dot"},
      {"a@-example.com", false, "a label starting with a hyphen"},
      {"a@example-.com", false, "a label ending with a hyphen"},
      {"a@exa_mple.com", false, "an underscore in the domain"},
      {"a@[127.0.0.1]", false, "an address literal"},
      {"j\xc3\xbcrgen@example.com", false, "not ASCII"},
      {"a,b@example.com", false, "a list separator"},
  };
  for (const auto& c : cases) EXPECT_EQ(EmailAddress::isValid(c.text), c.valid) << c.why << ": " << c.text;
}

TEST(EmailAddress, AList) {
  struct Case {
    std::string text;
    std::vector<std::string> addresses;  // empty: refused
  };
  std::string many;
  // The loop runs from 0 to 100 inclusive and so builds 101 addresses. The comma at the end is not
  // what gets the list refused, as a row above with a trailing comma passes.
  for (int i = 0; i <= 100; ++i) many += "u" + std::to_string(i) + "@example.com,";
  // Commas, semicolons and blanks separate addresses, and a run of them counts as one. A line
  // break does not separate: the row with ",\n" is refused although both its addresses are valid.
  // One bad entry such as "nobody" refuses the whole list instead of being skipped.
  const Case cases[] = {
      {"a@b.com", {"a@b.com"}},
      {"a@b.com,c@d.org", {"a@b.com", "c@d.org"}},
      {"a@b.com; c@d.org", {"a@b.com", "c@d.org"}},
      {" a@b.com  c@d.org ,", {"a@b.com", "c@d.org"}},
      {"a@b.com,,c@d.org", {"a@b.com", "c@d.org"}},
      {"", {}},
      {" , ;", {}},
      {"a@b.com,nobody", {}},
      {"a@b.com\r\nBcc: c@d.com", {}},
      {"a@b.com,\nc@d.com", {}},
      {many, {}},
  };
  for (const auto& c : cases) {
    const auto list = EmailAddress::parseList(c.text);
    if (c.addresses.empty()) {
      // A refused text gives no value at all, not an empty list, and a text of nothing but
      // separators is treated the same way.
      EXPECT_FALSE(list.has_value()) << c.text;
    } else {
      // Stops the test here on a missing value, because the next line dereferences it.
      ASSERT_TRUE(list.has_value()) << c.text;
      EXPECT_EQ(*list, c.addresses) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarsel
