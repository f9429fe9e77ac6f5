// The event watcher: relevance, rename sides, own processes and stopping
// over a scripted event source; then real inotify events from child
// processes on a temporary tree.
#include "daemon/enumeration/FSWatcher.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/events/FakeFileSystemEvents.h"
#include "platform/events/RealFanotifyEvents.h"
#include "platform/events/RealInotifyEvents.h"
#include "platform/processes/RealProcessTable.h"
#include "platform/processes/FakeProcessTable.h"
#include "tests/daemon/enumeration/WatchHarness.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

FileSystemEvent ev(std::int32_t type, std::string p1, std::string p2 = "", pid_t pid = 4242) {
  FileSystemEvent e;
  e.type = type;
  e.path1 = std::move(p1);
  e.path2 = std::move(p2);
  e.pid = pid;
  return e;
}

struct FilterCase {
  const char* name;
  std::vector<std::string> folders;
  FileSystemEvent event;
  std::optional<FSData> delivered;
};

TEST(FSWatcherFilter, WhatReachesTheDelegate) {
  TempRoot root;
  const std::string tree = root.at("/w");
  fs::create_directories(tree + "/Docs/sub");
  fs::create_directories(root.at("/out/folder"));
  const std::string docs = tree + "/Docs";
  const std::vector<FilterCase> cases = {
      {"letter case is ignored", {docs}, ev(0, tree + "/docs/x.txt"), FSData{0, tree + "/docs/x.txt", ""}},
      {"the folder ends at a slash", {docs}, ev(0, tree + "/DocsOld/x.txt"), std::nullopt},
      {"the root watches everything", {"/"}, ev(4, "/etc/x"), FSData{4, "/etc/x", ""}},
      {"a trailing slash watches below", {docs + "/"}, ev(1, docs + "/x"), FSData{1, docs + "/x", ""}},
      {"rename within", {docs}, ev(3, docs + "/a", docs + "/b"), FSData{3, docs + "/a", docs + "/b"}},
      {"moved out", {docs}, ev(3, docs + "/a", root.at("/out/a")), FSData{12, docs + "/a", root.at("/out/a")}},
      {"moved in", {docs}, ev(3, root.at("/out/a"), docs + "/a"), FSData{11, root.at("/out/a"), docs + "/a"}},
      {"moved in, old side unknown", {docs}, ev(3, "", docs + "/a"), FSData{11, "", docs + "/a"}},
      {"moved out, new side unknown", {docs}, ev(3, docs + "/a", ""), FSData{12, docs + "/a", ""}},
      {"between unwatched folders", {docs}, ev(3, root.at("/out/a"), root.at("/out/b")), std::nullopt},
      {"the watched folder itself renamed", {docs}, ev(3, docs, root.at("/out/folder")),
       FSData{12, docs, root.at("/out/folder")}},
      {"excluded type", {docs}, ev(0, docs + "/.DS_Store"), std::nullopt},
      {"same type in another name", {docs}, ev(0, docs + "/notes.DS_Store"), std::nullopt},
      {"other types pass", {docs}, ev(0, docs + "/Makefile"), FSData{0, docs + "/Makefile", ""}},
      {"exchange and owner codes", {docs}, ev(5, docs + "/a"), std::nullopt},
      {"code above nine", {docs}, ev(10, docs + "/a"), std::nullopt},
      {"attribute change with two paths", {docs}, ev(9, docs + "/a", docs + "/b"), std::nullopt},
      {"attribute change", {docs}, ev(9, docs + "/a"), FSData{9, docs + "/a", ""}},
      {"this process", {docs}, ev(0, docs + "/a", "", 77), std::nullopt},
      {"an engine of the product", {docs}, ev(0, docs + "/a", "", 78), std::nullopt},
      {"a process that exited", {docs}, ev(0, docs + "/a", "", 79), FSData{0, docs + "/a", ""}},
      {"no folders", {}, ev(0, docs + "/a"), std::nullopt},
      {"overflow: delivered without a path, for a rescan", {docs}, ev(999, ""), FSData{999, "", ""}},
  };
  auto processes = std::make_shared<FakeProcessTable>();
  processes->add(78, "kovra", "/opt/tarsel/bin/kovra");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchHarness h(processes, 77, {"/opt/tarsel"});
    h.watcher.addPaths(c.folders);
    h.watcher.SetExcludeFiles({".DS_Store"});
    h.start();
    h.source->push({c.event});
    const auto got = h.drain();
    if (c.delivered) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], *c.delivered);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(FSWatcherFilter, NothingAfterStopAndAFailedStartReadsAsStopped) {
  WatchHarness h(std::shared_ptr<const ProcessTable>(), 77, {});
  h.watcher.addPaths({"/w"});
  h.start();
  EXPECT_EQ(h.watcher.getState(), 0);
  h.watcher.stopMonitoring();
  h.join();
  EXPECT_EQ(h.watcher.getState(), 1);
  h.watcher.handleFSData(ev(0, "/w/a"));
  EXPECT_TRUE(h.drain().empty());

  WatchHarness failing(std::shared_ptr<const ProcessTable>(), 77, {});
  failing.source->failStart = true;
  EXPECT_FALSE(failing.watcher.startMonitoring());
  EXPECT_EQ(failing.watcher.getState(), 1);
}

