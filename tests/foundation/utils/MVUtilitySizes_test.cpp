/*
 * Fixes how MVUtility turns byte counts into text and how it adds up files, folders and volumes.
 * The formatters differ in unit step, rounding and decimals, so each has a table of its own, with
 * values chosen at the borders between units. The size tests build real files and links below a
 * temporary root, but take the mounts and the time from fakes, which makes the pauses of the walk
 * measurable.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/MVUtility.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/support/TempRoot.h"
#include "tests/support/ClockDriver.h"

namespace tarsel {
namespace {

using M = MVUtility;
using ByteCount = std::optional<std::uint64_t>;

// An empty bytes value means the size is unknown, which the formatters show differently from a
// size of 0.
struct SizeCase {
  ByteCount bytes;
  const char* text;
};

TEST(MVUtilitySizesTest, DecimalUnitsRoundUp) {
  // Units step by 1000 and the second decimal is rounded up: 1234 is 1.234 and becomes 1.24. The
  // unit is chosen before rounding, so 999'999 gives 1000 KB rather than 1 MB.
  const SizeCase cases[] = {
      {std::nullopt, "0.0 bytes"}, {0, "0 bytes"},         {999, "999 bytes"},
      {1000, "1 KB"},              {1234, "1.24 KB"},       {1001, "1.01 KB"},
      {1500, "1.5 KB"},            {999'999, "1000 KB"},    {1'000'000, "1 MB"},
      {2'345'678, "2.35 MB"},      {1'000'000'000, "1 GB"}, {18'446'744'073'709'551'615ull, "18446744073.71 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(M::formatedFileSizeAsString(c.bytes), c.text) << c.text;
}

TEST(MVUtilitySizesTest, QuotaUnitsRoundHalfUp) {
  // Units step by 1024 here and the second decimal goes to the nearest value. Zeros at the end are
  // dropped, so 1536 prints as 1.5 KB.
  const SizeCase cases[] = {
      {std::nullopt, "0.0 bytes"}, {1023, "1023 bytes"},     {1024, "1 KB"},
      {1536, "1.5 KB"},            {1029, "1 KB"},           {1030, "1.01 KB"},  // 1.00488 / 1.00586
      {1'048'576, "1 MB"},         {1'073'741'824, "1 GB"},  {5'905'580'032, "5.5 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(M::quotaUsedFormatedSizeAsString(c.bytes), c.text) << c.text;
}

TEST(MVUtilitySizesTest, OneDecimalUnitsWithThousandMebibyteSteps) {
  // At 1'048'575, one byte short of a mebibyte, the text stays in KB and rounds to 1024.
  const SizeCase cases[] = {
      {std::nullopt, "0.0 bytes"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1'048'575, "1024 KB"},
      {1'048'576, "1 MB"},
      {1'048'576'000, "1024 MB"},   // 1000 MiB
      {5'242'880'000, "5 GB"},      // 5000 MiB
      {5'368'709'120, "5 GB"},      // 5 GiB
      {1'610'612'736, "1.5 GB"},
      {1'073'741'824'000, "1 TB"},  // 1000 GiB
      {2'199'023'255'552, "2 TB"},  // 2 TiB
  };
  for (const auto& c : cases) EXPECT_EQ(M::formatedFileSizeAsStringWithDecimalTruncated(c.bytes), c.text) << c.text;
}

TEST(MVUtilitySizesTest, TransferRatesInBits) {
  // Bytes are multiplied by 8 before the unit is chosen: 127 gives 1016, still below 1024, while
  // 128 reaches 1 Kb. 200 bytes are 1600 bits, or 1.5625 Kb. An unknown rate and a rate of 0 have
  // fixed texts.
  const SizeCase cases[] = {
      {std::nullopt, "1 bytes"}, {0, "50 Kb"},          {100, "800 bytes"},      {127, "1016 bytes"},
      {128, "1 Kb"},             {131'072, "1 Mb"},     {134'217'728, "1 Gb"},   {200, "1.56 Kb"},
  };
  for (const auto& c : cases) EXPECT_EQ(M::formatedFileSizeInBits(c.bytes), c.text) << c.text;
  EXPECT_EQ(M::formatedFileSizeForOutlineView(999), "999 bytes");
  // Steps of 1000 again, but 1.234 goes down to 1.23, and the two decimals are always written, as
  // in 2.50.
  EXPECT_EQ(M::formatedFileSizeForOutlineView(1234), "1.23 KB");
  EXPECT_EQ(M::formatedFileSizeForOutlineView(2'500'000'000), "2.50 GB");
}

void writeBytes(const std::string& path, std::size_t n) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

TEST(MVUtilitySizesTest, FolderSizesWalkWithoutFollowingLinks) {
  test::TempRoot root;
  const std::string folder = root.at("/data");
  writeBytes(folder + "/a.txt", 10);
  writeBytes(folder + "/sub/b.bin", 5000);
  writeBytes(folder + "/sub/deeper/c", 1);
  // This file is far larger than everything in the folder together, so following the link would
  // show at once in either sum.
  writeBytes(root.at("/outside/big"), 100000);
  std::filesystem::create_directory_symlink(root.at("/outside"), folder + "/link");

  VirtualClock clock(VirtualClock::defaultStart());
  FakeMountTable mounts;
  const auto start = clock.uptime();
  // The walk pauses on the clock it is given, which is a virtual one, so the call has to run under
  // test::driven.
  const std::uint64_t logical = test::driven(clock, [&] { return M::calculateSizeOfFile(folder, mounts, clock); });
  // A link's own size is the length of the path it stores, here the full path of the outside
  // folder.
  EXPECT_EQ(logical, 10u + 5000u + 1u + std::string(root.at("/outside")).size());  // the link counts itself
  // Ten milliseconds of pause per item (3 files, 2 folders, 1 link), on the clock given.
  EXPECT_EQ(clock.uptime() - start, std::chrono::milliseconds(60));

  test::driven(clock, [&] {
    EXPECT_EQ(M::calculateSizeOfFile(folder + "/sub/b.bin", mounts, clock), 5000u);
    // A link passed in as the starting point is followed, unlike one met during the walk.
    EXPECT_EQ(M::calculateSizeOfFile(folder + "/link", mounts, clock), 100000u);  // the folder a link names
    EXPECT_EQ(M::calculateSizeOfFile(root.at("/missing"), mounts, clock), 0u);
    EXPECT_EQ(M::calculateTotalSizeInArray({folder + "/a.txt", folder + "/sub/b.bin"}, mounts, clock), 5010u);
  });

  const std::uint64_t onDisk = M::fastFolderSizeAtFSRef(folder);
  // This sum counts allocated space: with blocks of 4096 bytes, the file of 5000 bytes alone takes
  // 8192.
  EXPECT_GE(onDisk, 8192u);     // at least a block per non-empty file
  EXPECT_LT(onDisk, 100000u);   // the linked folder is not walked
  EXPECT_EQ(M::fastFolderSizeAtFSRef(root.at("/missing")), 0u);
}

TEST(MVUtilitySizesTest, VolumesReportTheirUsedSpace) {
  test::TempRoot root;
  const std::string volume = root.at("/media/alice/BACKUP");
  std::filesystem::create_directories(volume);
  FakeMountTable mounts;
  mounts.roots = {root.at("/media")};
  mounts.startup = root.path();
  mounts.add(volume, "vfat", "/dev/sdb1", MountEntry::Kind::Removable);
  // The used space is the first number less the second, 1'000'000 - 250'000 = 750'000. The folder
  // itself is empty, so a walk through it would have given 0.
  mounts.space[volume] = VolumeSpace{1'000'000, 250'000, 200'000};
  VirtualClock clock(VirtualClock::defaultStart());
  EXPECT_EQ(test::driven(clock, [&] { return M::calculateSizeOfFile(volume, mounts, clock); }), 750'000u);
}

}  // namespace
}  // namespace tarsel
