/*
 * Computes the records kept beside a backup set and converts paths between their local and console
 * forms; facts about the disk come in through callbacks. dedupOrder removes duplicates and fixes
 * the order, then dedupDocuments numbers that list and carries over what the old records knew.
 * localSizes and withKeysOf keep size lists in step with the set. sizeDetails turns either kind of
 * record into console rows and ends folders in "/", which makes the root "//", a form that
 * addCurrentVolumePathComponent expects.
 */
#include "daemon/remote/settings/BackupSetDocuments.h"

#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "foundation/utils/TextCase.h"
#include "foundation/values/ClampedInteger.h"

namespace tarsel::remote::BackupSetDocuments {

namespace {

// Texts that fold alike are ordered by bytes, so "/A" comes before "/a" and the sorted order does
// not depend on the input order.
bool lessIgnoringCase(const std::string& a, const std::string& b) {
  const int folded =
      icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT);
  return folded != 0 ? folded < 0 : a < b;
}

// A stored value as the console's text: a text as it is, a number in
// decimal; none for anything else.
std::optional<std::string> textOf(const Value* v) {
  if (!v) return std::nullopt;
  if (v->isString()) return v->string();
  if (v->isInteger()) return std::to_string(v->asInteger());
  if (v->isReal()) return std::to_string(clampedInteger<std::int64_t>(v->asReal()));
  return std::nullopt;
}

// Matches the root itself or anything below it; the added "/" keeps "/mnt/ab" out of "/mnt/a".
bool inVolumeRoot(const std::string& path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return !root.empty() && (path == root || path.rfind(root + "/", 0) == 0);
  });
}

}  // namespace

std::vector<std::string> dedupOrder(const std::vector<std::string>& paths, const std::vector<std::string>& volumeRoots,
                                    const KindOf& kindOf) {
  std::vector<std::string> volumes, folders, others;
  std::set<std::string> seen;
  for (const auto& path : paths) {
    // Only the first of equal paths goes on, so `kindOf` is asked once per distinct path.
    if (!seen.insert(path).second) continue;
    const EntryKind kind = kindOf(path);
    const bool root = path == "/" || std::find(volumeRoots.begin(), volumeRoots.end(), path) != volumeRoots.end();
    // A volume root that is not a folder at this moment, such as a missing one, goes to the last
    // group with the files.
    if (kind == EntryKind::Folder) (root ? volumes : folders).push_back(path);
    else others.push_back(path);
  }
  std::vector<std::string> out;
  for (auto* group : {&volumes, &folders, &others}) {
    std::sort(group->begin(), group->end(), lessIgnoringCase);
    out.insert(out.end(), group->begin(), group->end());
  }
  return out;
}

DedupDocuments dedupDocuments(const std::vector<std::string>& ordered, const Value& oldSizes, const Value& oldDetails,
                              const KindOf& kindOf) {
  DedupDocuments out{Value::makeDictionary(), Value::makeDictionary(), Value::makeDictionary()};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const std::string& path = ordered[i];
    // The key is the position as text, so `ordered` must already be in its final order and free of
    // duplicates.
    out.order.set(std::to_string(i), Value(path));
    // Existing details win without asking `kindOf`, which keeps the sizes and counts the
    // enumeration added. Only a path without a details dictionary is looked up.
    if (const Value* details = oldDetails.get(path); details && details->isDictionary()) {
      out.details.set(path, *details);
    } else {
      const EntryKind kind = kindOf(path);
      out.details.set(path, kind == EntryKind::Missing
                                ? Value::makeDictionary()
                                : Value::makeDictionary({{"IsFile", Value(kind == EntryKind::Folder ? "0" : "1")}}));
    }
    out.sizes.set(path, Value(textOf(oldSizes.get(path)).value_or("0")));
  }
  return out;
}

// A used-space answer replaces the old size at each call. For other paths the old value is copied
// unchanged, whatever its type.
Value localSizes(const std::vector<std::string>& paths, const Value& oldSizes, const UsedSpace& usedSpace) {
  Value out = Value::makeDictionary();
  for (const auto& path : paths) {
    if (const auto used = usedSpace(path)) {
      out.set(path, Value(std::to_string(*used)));
      continue;
    }
    const Value* old = oldSizes.get(path);
    out.set(path, old ? *old : Value("--"));
  }
  return out;
}