// The changes both real sources are tried with: t is watched, o is not.
// `beforeMovingAFolder` runs before each move of a folder in which changes
// were just made (d/ to e/, deep/ out of the tree).
void makeChanges(const std::string& t, const std::string& o,
                 const std::function<void()>& beforeMovingAFolder = {}) {
  child({"mkdir", t + "/d"});
  child({"cp", "/etc/hostname", t + "/d/a"});
  child({"mv", t + "/d/a", t + "/d/b"});
  child({"mv", o + "/x", t + "/in"});
  child({"mv", t + "/in", o + "/out"});
  child({"rm", t + "/d/b"});
  if (beforeMovingAFolder) beforeMovingAFolder();
  child({"mv", t + "/d", t + "/e"});
  child({"cp", "/etc/hostname", t + "/e/c"});
  child({"chmod", "600", t + "/e/c"});
  child({"cp", "/etc/hostname", t + "/deep/er/z"});
  if (beforeMovingAFolder) beforeMovingAFolder();
  child({"mv", t + "/deep", o + "/deep"});
  child({"cp", "/etc/hostname", o + "/deep/er/not-watched"});
  child({"mkdir", "-p", t + "/n/m/k"});
}

// Whether `want` appear in `got` in this order (other records may lie between).
::testing::AssertionResult inOrder(const std::vector<FSData>& got, const std::vector<FSData>& want) {
  std::size_t i = 0;
  for (const auto& g : got)
    if (i < want.size() && g == want[i]) ++i;
  if (i == want.size()) return ::testing::AssertionSuccess();
  std::string text = "missing from index " + std::to_string(i) + "; got:";
  for (const auto& g : got) text += "\n  " + std::to_string(g.type) + " " + g.path1 + " -> " + g.path2;
  return ::testing::AssertionFailure() << text;
}

