// The Linux event adapters that can be driven here: inotify moves on real
// folders, and the default-route reading behind reachability.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/events/RealFolderMoveWatch.h"
#include "platform/events/RealNetworkEvents.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

TEST(RealFolderMoveWatch, PairsBothHalvesOfAMoveAndReportsOneSidedOnes) {
  test::TempRoot root;
  const std::string a = root.at("opt"), trash = root.at("home/alice/.local/share/Trash/files"),
                    elsewhere = root.at("elsewhere");
  fs::create_directories(a + "/tarsel");
  fs::create_directories(trash);
  fs::create_directories(elsewhere);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FolderMove> seen;
  RealFolderMoveWatch watch;
  // A folder that does not exist does not make start() fail. The callback can run while the test
  // goes on, so `seen` is shared under the mutex.
  ASSERT_TRUE(watch.start({a, trash, root.at("missing")}, [&](const std::vector<FolderMove>& moves) {
    std::lock_guard lock(mu);
    seen.insert(seen.end(), moves.begin(), moves.end());
    cv.notify_all();
  }).isOk());
  // The first move has both ends in watched folders and must come out as one entry with both
  // paths. The second leaves for an unwatched folder, so only its source is known.
  fs::rename(a + "/tarsel", trash + "/tarsel");
  fs::rename(trash + "/tarsel", elsewhere + "/tarsel");
  std::unique_lock lock(mu);
  // Waits for the number of moves, not of calls, as both may arrive in one call or in two.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen[0].from, a + "/tarsel");
  EXPECT_EQ(seen[0].to, trash + "/tarsel");
  EXPECT_TRUE(seen[0].isDirectory);
  EXPECT_EQ(seen[1].from, trash + "/tarsel");
  EXPECT_EQ(seen[1].to, "") << "moved to a folder that is not watched";
  // Released before stop(), because a callback still running may need this mutex to finish.
  lock.unlock();
  watch.stop();
}

// An IPv4 default route has destination and mask 0, must be up and must not be on lo. Flags 0003
// include the up bit 0001; 0002 do not, so that route is refused despite its gateway.
TEST(RealNetworkEvents, DefaultRoutesFromTheRouteTables) {
  const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string table;
    bool reachable;
  } v4[] = {
      {std::string(header) + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", true},
      {std::string(header) + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", false},  // LAN only
      {std::string(header) + "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", false},
      {std::string(header) + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", false},  // down
      {std::string(header) + "garbage line\n", false},
      {"", false},
  };
  for (const auto& c : v4) EXPECT_EQ(hasDefaultIpv4Route(c.table), c.reachable) << c.table;

  const std::string zero(32, '0');
  // Destination zero with prefix length 00 on eth0 is a default route. The next line has the same
  // zeros but belongs to lo.
  EXPECT_TRUE(hasDefaultIpv6Route(zero + " 00 " + zero + " 00 fe800000000000000000000000000001 00000400 00000001 00000000 00450003     eth0\n"));
  EXPECT_FALSE(hasDefaultIpv6Route(zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200       lo\n"));
  // Prefix length 40 is hexadecimal for 64: a route to the local link only, not a default one.
  EXPECT_FALSE(hasDefaultIpv6Route("fe800000000000000000000000000000 40 " + zero + " 00 " + zero +
                                   " 00000100 00000001 00000000 00000001     eth0\n"));
}

}  // namespace
}  // namespace tarsel
