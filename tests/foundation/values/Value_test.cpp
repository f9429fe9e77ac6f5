#include "foundation/values/Value.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/values/JsonLimits.h"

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

// Text from a peer or a server may nest arrays and objects a million levels
// deep: up to the limit it parses, past it (by one or by a million) the parse
// fails cleanly and the process carries on. Brackets inside strings are text.
TEST(Value, JsonNestedPastTheLimitFailsCleanlyAtAnyDepth) {
  const int limit = kMaxJsonNesting;
  const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto objects = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
  };
  const auto mixed = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 2 ? "[" : "{\"k\":";
    text += "null";
    for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "]" : "}";
    return text;
  };
  const auto unclosed = [](int depth) { return std::string(depth, '['); };
  struct Case {
    const char* shape;
    std::function<std::string(int)> make;
    int depth;
    bool parses;
  } cases[] = {
      {"arrays", arrays, 1, true},           {"arrays", arrays, 100, true},
      {"arrays", arrays, limit, true},       {"arrays", arrays, limit + 1, false},
      {"arrays", arrays, 100000, false},     {"arrays", arrays, 1000000, false},
      {"objects", objects, limit, true},     {"objects", objects, limit + 1, false},
      {"objects", objects, 1000000, false},  {"mixed", mixed, limit, true},
      {"mixed", mixed, limit + 1, false},    {"mixed", mixed, 1000000, false},
      {"unclosed", unclosed, 1000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + " " + std::to_string(c.depth));
    const auto parsed = Value::fromJson(c.make(c.depth));
    ASSERT_EQ(parsed.isOk(), c.parses);
    if (!c.parses) continue;
    // The value holds the whole depth.
    int depth = 0;
    for (const Value* v = &parsed.value(); v->isArray() || v->isDictionary(); ++depth) {
      if (v->size() == 0) {
        ++depth;
        break;
      }
      v = v->isArray() ? &v->at(0) : &v->dictionary().begin()->second;
    }
    EXPECT_EQ(depth, c.depth);
  }
  const auto text = Value::fromJson("{\"deep\":\"" + std::string(1000000, '[') + "\"}");
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(text->stringFor("deep").size(), 1000000u);
}

// The parser's own answers are kept: a repeated key keeps its last value, a
// number past the integers becomes a real, one past the reals is refused.
TEST(Value, JsonKeepsTheParsersReadingOfKeysAndNumbers) {
  auto v = Value::fromJson(R"({"a":1,"a":2,"big":18446744073709551615,"neg":-5,"r":2.5,"s":"x\u00e9"})");
  ASSERT_TRUE(v.isOk());
  EXPECT_EQ(v->integerFor("a"), 2);
  EXPECT_TRUE(v->get("big")->isReal());
  EXPECT_EQ(v->integerFor("neg"), -5);
  EXPECT_EQ(v->realFor("r"), 2.5);
  EXPECT_EQ(v->stringFor("s"), "x\xc3\xa9");
  EXPECT_FALSE(Value::fromJson("1e400").isOk());
  // A raw NUL ends nothing: text holding one is refused, whatever follows it.
  EXPECT_FALSE(Value::fromJson(std::string("{\"a\":1}\0[[[", 11)).isOk());
  EXPECT_FALSE(Value::fromJson(std::string("{\"a\":1}\0", 8)).isOk());
  EXPECT_FALSE(Value::fromJson("[1] [2]").isOk());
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
