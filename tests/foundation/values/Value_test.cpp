#include "foundation/values/Value.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

TEST(Value, JsonRoundTripKeepsTypesAndNesting) {
  Value v = Value::makeDictionary({{"type", "PingFromMonitor"},
                               {"data", Value::makeDictionary({{"profileName", "alice"}, {"n", 42}, {"r", 1.5},
                                                           {"ok", true}, {"list", Value::makeArray({1, "two", nullptr})}})}});
  auto back = Value::fromJson(v.toJson());
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(*back, v);
  EXPECT_EQ(v.toJson(), R"({"data":{"list":[1,"two",null],"n":42,"ok":true,"profileName":"alice","r":1.5},"type":"PingFromMonitor"})");
}

TEST(Value, MalformedJsonFailsCleanly) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,2", "nul", "{\"a\":1}}"}) {
    EXPECT_FALSE(Value::fromJson(text).isOk()) << text;
  }
}

TEST(Value, LenientReadings) {
  struct Case {
    Value v;
    bool b;
    std::int64_t i;
    std::string s;
  } cases[] = {
      {Value("1"), true, 1, "1"},   {Value("0"), false, 0, "0"}, {Value("YES"), true, 0, "YES"},
      {Value(7), true, 7, "7"},     {Value(true), true, 1, "1"}, {Value(), false, 0, ""},
      {Value("12abc"), true, 12, "12abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.asBool(), c.b) << c.v.toJson();
    EXPECT_EQ(c.v.asInteger(), c.i) << c.v.toJson();
    EXPECT_EQ(c.v.asString(), c.s) << c.v.toJson();
  }
}

TEST(Value, MemberAccessOnWrongTypeIsSafe) {
  Value s("text");
  EXPECT_EQ(s.get("x"), nullptr);
  EXPECT_EQ(s.stringFor("x", "dflt"), "dflt");
  Value d = Value::makeDictionary({{"arr", Value::makeArray({1})}});
  EXPECT_EQ(d.stringFor("arr", "dflt"), "dflt");
  EXPECT_EQ(d.integerFor("missing", -1), -1);
}

}  // namespace
}  // namespace tarsel
