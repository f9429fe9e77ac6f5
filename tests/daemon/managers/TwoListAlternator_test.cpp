// The alternator that deals a set over two engine lists entry by entry: which
// list starts, where a full list is cut, the head that begins every list, and
// the order of what is left at the end.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/managers/TwoListBalancer.h"

namespace tarsel {
namespace {

using Written = std::vector<std::pair<int, std::vector<std::string>>>;

Written dealt(std::size_t limit, int firstList, std::optional<std::string> head, int entries) {
  Written out;
  TwoListAlternator lists(
      limit, firstList, [&](std::vector<std::string>& e, int list) { out.emplace_back(list, e); }, std::move(head));
  for (int i = 1; i <= entries; ++i) lists.add(std::to_string(i));
  lists.finish();
  return out;
}

TEST(TwoListAlternator, DealsCutsAndFinishes) {
  struct Case {
    const char* name;
    std::size_t limit;
    int firstList;
    std::optional<std::string> head;
    int entries;
    Written expected;
  };
  const std::vector<Case> cases = {
      {"first list starts, rest first list first", 3, 0, std::nullopt, 5, {{0, {"1", "3", "5"}}, {1, {"2", "4"}}}},
      {"second list starts, a full list goes at once",
       2,
       1,
       std::nullopt,
       5,
       {{1, {"1", "3"}}, {0, {"2", "4"}}, {1, {"5"}}}},
      {"the head counts towards the limit and begins every list",
       3,
       0,
       "H",
       5,
       {{0, {"H", "1", "3"}}, {1, {"H", "2", "4"}}, {0, {"H", "5"}}}},
      {"a limit of none is one", 0, 0, std::nullopt, 2, {{0, {"1"}}, {1, {"2"}}}},
      {"a head never goes out alone", 1, 0, "H", 2, {{0, {"H", "1"}}, {1, {"H", "2"}}}},
      {"nothing dealt, nothing written", 3, 0, "H", 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(dealt(c.limit, c.firstList, c.head, c.entries), c.expected) << c.name;
}

}  // namespace
}  // namespace tarsel
