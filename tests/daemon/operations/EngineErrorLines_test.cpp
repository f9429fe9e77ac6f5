#include "daemon/operations/engine/EngineErrorLines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// Both error parsers walk their known-error lines through walkKnownErrorLines;
// the one thing they did differently (the core parser also finds a long-name
// folder given without its leading "/") is the walk's parameter.
TEST(KnownErrorWalk, LongNameFolderWithoutLeadingSlashIsPassedOverOnlyWhenAsked) {
  test::TempRoot root;
  std::filesystem::create_directories(root.at("/Users/a/deep"));
  // The engine names the folder relative to "/": "tmp/.../Users/a/deep".
  const std::string unrooted = root.at("/Users/a/deep").substr(1);
  const std::string line = "kovra: [" + unrooted + "]: file name too long (36)";
  for (bool rooted : {true, false}) {
    std::vector<std::string> recorded;
    engine_lines::KnownErrorWalk walk;
    walk.rootedFolderToo = rooted;
    walk.record = [&](std::string_view l) {
      recorded.emplace_back(l);
      return true;
    };
    const bool dealt = engine_lines::walkKnownErrorLines(line + "\n", walk);
    EXPECT_EQ(recorded.empty(), rooted) << rooted;
    EXPECT_EQ(dealt, !rooted) << rooted;
  }
}

TEST(KnownErrorWalk, NoticesBlankLinesAndStop) {
  std::vector<std::string> recorded;
  bool stopNow = false;
  engine_lines::KnownErrorWalk walk;
  walk.stop = [&] { return stopNow; };
  walk.record = [&](std::string_view l) {
    recorded.emplace_back(l);
    if (l == "stop here") stopNow = true;
    return false;  // nothing recorded: the answer comes from the notice or a per-file line
  };
  // The same-directory notice counts as dealt with and is not recorded; blank lines carry nothing.
  EXPECT_TRUE(engine_lines::walkKnownErrorLines(
      "kovra:(Directory) A file name with the same directory name already exists\n \n\nsomething else\n", walk));
  EXPECT_EQ(recorded, (std::vector<std::string>{"something else"}));

  recorded.clear();
  EXPECT_FALSE(engine_lines::walkKnownErrorLines("first\nstop here\nnever seen\n", walk));
  EXPECT_EQ(recorded, (std::vector<std::string>{"first", "stop here"}));

  // A per-file line is dealt with even when the parser recorded nothing.
  stopNow = false;
  recorded.clear();
  EXPECT_TRUE(engine_lines::walkKnownErrorLines("open \"/a/b\": Permission denied (13)\n", walk));
  EXPECT_EQ(recorded.size(), 1u);
}

}  // namespace
}  // namespace tarsel
