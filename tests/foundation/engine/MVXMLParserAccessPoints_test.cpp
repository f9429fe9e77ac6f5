// The access points a device reply lists: SSID to IP address.
#include <gtest/gtest.h>

#include "foundation/engine/MVXMLParserController.h"

namespace tarsel {
namespace {

TEST(MVXMLParserAccessPoints, SsidToAddressFromEachCompleteAccessPoint) {
  MVXMLParserController p(R"(<device name="disk">
  <ap><SSID>Home%20Net</SSID><ip>192.168.1.4</ip></ap>
  <ap><SSID></SSID><ip>10.0.0.1</ip></ap>
  <ap><SSID>NoAddress</SSID></ap>
  <ap><SSID>Split</SSID><ip>10.0.<![CDATA[0.9]]></ip></ap>
  <SSID>outside</SSID><ip>1.1.1.1</ip>
</device>)");
  ASSERT_TRUE(p.parseXML());
  const Value& aps = p.ssidIP();
  ASSERT_TRUE(aps.isDictionary());
  EXPECT_EQ(aps.stringFor("Home Net"), "192.168.1.4");
  EXPECT_EQ(aps.stringFor("Split"), "0.9");  // of a text in pieces the last piece counts
  EXPECT_EQ(aps.dictionary().size(), 2u);    // no SSID, no address, outside an "ap": nothing
  // The attribute collector is unchanged.
  ASSERT_EQ(p.iTemArray().size(), 1u);
  EXPECT_EQ(p.iTemArray()[0].stringFor("name"), "disk");
}

}  // namespace
}  // namespace tarsel
