#pragma once
// The monitor's web calls against the loopback stub server: a temporary root
// with alice's home, fresh certificates, every web service aimed at the stub,
// the pages opened for the browser (`opened_`), and a main loop on the test's thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/http/WebServiceConfig.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "foundation/values/Value.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestPki.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::monitor::test {

class WebHarness : public ::testing::Test {
 protected:
  WebHarness() : pki_(root_.at("/tmp/pki")) {
    root_.addUser("alice", 1000, 1000);
    std::filesystem::create_directories(root_.at("home/alice/.local/share/tarsel"));
    std::filesystem::create_directories(root_.at("var/lib/tarsel/logs"));
    std::filesystem::create_directories(root_.at("var/lib/tarsel/shared"));
    // As the monitor's start-up does: alice's trace in her own state folder.
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    MVLogger::setMonitorTracePath(UserStateFolder::file("alice", "MonitorTrace.log"));
  }
  ~WebHarness() override {
    MVLogger::setMonitorTracePath("");
    WebServiceConfig::setCurrent(std::nullopt);
  }
  // Where alice's monitor trace is (relative to the root).
  static constexpr const char* kMonitorTrace = "var/lib/tarsel/user-state/alice/MonitorTrace.log";

  tarsel::test::StubServer& stub() {
    if (!stub_) {
      tarsel::test::StubServer::Options options;
      options.chainFile = pki_.server.chainFile;
      options.keyFile = pki_.server.keyFile;
      stub_ = std::make_unique<tarsel::test::StubServer>(root_.at("/tmp/stub"), options);
      WebServiceConfig::setCurrent(stub_->config(pki_.rootFile, pki_.rootFile, root_.at("var/lib/tarsel/whitelist.plist")));
    }
    return *stub_;
  }
  std::string home() const { return root_.at("home/alice"); }
  std::string lastLoginPath() const { return root_.at("home/alice/.local/share/tarsel/LastUserLoginDetails.plist"); }
  // Writes a plist of `dict` at `relative` in the root.
  void writePlist(const std::string& relative, const Value& dict) {
    std::filesystem::create_directories(std::filesystem::path(root_.at(relative)).parent_path());
    ASSERT_TRUE(writePlistFile(root_.at(relative), dict, PlistFormat::Xml, 0600));
  }
  static std::string scrambled(const std::string& text) { return MervoExtension::encryptedString(text); }
  // Requests the stub received on `path`.
  std::vector<Value> requestsTo(const std::string& path) {
    std::vector<Value> found;
    const Value all = stub().requests();
    for (const Value& r : all.array())
      if (r.stringFor("path") == path) found.push_back(r);
    return found;
  }
  bool runUntil(const std::function<bool()>& done) {
    const auto tick = loop_.scheduleTimer(std::chrono::milliseconds(2), true, [] {});
    const bool held = loop_.runUntil(done, std::chrono::seconds(20));
    loop_.invalidateTimer(tick);
    return held;
  }
  std::string site(const std::string& path) { return stub().url(path); }

  tarsel::test::TempRoot root_;
  tarsel::test::TestPki pki_;
  std::unique_ptr<tarsel::test::StubServer> stub_;
  RunLoop loop_{&tarsel::test::realClock()};
  std::vector<std::string> opened_;
};

}  // namespace tarsel::monitor::test
