#pragma once
// The direct runner's list rules that need no state: what may stand on a
// line of an engine list, how a walked file is routed, which names of a
// server listing and of a restore set are taken, the listing request's
// address, and the dealing of restore paths over the two engines.
//
// Pure functions and one small helper class; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/managers/TwoListBalancer.h"

namespace tarsel::direct_runner_lists {

// Paths per engine list of this runner.
inline constexpr std::size_t kPathsPerList = 950;
// Files up to this size go to the small-file lists of the Wi-Fi storage device.
inline constexpr std::uint64_t kSmallFileLimit = 3145727;
// Files of this size or more cannot be stored on a FAT32 drive.
inline constexpr std::uint64_t kFatFileLimit = 4294967296ULL;
// Whole replies of the listing service taken at most.
inline constexpr std::size_t kMaxListingReplyBytes = 16u * 1024u * 1024u;

// A line feed or carriage return would split one entry into two for the engine.
bool isListLine(std::string_view path);

// -1 when an element equals the path, 0 otherwise (also for no elements).
std::int64_t CheckArray(const std::vector<std::string>& entries, std::string_view path);

enum class FileRoute { Main, Small, SkippedOnFat };
// Where a walked file of `size` bytes goes.
FileRoute routeFile(std::uint64_t size, bool localBackup, bool wifiDevice, bool fatDestination);

// A plain relative path: not empty, no leading "/", no empty, "." or ".."
// component, no NUL, line feed or carriage return.
bool isPlainRelativePath(std::string_view name);
// A restore-set name the runner takes: not empty, no NUL, no line break and
// no ".." component.
bool isSafeRestoreName(std::string_view name);

// The listing service's address for one folder: every query value
// percent-encoded (the password too), "+" of the path sent as "plus_encode_mac".
std::string listingRequestUrl(std::string_view host, std::string_view user, std::string_view password,
                              std::string_view path);
// The replies that stand for an empty listing: "\n", "Invalid path.",
// "Invalid account." (with or without a final line feed) and anything shorter
// than 21 characters.
bool isEmptyListingReply(std::string_view reply);
// This Mac backs up into a folder of its own when the root holds nothing or
// holds a computer folder (a name ending with "_MAC").
bool rootNeedsOwnFolder(const std::vector<std::string>& rootNames);

// A searched file's restore entry: the searched folder's last component, "/",
// and the file's path with the first occurrence of the folder cut out.
std::string relativeRestoreEntry(std::string_view path, std::string_view folder);

// The account errors that end a restore listing whose search found nothing.
struct SearchAccountEnd {
  int row = 0;  // 1 password, 2 cancelled account, 3 maintenance, 4 encryption key
  const char* daemonSessionText = "";
  const char* sessionText = "";
  const char* notificationText = "";  // row 2 takes the account name for its "%@"
};
// The row an error text of a search asks for; none: the folder only counts as
// empty.
std::optional<SearchAccountEnd> searchAccountEnd(std::string_view errorText);

// Two lists of which the caller picks the one each entry goes to (the walk
// routes by its own file count); a list reaching the limit goes out at once.
class PickedTwoLists : public TwoLists {
 public:
  PickedTwoLists(std::size_t listLimit, Writer write) : TwoLists(listLimit, std::move(write)) {}
  // The entry put on `list`; the list goes out when that makes it full.
  void add(int list, std::string entry) { put(list, std::move(entry)); }
  // The entry put on `list` without looking at the limit.
  void addWithoutCheck(int list, std::string entry) { hold(list, std::move(entry)); }
};

}  // namespace tarsel::direct_runner_lists
