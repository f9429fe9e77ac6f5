#pragma once
// Small pure helpers of the cleanups: time texts, the missing-since date of
// the records, the engine's delete output and error text, the thumbnail names
// of images. Any thread.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/Clock.h"

namespace tarsel::cleanup {

// The clock's now in local time through strftime.
std::string localTime(const Clock& clock, const char* pattern);
// A missing-since date "yyyy-MM-dd HH:mm:ss +HHMM" (any offset); nullopt when
// the text is not such a date.
std::optional<std::time_t> parseSyncDate(std::string_view text);
// Whole days from `since` to `now` (below 0 when `since` is later).
long long wholeDaysBetween(std::time_t since, std::time_t now);

// The paths of the engine's error lines for items the server does not have:
// lines beginning "IOERROR" whose text after "Reason:" begins "No such file or
// directory"; the path between the first "[" and the last "]" before it.
std::vector<std::string> missingItemsInErrorText(std::string_view errorText);

// The engine's delete output, read line by line: the names of deleted items
// until the first line that is not one (the summary among them), whose "op"
// goes to `stopText`. `complete` tells whether every line was read.
struct DeleteOutput {
  std::vector<std::string> deleted;
  std::optional<std::string> stopText;
  bool complete = false;
};
DeleteOutput readDeleteOutput(std::string_view output);

// One engine delete run read whole: the names its records report deleted,
// the items its error text says the server does not have (gone either way),
// and whether any other error text failed the run.
struct EngineDeletion {
  std::vector<std::string> deleted;
  std::vector<std::string> missing;
  std::optional<std::string> stopText;
  bool failed = false;
};
EngineDeletion readEngineDeletion(const std::optional<std::string>& output, const std::optional<std::string>& errorText);

// Each image path (the thumbnail kinds) adds "<path>_THINT" and "<path>_THSML",
// after all the paths.
std::vector<std::string> withThumbnailNames(const std::vector<std::string>& paths);

// A server name of a de-duplicating account's deletion without its first
// folder (the computer or device folder): "/Dev/a/b" -> "/a/b".
std::string withoutFirstFolder(const std::string& name);

std::vector<std::string> splitLines(std::string_view text);
// The blank-separated words of a text.
std::vector<std::string> splitWords(std::string_view text);
// A host name or address with an optional port: nothing that could add a
// path, a query or credentials to a request or an engine location.
bool isServerName(std::string_view server);
std::string upperAscii(std::string text);
// The stored paths that begin with `prefix`, byte for byte, as a range
// low <= FILEPATH < high: letter case, "%" and "_" keep their meaning, and
// the comparison uses the index of FILEPATH. `prefix` is not empty.
struct PrefixRange {
  std::string low;   // inclusive
  std::string high;  // exclusive
};
PrefixRange prefixRange(std::string prefix);
// A 64-bit hash of a path (FNV-1a), the same in every run.
std::uint64_t pathHash(std::string_view path);
std::string lowerAscii(std::string text);

}  // namespace tarsel::cleanup