TEST(FSWatcherInotify, ChangesMadeByChildProcesses) {
  TempRoot root;
  const std::string t = root.at("/tree"), o = root.at("/outside");
  fs::create_directories(t + "/deep/er");
  fs::create_directories(o);
  std::ofstream(o + "/x") << "x";
  WatchHarness h(std::make_shared<RealInotifyEvents>());
  h.watcher.addPaths({t});
  h.start();
  makeChanges(t, o);
  const std::vector<FSData> want = {
      {7, t + "/d", ""},           {0, t + "/d/a", ""},       {4, t + "/d/a", ""},   {3, t + "/d/a", t + "/d/b"},
      {11, "", t + "/in"},         {12, t + "/in", ""},       {1, t + "/d/b", ""},   {3, t + "/d", t + "/e"},
      {0, t + "/e/c", ""},         {4, t + "/e/c", ""},       {2, t + "/e/c", ""},   {4, t + "/deep/er/z", ""},
      {12, t + "/deep", ""},       {7, t + "/n", ""},         {7, t + "/n/m/k", ""},
  };
  std::vector<FSData> got;
  (void)h.collectUntil(got, [&] { return inOrder(got, want); });
  ASSERT_TRUE(inOrder(got, want));
  for (const auto& g : got) EXPECT_EQ(g.path1.find("not-watched"), std::string::npos);
  const auto before = std::chrono::steady_clock::now();
  h.watcher.stopMonitoring();
  h.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

TEST(FSWatcherFanotify, ChangesMadeByChildProcessesAndNotOurOwn) {
  auto source = std::make_shared<RealFanotifyEvents>();
  if (!source->usable()) GTEST_SKIP() << "fanotify needs root";
  TempRoot root;
  const std::string t = root.at("/tree"), o = root.at("/outside"), bin = root.at("/opt/tarsel/bin");
  fs::create_directories(t + "/deep/er");
  fs::create_directories(o);
  fs::create_directories(bin);
  fs::copy_file("/usr/bin/tee", bin + "/tee");
  fs::permissions(bin + "/tee", fs::perms(0755));
  std::ofstream(o + "/x") << "x";
  // This process and the product's programs are our own.
  ASSERT_EQ(FSWatcher::productProgramFolders(), std::vector<std::string>{root.at("/opt/tarsel")});
  WatchHarness h(source, ::getpid(), std::make_shared<RealProcessTable>(), FSWatcher::productProgramFolders());
  h.watcher.addPaths({t});
  h.start();
  std::ofstream(t + "/own") << "made by this process";
  // A program of the product that runs while its change is looked at: it
  // creates its file and waits for the end of its input.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  std::string teePath = bin + "/tee", enginePath = t + "/engine";
  char* teeArgs[] = {teePath.data(), enginePath.data(), nullptr};
  pid_t engine = 0;
  ASSERT_EQ(::posix_spawn(&engine, teeArgs[0], &actions, nullptr, teeArgs, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  const std::vector<FSData> want = {
      {7, t + "/d", ""},          {0, t + "/d/a", ""},          {4, t + "/d/a", ""}, {3, t + "/d/a", t + "/d/b"},
      {11, o + "/x", t + "/in"},  {12, t + "/in", o + "/out"},  {1, t + "/d/b", ""}, {3, t + "/d", t + "/e"},
      {0, t + "/e/c", ""},        {4, t + "/e/c", ""},          {2, t + "/e/c", ""}, {4, t + "/deep/er/z", ""},
      {12, t + "/deep", o + "/deep"},
      {7, t + "/n", ""},          {7, t + "/n/m", ""},          {7, t + "/n/m/k", ""},
  };
  // fanotify reports a folder by its handle, and the watcher turns the handle
  // into a path when it reads the event: a change read only after its folder
  // was renamed is named at the folder's new place (d/b as e/b; under deep/
  // outside the tree, and dropped) — a limit of naming by handle. On a loaded
  // machine, with other processes changing the same file system, the reader
  // can lag that far, so before each such move the test lets the watcher
  // report the changes made so far.
  std::vector<FSData> got;
  std::size_t stage = 0;
  const std::size_t reportedBeforeMove[] = {7, 12};  // want[0..6] before d/ moves, want[0..11] before deep/
  makeChanges(t, o, [&] {
    const std::vector<FSData> sofar(want.begin(), want.begin() + static_cast<long>(reportedBeforeMove[stage++]));
    EXPECT_TRUE(h.collectUntil(got, [&] { return inOrder(got, sofar); }));
  });
  (void)h.collectUntil(got, [&] { return inOrder(got, want); });
  ASSERT_TRUE(inOrder(got, want));
  for (const auto& g : got) {
    EXPECT_EQ(g.path1.find("not-watched"), std::string::npos);
    EXPECT_NE(g.path1, t + "/own");
    EXPECT_FALSE(g.type == 0 && g.path1 == t + "/engine");
  }
  ::close(input[1]);
  ASSERT_EQ(::waitpid(engine, nullptr, 0), engine);
  const auto before = std::chrono::steady_clock::now();
  h.watcher.stopMonitoring();
  h.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tarsel::test
