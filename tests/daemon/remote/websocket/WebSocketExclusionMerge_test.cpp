// Propagated exclusion lists laid over alice's current ones: the entries the
// propagation names change, her others stay, and built-in default locations
// are not written again as her own.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/remote/settings/SettingsDocument.h"
#include "tests/daemon/remote/websocket/WebSocketParserFixture.h"

namespace tarsel::test {
namespace {

class WebSocketExclusionMergeTest : public WebSocketParserTest {
 protected:
  // alice's settings entry for the account with `lists` (plist members).
  void aliceExclusions(const std::string& lists) {
    aliceFile(".local/share/tarsel/appDefaultSettings.plist",
              R"(<plist version="1.0"><dict><key>acct</key><dict>)" + lists + "</dict></dict></plist>");
  }
  remote::WebSocketMessageParser parser{parserServices(), parserIdentity()};
};

TEST_F(WebSocketExclusionMergeTest, PartialListKeepsTheNamesThePropagationDoesNotName) {
  // Without current entries the propagated lines stand, backslashes removed.
  EXPECT_EQ(parser.mergeCurrentPartialExcludePathsWithPropagatedPaths(Value("a\\b1\nc0")), "ab1\r\nc0");
  EXPECT_EQ(parser.mergeCurrentPartialExcludePathsWithPropagatedPaths(Value(5)), std::nullopt);

  aliceExclusions(R"(<key>Partial File Exclusion</key><dict>)"
                  R"(<key>keep</key><integer>1</integer><key>tmp</key><integer>1</integer></dict>)");
  struct Case {
    std::string propagated, merged;
  } cases[] = {
      {"tmp0\r\nnew1", "tmp0\r\nnew1\r\nkeep1"},          // "tmp" switched off, "keep" stays
      {"tmp0\r\nnew1\r\n", "tmp0\r\nnew1\r\n\r\nkeep1"},  // a closing CR LF leaves an empty line
      {"keep0\ntmp1", "keep0\r\ntmp1"},                   // both named: nothing of the current added
  };
  for (const auto& c : cases)
    EXPECT_EQ(parser.mergeCurrentPartialExcludePathsWithPropagatedPaths(Value(c.propagated)), c.merged)
        << c.propagated;
}

TEST_F(WebSocketExclusionMergeTest, FullListDropsDefaultLocationsAndReplacesNamedPaths) {
  const std::string home = root_.at("home/alice");
  aliceExclusions(R"(<key>User specified Exclusion</key><dict>)"
                  "<key>" + home + "/Old</key><integer>1</integer>"
                  "<key>" + home + "/Docs</key><integer>1</integer></dict>"
                  R"(<key>User Profile Default Exclusion</key><dict>)"
                  "<key>" + home + "/Library/Caches</key><integer>1</integer></dict>");
  const auto merged = parser.mergeFullExcludePaths({
      home + "/Docs/0",            // a folder: its "/" dropped, and it replaces the current "Docs"
      home + "/New1",              //
      home + "/Library/Logs/1",    // a default location: left out
      "/Library/Caches1",          // the machine's default too
      home + "/Library/Caches0",   // names the current default entry, but is a default itself
      "x",                         // too short
      home + "/New1",              // twice: once
  });
  std::vector<std::string> sorted = merged;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{home + "/Docs0", home + "/New1", home + "/Old1"}));
}

TEST_F(WebSocketExclusionMergeTest, DefaultLocationsAreThoseOfAHomeInTheHomesFolder) {
  using remote::SettingsDocument::checkForDefaultExcludeContainsObject;
  struct Case {
    std::string path;
    bool isDefault;
  } cases[] = {
      {"/Library/Caches", true},
      {"/Library/Logs", true},
      {"/Library/Cookies", false},
      {"/home/bob/Library/Cookies", true},
      {"/home/bob/Library/VoiceTrigger/SAT", true},
      {"/home/bob/Library/Containers/com.apple.mail/Data/DataVaults", true},
      {"/home/bob/Library/Caches/more", false},
      {"/home/Library/Caches", false},
      {"/srv/bob/Library/Caches", false},
      {"/home//Library/Caches", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkForDefaultExcludeContainsObject(c.path, "/home"), c.isDefault) << c.path;
  EXPECT_FALSE(checkForDefaultExcludeContainsObject("/home/bob/Library/Caches", ""));
}

}  // namespace
}  // namespace tarsel::test
