/*
 * Checks which names isSinglePathComponent accepts as one file or folder name that cannot lead
 * elsewhere.
 */
#include "foundation/paths/PathComponent.h"

#include <gtest/gtest.h>

#include <string>

namespace tarsel {
namespace {

TEST(PathComponent, OnlyNamesThatStayInTheirFolder) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // The explicit length 5 keeps the NUL inside the last name; without it the string would end at
  // "nul", which is a plain name.
  const Case cases[] = {
      {"alice", true},         {"alice@example.com", true}, {".hidden", true},  {"a b", true},
      {"...", true},           {"", false},                 {".", false},       {"..", false},
      {"../etc", false},       {"a/b", false},              {"/", false},       {"line\nbreak", false},
      {"cr\rname", false},     {std::string("nul\0x", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSinglePathComponent(c.name), c.accepted) << c.name;
}

}  // namespace
}  // namespace tarsel
