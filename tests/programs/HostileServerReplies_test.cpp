// The built TarselDaemon facing a hostile server: replies shaped to exhaust
// the stack of whoever reads them. The daemon refuses the reply and keeps
// answering its users.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/keys/UserStateFolder.h"
#include "tests/programs/StubKeyTable.h"
#include "tests/programs/UsersKeptApartFixture.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using test::asUser;
using test::kAlice;

class HostileServerReplies : public test::UsersKeptApartFixture {
 protected:
  void SetUp() override {
    UsersKeptApartFixture::SetUp();
    if (IsSkipped()) return;
    ::chmod(root.path().c_str(), 0755);  // the users reach their folders through the root
    web.start(root);
  }
  test::StubKeyTable web;
};

// Any user may ask for the update check with a request file in his own state
// folder; the check asks the update service, whose reply here is an array
// nested a million levels deep. The reply is refused with a trace line, the
// daemon stays up and answers alice.
TEST_F(HostileServerReplies, AnUpdateReplyNestedAMillionDeepIsRefusedAndTheDaemonKeepsAnswering) {
  constexpr std::size_t kDepth = 1000000;
  web.stub->script("GET", "/tarsel/app/getAppVersionAndSetup",
                   Value::makeArray({Value::makeDictionary(
                       {{"status", 200}, {"body", std::string(kDepth, '[') + std::string(kDepth, ']')}})}));
  const int port = startDaemon(web.keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  ASSERT_TRUE(aliceIsAnswered(port, "5")) << daemonTrace();

  // alice's monitor asks for an installation, as her.
  const std::string request = UserStateFolder::file("alice", "checkfile.plist");
  ASSERT_EQ(asUser(kAlice, [&] {
              auto bytes = serializePlist(Value::makeDictionary({{"InstallType", Value("Default")}}));
              if (!bytes) return 1;
              return UserStateFolder::writeAsFolderOwner(request, *bytes).isOk() ? 0 : 1;
            }),
            0);
  // The heartbeat (every 30 s) takes the request and asks the service.
  ASSERT_TRUE(test::eventually([&] { return !web.stub->requestsTo("/tarsel/app/getAppVersionAndSetup").empty(); },
                               90s))
      << daemonTrace();
  EXPECT_TRUE(daemonTraceHas("Update: the update service's reply is not a JSON object")) << daemonTrace();
  EXPECT_TRUE(daemonRuns());
  EXPECT_TRUE(aliceIsAnswered(port, "5")) << daemonTrace();
  EXPECT_FALSE(std::filesystem::exists(request));
}

}  // namespace
}  // namespace tarsel
