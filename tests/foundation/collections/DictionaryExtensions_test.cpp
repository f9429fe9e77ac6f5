/*
 * Checks the helpers that search a dictionary by value, add up sizes and drop unselected entries.
 * The size total is a single number for the whole process, so the tests that use it set it to zero
 * before and after; otherwise one test's sum would leak into the next.
 */
#include "foundation/collections/DictionaryExtensions.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarsel {
namespace {

TEST(DictionaryExtensions, AllKeysThatContainValueComparesTexts) {
  const Value d = Value::makeDictionary({{"a", "x"}, {"b", "y"}, {"c", "x"}, {"d", 1}, {"e", "1"}});
  EXPECT_EQ(DictionaryExtensions::allKeysThatContainValue(d, "x"), (std::vector<std::string>{"a", "c"}));
  // The integer 1 under "d" is not converted to text, so only "e" matches.
  EXPECT_EQ(DictionaryExtensions::allKeysThatContainValue(d, "1"), (std::vector<std::string>{"e"}));
  EXPECT_TRUE(DictionaryExtensions::allKeysThatContainValue(d, "z").empty());
  // A Value that is no dictionary has no keys to give, even when it equals the text sought.
  EXPECT_TRUE(DictionaryExtensions::allKeysThatContainValue(Value("x"), "x").empty());
}

TEST(DictionaryExtensions, SetSizeObjectAddsANewKeyToTheRunningTotalOnce) {
  DictionaryExtensions::setTotalSizeValue(0);
  // Not a dictionary yet; the first setSizeObject call turns it into one.
  Value sizes;
  DictionaryExtensions::setSizeObject(sizes, Value(1500), "/a");
  DictionaryExtensions::setSizeObject(sizes, Value(1500), "/a");  // same key: no change
  DictionaryExtensions::setSizeObject(sizes, Value(99), "/a");    // not even with another size
  DictionaryExtensions::setSizeObject(sizes, Value(250.5), "/b");
  // "/a" counts once with 1500 and "/b" adds 250.5, which makes 1750.5. The 99 reaches neither the
  // total nor the stored size.
  EXPECT_DOUBLE_EQ(DictionaryExtensions::totalSizeValue(), 1750.5);
  EXPECT_EQ(sizes.integerFor("/a"), 1500);
  EXPECT_EQ(sizes.size(), 2u);

  // The total is one for the whole process, shared by every dictionary.
  Value other;
  // "/a" is new to this dictionary although the other one has it, so 10 is added.
  DictionaryExtensions::setSizeObject(other, Value(10), "/a");
  EXPECT_DOUBLE_EQ(DictionaryExtensions::totalSizeValue(), 1760.5);
  DictionaryExtensions::setTotalSizeValue(0);
  EXPECT_DOUBLE_EQ(DictionaryExtensions::totalSizeValue(), 0);
}

TEST(DictionaryExtensions, RunningTotalIsSafeAcrossThreads) {
  DictionaryExtensions::setTotalSizeValue(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Each thread fills its own dictionary, which leaves the total as the only shared state.
      Value d;
      // Keys never repeat within a dictionary, so every call adds 1 and the sum is 4 x 1000. Whole
      // numbers this small are exact in a double, so a single lost update would show.
      for (int i = 0; i < 1000; ++i) DictionaryExtensions::setSizeObject(d, Value(1), std::to_string(t * 1000 + i));
    });
  for (auto& t : threads) t.join();
  EXPECT_DOUBLE_EQ(DictionaryExtensions::totalSizeValue(), 4000);
  DictionaryExtensions::setTotalSizeValue(0);
}

TEST(DictionaryExtensions, FilterUnselectedEntriesKeepsOnlyWhatReadsTrue) {
  Value d = Value::makeDictionary({
      {"yes", true},        {"one", 1},         {"YES text", "YES"},     {"1 text", "1"},
      {"no", false},        {"zero", 0},        {"NO text", "NO"},       {"empty", ""},
      {"null", Value()},    {"dict", Value::makeDictionary({{"a", 1}})}, {"zero real", 0.0},
  });
  DictionaryExtensions::filterUnselectedEntries(d);
  std::vector<std::string> kept;
  for (const auto& [k, v] : d.dictionary()) kept.push_back(k);
  // Keys come out in byte order, digits before capitals before small letters, not in the order
  // given above. A nested dictionary is dropped even though it has content.
  EXPECT_EQ(kept, (std::vector<std::string>{"1 text", "YES text", "one", "yes"}));
}

}  // namespace
}  // namespace tarsel
