// MVUtility: sizes of files, folders and volumes, and their display texts.

#include <fts.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

using u128 = unsigned __int128;

// Up raises the last place for any remainder at all; HalfUp raises it only from half the divisor
// onwards.
enum class Rounding { Up, HalfUp };

// Standard to_string has no 128-bit form, so digits are taken from the low end and put in front.
// Zero needs its own case because the loop would give an empty text.
std::string decimalText(u128 value) {
  if (value == 0) return "0";
  std::string s;
  while (value > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return s;
}

// value / divisor with `decimals` places, rounded, without trailing zeros:
// "1.5", "2", "1.24".
std::string divided(u128 value, u128 divisor, int decimals, Rounding rounding) {
  u128 scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // Scaling first keeps everything in whole numbers, and 128 bits hold a full 64-bit size times
  // 100. For 1,234,567 by 1,000,000 with two places, num is 123,456,700, q is 123 and the
  // remainder 456,700, so Up gives 124 and the text "1.24".
  const u128 num = value * scale;
  u128 q = num / divisor;
  const u128 rem = num % divisor;
  // Rounding happens before the split, so a carry reaches the whole part: 999,999 by 1000 rounds
  // up to 100,000 hundredths and reads "1000".
  if (rounding == Rounding::Up ? rem != 0 : rem * 2 >= divisor) ++q;
  std::string text = decimalText(q / scale);
  std::string frac = decimalText(q % scale);
  // Puts back the zeros that a number loses in front: q = 105 leaves "5", which must become "05"
  // to read "1.05". decimals has to be at least 1, or the unsigned count would wrap.
  frac.insert(frac.begin(), static_cast<std::size_t>(decimals) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) text += "." + frac;
  return text;
}

std::string withUnit(const std::string& number, const char* unit) { return number + " " + unit; }

}  // namespace

// Adds up the space allocated on disk, which differs from calculateSizeOfFile's sum of lengths: a
// sparse file counts for less and a tiny file for its whole blocks.
std::uint64_t MVUtility::fastFolderSizeAtFSRef(const std::string& folder) {
  char* roots[] = {const_cast<char*>(folder.c_str()), nullptr};
  // FTS_NOCHDIR keeps the walk from changing the working directory, which all threads share. A
  // null handle is not passed to fts_close, as unique_ptr skips its deleter then.
  std::unique_ptr<FTS, int (*)(FTS*)> fts(::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr), ::fts_close);
  if (!fts) return 0;
  std::uint64_t total = 0;
  while (FTSENT* e = ::fts_read(fts.get())) {
    switch (e->fts_info) {
      case FTS_F:
      case FTS_SL:
      case FTS_SLNONE:
      case FTS_DEFAULT:
        // st_blocks counts units of 512 bytes, whatever the file system's own block size.
        total += static_cast<std::uint64_t>(e->fts_statp->st_blocks) * 512u;
        break;
      default:  // folders add their contents; unreadable entries add nothing
        break;
    }
  }
  return total;
}

// Chooses between three measures: the length of a file, the used space of a mounted volume, and a
// walk that sums lengths for any other folder. An empty path or a failed stat gives 0.
std::uint64_t MVUtility::calculateSizeOfFile(const std::string& path, const MountTable& mounts, Clock& clock) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  const auto volumes = listMountedVolumesPaths(mounts);
  // Asking the volume for its used space avoids walking a whole disk.
  if (path == "/" || std::find(volumes.begin(), volumes.end(), path) != volumes.end()) {
    auto space = mounts.spaceOf(path);
    // The comparison keeps the unsigned subtraction from wrapping if the free figure is the
    // larger.
    return space && space->totalBytes >= space->freeBytes ? space->totalBytes - space->freeBytes : 0;
  }
  // A link given as the folder is followed; links inside it are not.
  char* roots[] = {const_cast<char*>(path.c_str()), nullptr};
  std::unique_ptr<FTS, int (*)(FTS*)> fts(::fts_open(roots, FTS_PHYSICAL | FTS_COMFOLLOW | FTS_NOCHDIR, nullptr),
                                          ::fts_close);
  if (!fts) return 0;
  std::uint64_t total = 0;
  while (FTSENT* e = ::fts_read(fts.get())) {
    // A folder is reported on entry and again on leaving; dropping the second visit avoids a
    // second pause.
    if (e->fts_level == 0 || e->fts_info == FTS_DP) continue;  // the folder itself; leaving a folder
    if (e->fts_info == FTS_F || e->fts_info == FTS_SL || e->fts_info == FTS_SLNONE || e->fts_info == FTS_DEFAULT)
      total += static_cast<std::uint64_t>(std::max<off_t>(e->fts_statp->st_size, 0));
    // The pause follows each entry, folders included, so 1,000 entries ask for 10 seconds in all.
    clock.sleepFor(std::chrono::milliseconds(10));
  }
  return total;
}

