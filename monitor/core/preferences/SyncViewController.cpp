#include "monitor/core/preferences/SyncViewController.h"

#include <filesystem>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/values/Plist.h"
#include "foundation/files/AtomicFile.h"
#include "monitor/core/MonitorFiles.h"

namespace tarsel::monitor {

namespace fs = std::filesystem;

SyncViewController::SyncViewController(PreferenceServices services) : services_(std::move(services)) {}

void SyncViewController::setUserName(const std::string& name) {
  mUserName_ = !name.empty() && isSinglePathComponent(name) ? name : "";
  if (mUserName_.empty() && !name.empty()) preferencesTrace("Preferences: sync account name refused");
}

std::string SyncViewController::detailsPath() const {
  if (mUserName_.empty() || services_.home.empty()) return "";
  return standardizePath(fillPlaceholders(MVLocalizedString("SyncDetailsUserPath"), {services_.home, mUserName_}));
}

std::string SyncViewController::syncCopyPath() const {
  const std::string details = detailsPath();
  if (details.empty()) return "";
  return (fs::path(details).parent_path().parent_path() / "Sync.plist").string();
}

void SyncViewController::loadSyncPreference() {
  folder_ = services_.home + "/TarselSync";
  syncOn_ = false;
  if (mUserName_.empty()) return;
  if (auto refs = readDictionaryAt(preferencePath(services_.home, "SyncFolderReferenceInfoPath")))
    if (const Value* v = refs->get(mUserName_); v && v->isString()) folder_ = v->string();
  if (auto state = readDictionaryAt(preferencePath(services_.home, "SyncStateFilePath")))
    if (const Value* v = state->get(mUserName_)) syncOn_ = v->asBool(false);
}

void SyncViewController::setMember(const std::string& key, const Value& value) {
  const std::string path = preferencePath(services_.home, key);
  Value d = readDictionaryAt(path).value_or(Value::makeDictionary());
  d.set(mUserName_, value);
  (void)writeOwnPlist(path, d);
}

void SyncViewController::openPanelDidEnd(const std::string& folder) {
  if (mUserName_.empty() || folder.empty()) return;
  folder_ = folder;
  setMember("SyncFolderReferenceInfoPath", Value(folder));
  const std::string details = detailsPath();
  if (auto d = readDictionaryAt(details)) {
    d->set("Sync container path", Value(folder));
    (void)writeOwnPlist(details, *d);
    (void)writeOwnPlist(preferencePath(services_.home, "LoggedSyncDetailsUserPath"), *d);
  }
}

void SyncViewController::enableDisableSync(bool on) {
  if (mUserName_.empty()) return;
  preferencesTrace(std::string(on ? "Enabling" : "Disabling") + " sync for the user " + mUserName_);
  syncOn_ = on;
  const std::string copy = syncCopyPath();
  std::error_code ec;
  fs::remove(copy, ec);
  const std::string details = detailsPath();
  if (on && fs::exists(details, ec)) {
    auto bytes = readWholeFile(details, 4u << 20);
    Status s = bytes ? writeFileAtomically(copy, *bytes, 0644) : bytes.status();
    if (!s) preferencesTrace("Sync file copy failed due to " + s.message());
  }
  setMember("SyncStateFilePath", Value(on));
}

}  // namespace tarsel::monitor
