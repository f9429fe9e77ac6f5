/*
 * Checks that filling a template puts arguments into its %@ placeholders from left to right in one
 * pass, and that counting looks at the same placeholders and no other conversion.
 */
#include "foundation/keys/FillPlaceholders.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

struct Case {
  const char* tmpl;
  // Views own no text, so what they point at must outlive the row; string literals do.
  std::vector<std::string_view> args;
  const char* expected;
};

TEST(FillPlaceholders, FillsInOrderAndNeverInterpretsOtherConversions) {
  const Case cases[] = {
      {"%@/.local/share/tarsel/%@", {"/home/a", "acct"}, "/home/a/.local/share/tarsel/acct"},
      {"%@/x/%@", {"/home/a"}, "/home/a/x/%@"},                  // leftover placeholder kept
      {"/var/lib/tarsel", {"extra"}, "/var/lib/tarsel"},          // extra argument ignored
      {"%s %n %d %% %", {"x"}, "%s %n %d %% %"},                  // stray conversions verbatim
      {"%@%@", {"%@", "%n"}, "%@%n"},                              // arguments are not rescanned
      {"", {"a"}, ""},
      {"%@", {""}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fillPlaceholders(c.tmpl, c.args), c.expected) << c.tmpl;
}

TEST(FillPlaceholders, CountsPlaceholders) {
  // A placeholder counts wherever it stands, also straight after other text.
  EXPECT_EQ(countPlaceholders("%@/a/%@/b%@"), 3u);
  EXPECT_EQ(countPlaceholders("%s%d"), 0u);
}

}  // namespace
}  // namespace tarsel
