// The engine's one option table and its builder: how a value fills each kind
// of template, that every option has its own spelling, and a command line
// put together from options and whole elements.

#include "foundation/engine/EngineCommand.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarsel {
namespace {

using E = EngineOption;

// The value goes where the template has its placeholder, so "/Mac1" gets a closing slash from
// PortableDestination and none from PortableFolder. A template with no place for a value ignores
// it, as Relative does with "ignored".
TEST(EngineOptionTable, EachTemplateTakesItsValueItsOwnWay) {
  struct Case {
    EngineOption option;
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {E::OutputFile, "/w/OutData_3.txt", "--o=/w/OutData_3.txt"},          // "%@"
      {E::Timeout, "900", "--timeout=900"},                                 // "%d"
      {E::BandwidthLimit, "512", "--bwlimit=512"},                          // "%.0f"
      {E::PortableDestination, "/Mac1", "--portable-dest=/Mac1/"},          // placeholder inside
      {E::PortableFolder, "/Mac1", "--portable-dest=/Mac1"},
      {E::Port, "8443", "--port=8443"},                                     // "=" at the end
      {E::EmptyProxy, "", "--proxy="},
      {E::Relative, "ignored", "--relative"},                               // no value
      {E::BlockSize, "", "--block-size=30720"},
      {E::SearchCriteria, "2", "--search-criteria=2"},
      {E::EngineTwoSize, "", "-J"},
  };
  for (const Case& c : cases) EXPECT_EQ(engineOption(c.option, c.value), c.expected) << c.expected;

  std::set<std::string_view> texts;
  // The cast relies on the enumerators running from 0 to kAllEngineOptionCount - 1 without gaps.
  for (std::size_t i = 0; i < kAllEngineOptionCount; ++i) texts.insert(engineOptionTemplate(static_cast<EngineOption>(i)));
  // A set keeps equal texts once, so one pair of identical templates leaves it one short of the
  // count.
  EXPECT_EQ(texts.size(), kAllEngineOptionCount) << "two options spelled alike";
}

// Options given as a list, options with a value and ready-made elements all land in call order
// behind the program path. A false addIf adds nothing at all, not even an empty element, which
// would reach the program as an argument of its own.
TEST(EngineOptionTable, TheBuilderKeepsTheOrderItIsGiven) {
  const std::vector<std::string> args = EngineCommand("/opt/tarsel/bin/kovra")
                                            .add({E::Encode, E::XmlOutput})
                                            .addIf(false, E::Trash)
                                            .add(E::DeviceId, "D7")
                                            .addIf(true, E::File)
                                            .add("--port=443")
                                            .addIf(false, std::string("never"))
                                            .add("anna@srv.example::home/");
  EXPECT_EQ(args, (std::vector<std::string>{"/opt/tarsel/bin/kovra", "--encode", "--xml-output", "--device-id=D7",
                                            "--file", "--port=443", "anna@srv.example::home/"}));
  // Without a program path the list is empty; there is no blank first element.
  EXPECT_TRUE(EngineCommand().arguments().empty());
}

}  // namespace
}  // namespace tarsel
