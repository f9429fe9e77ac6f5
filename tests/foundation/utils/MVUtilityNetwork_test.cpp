/*
 * Covers what the machine tells about itself and its devices: its IPv4 address, random strings,
 * the hardware summary and the address file of the Wi-Fi disk. The hardware test calls the same
 * function again after changing the fake machine, to tell a cached answer from a new one. The
 * files lie below a temporary root, while the address comes from the real interfaces.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <set>

#include "foundation/utils/MVUtility.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using M = MVUtility;

TEST(MVUtilityNetworkTest, AnIPv4AddressOfThisMachine) {
  // Every machine has at least the loopback interface.
  const std::string ip = M::getIPAddress();
  in_addr parsed{};
  // inet_pton returns 1 only for a well-formed dotted address, so an empty string fails here.
  EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
}

TEST(MVUtilityNetworkTest, RandomStringsUseCapitalsAndDigits) {
  EXPECT_EQ(M::randomStringOfLength(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string s = M::randomStringOfLength(32);
    ASSERT_EQ(s.size(), 32u);
    for (char c : s) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << s;
    seen.insert(s);
  }
  // With 36 possible characters in 32 places, a repeat within 20 strings would mean a generator
  // that restarts from the same state.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(MVUtilityNetworkTest, HardwareSummaryIsCachedOnceBuilt) {
  test::TempRoot root;
  FakeMachineIdentity machine;
  machine.model = "20XW0055GE";
  machine.modelIdentifier = "ThinkPad X1 Carbon Gen 9";
  machine.processor = "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz";
  // 16 shifted left by 30 is 17'179'869'184 bytes, shown as "16 GB" in steps of 1024.
  machine.memory = 16ull << 30;
  const std::string cache = root.at("/var/lib/tarsel/machine-details.txt");
  const std::string expected =
      "Model Name: 20XW0055GE\nModel Identifier: ThinkPad X1 Carbon Gen 9\n"
      "Processor Name: 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\nMemory: 16 GB";
  EXPECT_EQ(M::machineDetailsAtPath(cache, machine), expected);
  EXPECT_EQ(root.readFile("/var/lib/tarsel/machine-details.txt"), expected);
  machine.model = "changed";
  EXPECT_EQ(M::machineDetailsAtPath(cache, machine), expected);  // from the cache

  // Nothing but the processor count is known here, so the short fallback text is returned. Keeping
  // it out of the cache lets a later call still store a full summary.
  FakeMachineIdentity bare;
  bare.cpus = 4;
  const std::string none = root.at("/var/lib/tarsel/none.txt");
  EXPECT_EQ(M::machineDetailsAtPath(none, bare), "Active cpus:    4\n");
  EXPECT_FALSE(root.exists("/var/lib/tarsel/none.txt"));  // the fallback is not cached
}

TEST(MVUtilityNetworkTest, WifiStorageDeviceAddressFile) {
  test::TempRoot root;
  const std::string file = root.at("/home/alice/wifi-address.txt");
  EXPECT_FALSE(M::isTarselWifiDiskAtPath(file));
  // The line break after the address must not spoil the comparison.
  root.writeFile("/home/alice/wifi-address.txt", std::string(M::kWifiDiskAddress) + "\n");
  EXPECT_TRUE(M::isTarselWifiDiskAtPath(file));
  root.writeFile("/home/alice/wifi-address.txt", "192.168.9.10");
  EXPECT_FALSE(M::isTarselWifiDiskAtPath(file));
}

}  // namespace
}  // namespace tarsel