// Sizes are simply added, so a path listed twice, or a folder listed with its own parent, counts
// twice.
std::uint64_t MVUtility::calculateTotalSizeInArray(const std::vector<std::string>& paths, const MountTable& mounts,
                                                   Clock& clock) {
  std::uint64_t total = 0;
  for (const auto& p : paths) total += calculateSizeOfFile(p, mounts, clock);
  return total;
}

// Decimal units, rounded up: 1001 bytes reads "1.01 KB". An absent size reads "0.0 bytes", while a
// real zero reads "0 bytes".
std::string MVUtility::formatedFileSizeAsString(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "0.0 bytes";
  const std::uint64_t v = *bytes;
  if (v <= 999) return std::to_string(v) + " bytes";
  if (v <= 999'999) return withUnit(divided(v, 1000, 2, Rounding::Up), "KB");
  if (v <= 999'999'999) return withUnit(divided(v, 1'000'000, 2, Rounding::Up), "MB");
  return withUnit(divided(v, 1'000'000'000, 2, Rounding::Up), "GB");
}

// Binary units rounded to nearest, so 1536 bytes reads "1.5 KB".
std::string MVUtility::quotaUsedFormatedSizeAsString(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "0.0 bytes";
  const std::uint64_t v = *bytes;
  if (v <= 1023) return std::to_string(v) + " bytes";
  if (v <= 1'048'575) return withUnit(divided(v, 1024, 2, Rounding::HalfUp), "KB");
  if (v <= 1'073'741'823) return withUnit(divided(v, 1'048'576, 2, Rounding::HalfUp), "MB");
  return withUnit(divided(v, 1'073'741'824, 2, Rounding::HalfUp), "GB");
}

std::string MVUtility::formatedFileSizeAsStringWithDecimalTruncated(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "0.0 bytes";
  const std::uint64_t v = *bytes;
  if (v <= 1023) return std::to_string(v) + " B";
  if (v <= 1'048'575) return withUnit(divided(v, 1024, 1, Rounding::HalfUp), "KB");
  // A size of a whole multiple of 1000 mebibytes is shown in decimal steps
  // above the mebibyte (5000 MiB reads "5 GB", 1000 MiB "1024 MB").
  const bool thousands = (v / 1'048'576) % 1000 == 0;
  // The division above drops what lies below one mebibyte, so 5000 MiB and a few bytes also takes
  // the thousand-based divisors. These start at 1000 x 1024 and must change together, or the units
  // would disagree.
  const u128 mb = thousands ? 1'024'000 : 1'048'576;
  const u128 gb = thousands ? 1'048'576'000 : 1'073'741'824;
  const u128 tb = thousands ? u128{1'048'576'000'000} : u128{1'073'741'824'000};
  if (v <= 1'073'741'823) return withUnit(divided(v, mb, 1, Rounding::HalfUp), "MB");
  // Terabytes start at 1000 GiB, not 1024.
  if (v < 1'073'741'824'000) return withUnit(divided(v, gb, 1, Rounding::HalfUp), "GB");
  return withUnit(divided(v, tb, 1, Rounding::HalfUp), "TB");
}

// Works in bits, with 128-bit arithmetic because eight times a large 64-bit count would overflow.
// 200 bytes is 1600 bits and reads "1.56 Kb"; zero is replaced by 51,200 bits and reads "50 Kb".
std::string MVUtility::formatedFileSizeInBits(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "1 bytes";
  const u128 bits = *bytes == 0 ? u128{51'200} : u128{*bytes} * 8;
  if (bits <= 1023) return decimalText(bits) + " bytes";
  if (bits <= 1'048'575) return withUnit(divided(bits, 1024, 2, Rounding::HalfUp), "Kb");
  if (bits <= 1'073'741'823) return withUnit(divided(bits, 1'048'576, 2, Rounding::HalfUp), "Mb");
  return withUnit(divided(bits, 1'073'741'824, 2, Rounding::HalfUp), "Gb");
}

// Keeps two fixed places where the other texts drop trailing zeros: 1500 bytes is "1.50 KB" here.
std::string MVUtility::formatedFileSizeForOutlineView(std::uint64_t bytes) {
  char buf[64];
  const auto v = static_cast<double>(bytes);
  if (bytes < 1000) std::snprintf(buf, sizeof buf, "%.0lf bytes", v);
  else if (bytes < 1'000'000) std::snprintf(buf, sizeof buf, "%.2lf KB", v / 1000);
  else if (bytes < 1'000'000'000) std::snprintf(buf, sizeof buf, "%.2lf MB", v / 1'000'000);
  else std::snprintf(buf, sizeof buf, "%.2lf GB", v / 1'000'000'000);
  return buf;
}

}  // namespace tarsel
