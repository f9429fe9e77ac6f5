#pragma once
// AdoptedDocuments: applies the documents of another computer of the same
// account whose backups this computer adopted (its server copies of the
// online and local backup sets, settings and schedule) to one profile's
// stores, for that profile's own account alone.
//
// - Backup sets come in two forms: full lines (one path per line, CR LF) or
//   the short form (Base64 of gzip of a JSON array of {"path"}), inflated
//   with a small cap and parsed with a nesting limit. Each path is cleaned (a
//   drive-like first component and backslashes taken out, standardised) and
//   merged with the current set (filterBackupset); the settings store then
//   writes the set as the profile user and tells the desktop application
//   (and restarts the backup of a de-duplicating account).
// - Settings keep this computer's nickname; the partial exclusions are the
//   local ones followed by the pulled ones, the full exclusions the pulled
//   ones (built-in default locations left out) followed by the profile's
//   local default exclusions.
// - Schedule items get the local field names and this profile's set names;
//   the other computer's online item is saved for both sets.
//
// Threads: any. The documents of one adoption are applied one at a time
// (BucketAdoption): the settings and the schedule share the notification
// details, whose lock the store tries only once.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

class AdoptedDocuments {
 public:
  struct Services {
    // Required: the settings store that reads and writes the profile's files.
    std::function<std::shared_ptr<const persistentStorageReadWrite>()> settingsStore;
    // Optional: the desktop application told of a settings change; without it
    // the settings notice is not sent (the store still sends its set notices).
    MonitorMessageService* monitors = nullptr;
    // Optional: where volumes appear (a merge with "/" keeps the volumes'
    // entries); without it no path counts as on a volume.
    const MountTable* mounts = nullptr;
  };
  // Who the documents are applied for: the client's account and profile.
  AdoptedDocuments(Services services, std::string userName, std::string profileName);

  // The largest short-form set once inflated, and the largest document taken.
  static constexpr std::size_t kMaxInflatedBytes = 4u << 20;
  static constexpr std::size_t kMaxDocumentBytes = 4u << 20;

  // A pulled backup set ("OnlineBackupSet" or "LocalBackupSet") in either form.
  void backupsetChanged(const std::string& text, const std::string& type) const;
  // Merges `pulled` with the current set and stores it. False when nothing
  // was stored (traced).
  bool updateBackupset(const std::vector<std::string>& pulled, const std::string& type) const;
  // A pulled settings document (`<item .../>`).
  void settingsChanged(const std::string& text) const;
  // A pulled schedule document (one or more `<item .../>`).
  void schedulerChanged(const std::string& text) const;

  // --- Pure parts, for the appliers and their tests ---
  // The short form unpacked (Base64, gzip, UTF-8, capped); none otherwise.
  static std::optional<std::string> decompressedStringFromString(const std::string& text);
  // The cleaned paths of a pulled set of either form (a short form that is
  // not JSON gives none).
  static std::vector<std::string> pulledPaths(const std::string& text);
  // One path: with a "/", the text before the first "/" and every backslash
  // taken out, then standardised; without, unchanged (short form) or
  // standardised (full form).
  static std::string cleanPath(const std::string& path, bool shortForm);
  // The merge: current then pulled; with "/" among them only "/" and the
  // entries on a volume; each entry inside an earlier candidate gives way to
  // it; no duplicates (sorted).
  static std::vector<std::string> filterBackupset(const std::vector<std::string>& current,
                                                  const std::vector<std::string>& pulled,
                                                  const std::function<bool(const std::string&)>& onVolume);
  // The raw values of "lst_fullexclude" / "lst_partexclude" in the text (the
  // first match, letter case ignored); none without one.
  static std::optional<std::string> getContentFullExclude(const std::string& text);
  // The partial lines, each preceded by CR LF ("" for none).
  static std::string getContent(const std::string& text);
  // The pulled full-exclusion lines kept (each ended by CR LF): lines of at
  // least two characters whose path is no built-in default exclusion.
  static std::string keptFullExclusions(const std::string& value,
                                        const std::function<bool(const std::string&)>& isDefault);
  // The schedule items of the text as they are saved: field names made
  // local, set names this profile's; the other computer's online item twice.
  static std::vector<Value> scheduleItems(const std::string& text, const std::string& profile);

 private:
  void trace(const std::string& line) const;

  Services s_;
  const std::string user_;
  const std::string profile_;
};

}  // namespace tarsel::remote
