// The end-of-backup status push of the interactive controllers: what it asks
// the profile's remote-management channel to send, and the pending status file
// it leaves when the server does not take the push.
#include "daemon/schedule_logs/reports/BackupStatusPush.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/schedule_logs/reports/RemoteProgressStop.h"
#include "foundation/utils/urlEncode.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// A profile's channel whose pushes are answered when the test says so.
class AnsweringChannel final : public RemoteProgressChannels {
 public:
  void replacePendingProgressItems(const std::string&) override {}
  std::optional<std::string> serverTime() const override { return time; }
  std::optional<std::string> machineId() const override { return "M42"; }
  void sendBackupStatusPush(const std::string& pathAndQuery, std::function<void(bool)> answered) override {
    std::lock_guard<std::mutex> g(mu);
    pushes.push_back(pathAndQuery);
    answers.push_back(std::move(answered));
  }
  void answerLast(bool delivered) {
    std::function<void(bool)> answer;
    {
      std::lock_guard<std::mutex> g(mu);
      answer = answers.back();
    }
    answer(delivered);
  }

  std::optional<std::string> time = urlEncode::encryptServerTime(std::int64_t{1709672800});
  std::mutex mu;
  std::vector<std::string> pushes;
  std::vector<std::function<void(bool)>> answers;
};

std::string queryValue(const std::string& request, const std::string& key) {
  const auto from = request.find(key + "=") + key.size() + 1;
  return test::percentDecoded(request.substr(from, request.find('&', from) - from));
}

class StatusPushTest : public ::testing::Test {
 protected:
  std::string pending() const { return root.at("var/lib/tarsel/users/anna/LastBackupStatus.txt"); }
  void olderPendingFile() const { root.writeFile("var/lib/tarsel/users/anna/LastBackupStatus.txt", "older"); }

  test::TempRoot root;
  std::shared_ptr<AnsweringChannel> channel = std::make_shared<AnsweringChannel>();
};

TEST_F(StatusPushTest, PendingFileIsTheAccountsRootFile) {
  EXPECT_EQ(backup_status_push::pendingStatusFile("anna"), pending());
  EXPECT_EQ(backup_status_push::pendingStatusFile("../anna"), "");
  EXPECT_EQ(backup_status_push::pendingStatusFile(""), "");
}

// Each end status goes out as its item; a push the server took leaves no
// pending file (an older one went before the push).
TEST_F(StatusPushTest, PushCarriesTheStatusItemAndRemovesTheOlderPendingFile) {
  const struct {
    std::int32_t status;
    const char* item;
  } cases[] = {
      {0, "<item inprogress=\"0\" status=\"0\" time=\"1709672800\"/>"},
      {1, "<item inprogress=\"0\" status=\"1\" time=\"1709672800\"/>"},
      {2, "<item inprogress=\"0\" status=\"2\" time=\"1709672800\"/>"},
  };
  for (const auto& c : cases) {
    olderPendingFile();
    backup_status_push::stopInProgressChannelWithStatus(channel, "anna", "mac", c.status);
    EXPECT_FALSE(root.exists("var/lib/tarsel/users/anna/LastBackupStatus.txt")) << c.status;
    channel->answerLast(true);
    EXPECT_FALSE(root.exists("var/lib/tarsel/users/anna/LastBackupStatus.txt")) << c.status;
    const std::string request = channel->pushes.back();
    EXPECT_EQ(request.rfind("/push?cname=", 0), 0u);
    // The status channel's own name, as its resend and the dashboard use it.
    EXPECT_EQ(queryValue(request, "cname"), "annaM42mac_bkpstatus");
    EXPECT_EQ(urlEncode::decodePerRequirement(queryValue(request, "content")), c.item);
    EXPECT_EQ(queryValue(request, "st"), *channel->time);
    EXPECT_NE(request.find("&con=1&"), std::string::npos);
  }
  EXPECT_EQ(channel->pushes.size(), 3u);
}

// The server unreachable: the pending file holds the item of the last backup
// only, root's, not writable by others.
TEST_F(StatusPushTest, DroppedPushLeavesTheLastItemInThePendingFile) {
  backup_status_push::stopInProgressChannelWithStatus(channel, "anna", "mac", 1);
  // The push returns before its answer; the answer alone writes the file.
  EXPECT_FALSE(root.exists("var/lib/tarsel/users/anna/LastBackupStatus.txt"));
  channel->answerLast(false);
  EXPECT_EQ(root.readFile("var/lib/tarsel/users/anna/LastBackupStatus.txt"),
            "<item inprogress=\"0\" status=\"1\" time=\"1709672800\"/>");

  backup_status_push::stopInProgressChannelWithStatus(channel, "anna", "mac", 2);
  EXPECT_FALSE(root.exists("var/lib/tarsel/users/anna/LastBackupStatus.txt"));
  channel->answerLast(false);
  EXPECT_EQ(root.readFile("var/lib/tarsel/users/anna/LastBackupStatus.txt"),
            "<item inprogress=\"0\" status=\"2\" time=\"1709672800\"/>");
  struct stat st {};
  ASSERT_EQ(::lstat(pending().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A client that cannot push counts as a push the server did not take.
TEST_F(StatusPushTest, ChannelWithoutThePushKeepsTheItem) {
  class Plain final : public RemoteProgressChannels {
   public:
    void replacePendingProgressItems(const std::string&) override {}
    std::optional<std::string> serverTime() const override { return urlEncode::encryptServerTime(std::int64_t{5}); }
  };
  backup_status_push::stopInProgressChannelWithStatus(std::make_shared<Plain>(), "anna", "mac", 0);
  EXPECT_EQ(root.readFile("var/lib/tarsel/users/anna/LastBackupStatus.txt"),
            "<item inprogress=\"0\" status=\"0\" time=\"5\"/>");
}

// No channel, or one without a server time: nothing is pushed and an older
// pending file stays for the channel to send.
TEST_F(StatusPushTest, NoChannelOrNoServerTimePushesNothingAndKeepsThePendingFile) {
  olderPendingFile();
  backup_status_push::stopInProgressChannelWithStatus(nullptr, "anna", "mac", 0);
  EXPECT_EQ(root.readFile("var/lib/tarsel/users/anna/LastBackupStatus.txt"), "older");
  for (const std::optional<std::string>& time : {std::optional<std::string>(), std::optional<std::string>("")}) {
    channel->time = time;
    backup_status_push::stopInProgressChannelWithStatus(channel, "anna", "mac", 0);
    EXPECT_EQ(root.readFile("var/lib/tarsel/users/anna/LastBackupStatus.txt"), "older");
  }
  EXPECT_TRUE(channel->pushes.empty());
}

}  // namespace
}  // namespace tarsel