// Values under shared keys are left alone: {"/a": "5", "/b": "1"} against sizes {"/a": "9", "/c":
// "2"} gives {"/a": "5", "/c": "2"}. A `second` that is no dictionary starts empty and counts as
// changed, even if `sizes` is empty.
std::optional<Value> withKeysOf(const Value& second, const Value& sizes) {
  Value out = second.isDictionary() ? second : Value::makeDictionary();
  bool changed = !second.isDictionary();
  // Keys are gathered first and erased afterwards, since erasing during the loop would disturb the
  // iteration.
  std::vector<std::string> extra;
  for (const auto& [path, value] : out.dictionary())
    if (!sizes.contains(path)) extra.push_back(path);
  for (const auto& path : extra) out.erase(path);
  changed = changed || !extra.empty();
  for (const auto& [path, value] : sizes.dictionary())
    if (!out.contains(path)) {
      out.set(path, value);
      changed = true;
    }
  if (!changed) return std::nullopt;
  return out;
}

// `dedupDetails` takes precedence when both inputs are given, and a source that is no dictionary
// yields an empty array. `kindOf` must be set if there are entries; `shown` may be empty, and
// paths are then listed in local form.
Value sizeDetails(const SizeDetailsInput& in) {
  Value out = Value::makeArray();
  const auto entry = [&](const std::string& path, EntryKind kind, std::string size, std::string count) {
    const std::string listed = kind == EntryKind::Folder ? path + "/" : path;
    out.array().push_back(Value::makeDictionary({{"path", Value(in.shown ? in.shown(listed) : listed)},
                                                 {"size", Value(std::move(size))},
                                                 {"count", Value(std::move(count))}}));
  };
  if (in.dedupDetails) {
    if (!in.dedupDetails->isDictionary()) return out;
    for (const auto& [path, details] : in.dedupDetails->dictionary()) {
      const EntryKind kind = in.kindOf(path);
      if (kind == EntryKind::Missing) {
        // The disk can no longer tell what a missing path was, so the stored "IsFile" decides;
        // without it the entry is reported as a file.
        const std::string missing = details.stringFor("IsFile") == "0" ? "Folder is missing" : "File is missing";
        entry(path, kind, missing, missing);
      } else {
        entry(path, kind, textOf(details.get("fileSize")).value_or("scanning"),
              textOf(details.get("fileCount")).value_or("scanning"));
      }
    }
    return out;
  }
  if (!in.sizeList || !in.sizeList->isDictionary()) return out;
  for (const auto& [path, value] : in.sizeList->dictionary()) {
    const EntryKind kind = in.kindOf(path);
    // A value that is no text leaves size and count empty, even for a missing path. The "--" of an
    // unmeasured size is also shown as empty.
    if (!value.isString()) entry(path, kind, "", "");
    else if (kind == EntryKind::Missing) entry(path, kind, "File/Folder is missing", "File/Folder is missing");
    else entry(path, kind, value.string() == "--" ? "" : value.string(), "");
  }
  return out;
}

std::string startupVolumePrefix(const std::string& displayName) { return "/Volumes/" + displayName; }

// With the display name "Disk", "/Users" becomes "/Volumes/Disk/Users" and "//" becomes
// "/Volumes/Disk/"; without the special case, "//" would keep both slashes.
std::string addCurrentVolumePathComponent(const std::string& path, const std::string& displayName,
                                          const std::vector<std::string>& volumeRoots) {
  const std::string prefix = startupVolumePrefix(displayName);
  if (path == "//") return prefix + "/";
  if (path.empty() || path[0] != '/' || inVolumeRoot(path, volumeRoots)) return path;
  return prefix + path;
}

std::string removeCurrentVolumePathComponent(const std::string& path, const std::string& displayName) {
  const std::string prefix = startupVolumePrefix(displayName);
  // The prefix alone is returned as it is, because cutting it would leave an empty path.
  if (path.find("/Volumes") == std::string::npos || path == "/" || path == prefix || path == prefix + "/" ||
      path.size() <= prefix.size())
    return path;
  if (lowercaseText(path.substr(0, prefix.size())) != lowercaseText(prefix)) return path;
  // Cuts from the original text, not the lowercased copy, so the rest keeps its case:
  // "/Volumes/DISK/Users/A" gives "/Users/A" for the name "Disk".
  return path.substr(prefix.size());
}

}  // namespace tarsel::remote::BackupSetDocuments
