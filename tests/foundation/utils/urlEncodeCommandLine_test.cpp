// The request-value encoding without rotation: the layout its peers decode.
#include <gtest/gtest.h>

#include "foundation/utils/urlEncode.h"

namespace tarsel {
namespace {

std::string twiceDecoded(const std::string& encoded) {
  auto outer = urlEncode::base64DecodeString(encoded);
  if (!outer) return "(not base64)";
  auto inner = urlEncode::base64DecodeString(std::string(outer->begin(), outer->end()));
  if (!inner) return "(inner not base64)";
  return std::string(inner->begin(), inner->end());
}

TEST(urlEncodeCommandLineTest, PadDigitLengthTextAndPaddingBase64Twice) {
  struct Case {
    const char* text;
    const char* inner;
  };
  const Case cases[] = {
      {"abcd", "40000000004abcd####"},   // a multiple of four still gets four "#"
      {"abc", "10000000003abc#"},
      {"p&ss", "40000000004p&ss####"},
      {"\xC3\xA9t\xC3\xA9", "10000000003\xC3\xA9t\xC3\xA9#"},  // lengths count UTF-16 units
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(twiceDecoded(urlEncode::encodePerRequirementForCLUEncoding(c.text)), c.inner);
  }
  EXPECT_EQ(urlEncode::encodePerRequirementForCLUEncoding(""), "");
  EXPECT_EQ(urlEncode::encodePerRequirementForCLUEncoding("\xFF"), "");
  // The rotating form of the same text differs: no group is rotated here.
  EXPECT_NE(urlEncode::encodePerRequirementForCLUEncoding("abcdefgh"), urlEncode::encodePerRequirement("abcdefgh"));
}

}  // namespace
}  // namespace tarsel
