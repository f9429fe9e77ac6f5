/*
 * Checks how paths are cleaned of dots, extra separators and a leading tilde, and how the last
 * component is split off.
 */
#include "foundation/paths/StandardizePath.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarsel {
namespace {

TEST(StandardizePath, RemovesDotsDoubledAndTrailingSeparators) {
  // Above "/" there is nothing, so "/../a" gives "/a", but a relative path keeps a ".." it cannot
  // cancel: in "a/../.." the first one removes "a" and the second is left.
  const std::pair<const char*, const char*> cases[] = {
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"a/./b/..", "a"},
      {"../a/b", "../a/b"},
      {"a/../..", ".."},
      {"%@/.local/share/tarsel/", "%@/.local/share/tarsel"},
      {"/home/a//.local/share/tarsel/acct", "/home/a/.local/share/tarsel/acct"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(standardizePath(in), out) << in;
}

TEST(StandardizePath, ExpandsALeadingTildeToHome) {
  const char* old = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/zed", 1);
  EXPECT_EQ(standardizePath("~/x/../y"), "/home/zed/y");
  EXPECT_EQ(standardizePath("~"), "/home/zed");
  EXPECT_EQ(standardizePath("a/~"), "a/~");
  EXPECT_EQ(standardizePath("~no-such-user-here/x"), "~no-such-user-here/x");
  if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

TEST(PathComponents, LastAndDeletingLast) {
  EXPECT_EQ(lastPathComponent("/a/b.txt"), "b.txt");
  EXPECT_EQ(lastPathComponent("/a/b/"), "b");
  EXPECT_EQ(lastPathComponent("/"), "/");
  EXPECT_EQ(deletingLastPathComponent("/a/b"), "/a");
  EXPECT_EQ(deletingLastPathComponent("/a"), "/");
  // A bare name has no folder part, so the result is empty, not ".".
  EXPECT_EQ(deletingLastPathComponent("a"), "");
}

}  // namespace
}  // namespace tarsel
