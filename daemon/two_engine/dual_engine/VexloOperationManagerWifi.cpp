// VexloOperationManagerWifi: a local backup's small files on their road to a
// Wi-Fi storage device: the temporary folder, the routing of each finished
// file, its progress once on the device, and the end of the run once the
// device's work is done.

#include "daemon/two_engine/dual_engine/VexloOperationManagerWifi.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "daemon/managers/thumbnails_wifi/TarselWifiWebDavTransferManager.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerEnd.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerLaunch.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerRestore.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerSetLists.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerWifi.h"
#include "daemon/two_engine/dual_engine/VexloOperationManagerState.h"
#include "daemon/two_engine/dual_engine/VexloWifiZipBatches.h"
#include "foundation/engine/FileTransferData.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/KeyTableService.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/ClampedInteger.h"

namespace tarsel {

namespace {

namespace fs = std::filesystem;
// Shorter lines are dropped unparsed, both when engine text is routed and when a failed file is
// counted; a line of exactly 76 characters still passes.
constexpr std::size_t kShortestLine = 76;
constexpr auto kEndCheckInterval = std::chrono::seconds(3);
constexpr std::uint64_t kUploadsPerSession = 501;

// Fallback for a manager without its own key service. The table is built on the first call and
// lives until the program ends, so the returned reference stays valid.
const KeyTableService& shippedKeys() {
  static const ShippedKeyTable table;
  return table;
}

}  // namespace

// On the queue (a flow of the backup start): the temporary folder and the road of the small files.
void VexloOperationManagerWifi::stageSmallFiles() {
  VexloOperationManager& m = m_;
  State& s = *m.state_;
  const std::string name = fs::path(standardizePath(s.destinationPath)).filename().string();
  // Both parts go into a path whose parent is deleted at the end of the run. An empty support
  // folder would put that path at the root of the disk, and a name that is not a single component
  // could lead out of the staging folder.
  if (s.applicationSupportFolder.empty() || !isSinglePathComponent(name)) {
    m.trace("Wi-Fi device backup: no temporary folder for the destination " + s.destinationPath);
    m.end_->fail("The Wi-Fi device's temporary folder cannot be made.");
    return;
  }
  // Two levels: for a destination ending in "Disk" this gives ".../TempWifvOrodovLocation/Disk".
  // checkForOperationFinish later removes the upper level with everything in it.
  s.tempDestinationPath = standardizePath(s.applicationSupportFolder + "/TempWifvOrodovLocation/" + name);
  const auto rights = m.launch_->engineRights();
  // Stays unset unless the engine is run as another account; then that account's uid and gid go to
  // the folder's preparation and to whichever road is chosen below.
  WifvOrodovUnarchiverOperation::Owner owner;
  if (rights && rights->runAs) owner = std::make_pair(rights->runAs->uid, rights->runAs->gid);
  if (Status st = prepareWifiStagingFolder(s.tempDestinationPath, owner); !st) {
    m.trace("Wi-Fi device backup: " + st.message());
    m.end_->fail("The Wi-Fi device's temporary folder cannot be made.");
    return;
  }
  // An unfinished line left from an earlier run would otherwise be glued to the front of this
  // run's first line.
  s.smallFileLineCarry[0].clear();
  s.smallFileLineCarry[1].clear();
  s.deviceEndCheck = false;
  // The other methods tell the road by which pointer is set, so both are cleared before one of
  // them is made.
  m.wifiBatches_.reset();
  m.webdav_.reset();
  const KeyTableService& keys = m.services_.keys ? *m.services_.keys : shippedKeys();
  // Both conditions are needed, and the key must read exactly "YES"; anything else takes the zip
  // batches below.
  if (s.isTarselWifiDevice && keys.text("WifiDeviceDirectUpload") == "YES") {
    // The maker's device: each small file goes up by itself.
    WifiTransferContext context;
    context.userName = s.remoteUserName;
    context.destinationForEngine = s.destinationPath;
    context.clock = m.services_.clock;
    context.engineOwner = owner;
    TarselWifiWebDavTransferManager::Options options;
    options.urlTemplate = keys.text("TarselWifiWebdavURL");
    options.temporaryFolder = s.tempDestinationPath;
    options.uploadsPerSession = kUploadsPerSession;
    m.webdav_ = std::make_unique<TarselWifiWebDavTransferManager>(std::move(context), std::move(options));
    m.webdav_->initialize(nullptr);
    m.trace("Wi-Fi device backup: small files go up one by one from " + s.tempDestinationPath);
    return;
  }
  VexloWifiZipBatches::Setup setup;
  setup.temporaryFolder = s.tempDestinationPath;
  setup.workFolder = s.workFolder;
  setup.destination = standardizePath(s.destinationPath);
  setup.owner = owner;
  setup.clock = m.services_.clock;
  VexloWifiZipBatches::Hooks hooks;
  // The hooks post to the manager's queue instead of touching the state directly, since progress
  // and counts may change only there. The line is captured by value because the posted work runs
  // after the hook has returned.
  hooks.fileUnpacked = [&m](const std::string& line) { m.post([&m, line] { m.wifi_->updateWifvOrodovProgress(line); }); };
  hooks.failedFiles = [&m](std::int64_t files) {
    m.post([&m, files] {
      // The error reader must be ready for this run before its failure count is raised; the first
      // output of a run may well be this one.
      m.prepareOutputReading();
      m.state_->errors->state().failureCount += static_cast<std::int32_t>(files);
    });
  };
  hooks.reduceSuccessCount = [&m](std::int64_t files) {
    m.post([&m, files] { m.controller_.reduceSuccessCountWithCount(files); });
  };
  hooks.batchFinished = [&m](const std::string& index) {
    m.post([&m, index] { m.controller_.renameMvtFileWithIndex(index); });
  };
  hooks.trace = [&m](const std::string& line) { m.trace(line); };
  m.wifiBatches_ = std::make_unique<VexloWifiZipBatches>(std::move(setup), std::move(hooks));
  m.wifiBatches_->begin();
  m.trace("Wi-Fi device backup: small files go in zip batches through " + s.tempDestinationPath);
}

// On the queue: the engine's text in the small-file pass, line by line.
void VexloOperationManagerWifi::routeSmallFileText(Engine engine, const std::string& text) {
  // Text arrives in pieces that can break anywhere in a line, so each engine keeps its own
  // remainder; a shared one would mix the two engines' lines. "abc" followed by "def\nxy" gives
  // the line "abcdef" and leaves "xy".
  std::string& carry = m_.state_->smallFileLineCarry[engine == Engine::One ? 0 : 1];
  carry += text;
  std::size_t from = 0;
  for (std::size_t nl = carry.find('\n'); nl != std::string::npos; nl = carry.find('\n', from)) {
    std::string line = carry.substr(from, nl - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    from = nl + 1;
    if (line.size() >= kShortestLine) writeFileDetailsInfileWithOutPutString(line);
  }
  // Erased once after the loop, so `from` stays a valid offset while lines are cut. With
  // "L1\nL2\nL", `from` ends at 6 and "L" waits for the next text.
  carry.erase(0, from);
}

// On the queue: a finished small file goes into the open zip batch.
void VexloOperationManagerWifi::writeFileDetailsInfileWithOutPutString(const std::string& line) {
  State& s = *m_.state_;
  // Gives nothing for a line that does not report a finished file; such lines are skipped without
  // a trace.
  const auto r = VexloWifiZipBatches::finishedFileOf(line, s.isRestore);
  if (!r) return;
  const std::string& name = r->name;
  const std::string& folderID = r->folderID;
  const std::string& encName = r->encName;
  // Both are names the engine gave the file inside the temporary folder.
  if (!isSinglePathComponent(folderID) || !isSinglePathComponent(encName)) {
    m_.trace("Wi-Fi device backup: the record of " + name + " names no prepared file");
    return;
  }
  const std::string& size = r->size;
  // Used on the zip road alone, for the database update. "filesize" is the size formatted for
  // reading, "Remotefilesize" the engine's own text unchanged.
  Value details = Value::makeDictionary(
      {{"encFilename", Value(encName)},
       {"mpcName", Value(r->mpc)},
       {"folderID", Value(folderID)},
       {"filename", Value(name)},
       {"filesize", Value(MVUtility::formatedFileSizeAsString(
                        clampedInteger<std::uint64_t>(std::strtod(size.c_str(), nullptr))))},
       {"Remotefilesize", Value(size)},
       {"VersionNumber", Value(r->version)}});
  const std::string path = s.tempDestinationPath + "/" + folderID + "/" + encName;
  if (m_.webdav_) {
    // The outcome comes later through the callback, so the line is copied along: it is parsed
    // again then, either as progress or as a failed file.
    m_.webdav_->transferFileToWifiDiskWithName(path, [this, line](bool uploaded, const std::string&) {
      m_.post([this, line, uploaded] {
        // An upload that finishes after a cancel counts neither way. The failure method has no
        // such test of its own, so this one keeps a cancelled run from reporting errors.
        if (m_.state_->cancelled) return;
        if (uploaded) updateWifvOrodovProgress(line);
        else modifyFailCountDueToTransferFailureForOutPutString(line);
      });
    });
    return;
  }
  if (!m_.wifiBatches_) return;
  m_.controller_.updateDBEntriesWithWifvOrodovDetails(details, m_);
  // The line travels with the file, and false leaves the batch open for more;
  // endRunAfterDeviceWork passes true to send off what remains.
  m_.wifiBatches_->archiveFileWithName(path, line, false);
}

// On the queue: the progress of files that reached the device, by the
// engines' progress rules for lines from the device.
void VexloOperationManagerWifi::updateWifvOrodovProgress(const std::string& text) {
  State& s = *m_.state_;
  if (text.empty() || s.cancelled) return;
  m_.prepareOutputReading();
  // The retry flags go along because output that proves the engine works clears them.
  s.progress->updateProgress(text, 1, m_.progressFigures(), s.retry, TwoEngineProgress::LineSource::Device);
}

// On the queue: one file the device did not take.
void VexloOperationManagerWifi::modifyFailCountDueToTransferFailureForOutPutString(const std::string& line) {
  State& s = *m_.state_;
  if (line.size() < kShortestLine) return;
  FileTransferData r;
  // Restore lines are parsed with a different layout from backup lines. A line that does not parse
  // is neither reported nor counted.
  if (MVSYNCParser::ParseLineStr(line, r, s.isRestore ? MVSYNCParser::sFileTransfer_old : MVSYNCParser::sFileTransfer) !=
      MVSYNCParser::kParsed)
    return;
  const std::string name = r.fname.valueOr("");
  // A missing name can also arrive as the printed text "(null)"; both forms are dropped before
  // anything is reported.
  if (name.empty() || name == "(null)") return;
  m_.controller_.operationDidReceiveErrors("[Error Info] error in transfer to device : " + name, name, m_);
  m_.prepareOutputReading();
  ++s.errors->state().failureCount;
}

// A road that was never set up counts as having nothing pending, so this is false when neither
// pointer is set.
bool VexloOperationManagerWifi::deviceWorkPending() const {
  return (m_.wifiBatches_ && m_.wifiBatches_->pending() > 0) || (m_.webdav_ && m_.webdav_->pending() > 0);
}

// On the queue.
void VexloOperationManagerWifi::endRunAfterDeviceWork() {
  State& s = *m_.state_;
  // Without a device road there is nothing to wait for, and the run ends at once.
  if (!m_.wifiBatches_ && !m_.webdav_) {
    m_.end_->endRun();
    return;
  }
  // The last batch goes, however full.
  if (!s.cancelled && m_.wifiBatches_) m_.wifiBatches_->archiveFileWithName(std::nullopt, std::string(), true);
  // Repeated calls still flush the batch above, but they must not start a second chain of timed
  // checks, which could end the run twice.
  if (s.deviceEndCheck) return;
  s.deviceEndCheck = true;
  m_.trace("Start of checkForOperationFinish");
  // The check carries the generation it was started under; once a new run or a cancelled delay
  // changes the number, the pending check does nothing.
  const std::uint64_t generation = s.delayedGeneration;
  m_.postAfter(kEndCheckInterval, [this, generation] { checkForOperationFinish(generation); });
}

// On the queue: every 3 s until the engines have ended and the device's work is done.
void VexloOperationManagerWifi::checkForOperationFinish(std::uint64_t generation) {
  State& s = *m_.state_;
  if (generation != s.delayedGeneration || !s.deviceEndCheck) return;
  // An engine still in flight may have unread text that brings new files, so an idle device alone
  // is not enough. There is no limit on the number of rounds.
  if (deviceWorkPending() || m_.end_->runInFlight(Engine::One) || m_.end_->runInFlight(Engine::Two)) {
    m_.postAfter(kEndCheckInterval, [this, generation] { checkForOperationFinish(generation); });
    return;
  }
  // Cleared before the run ends, so that a later run can start its own check.
  s.deviceEndCheck = false;
  if (!s.tempDestinationPath.empty()) {
    // Takes the parent, so ".../TempWifvOrodovLocation/Disk" removes ".../TempWifvOrodovLocation".
    // It comes after the wait because pending transfers still read from there; a failure is traced
    // and the run ends all the same.
    if (Status st = removeTreeWithoutLinks(fs::path(s.tempDestinationPath).parent_path().string()); !st)
      m_.trace("Wi-Fi device backup: the temporary folder stays: " + st.message());
  }
  m_.end_->endRun();
}

// On the queue: a cancel reaches the device's road.
void VexloOperationManagerWifi::stopDeviceWork() {
  // The road's object is stopped but kept, so deviceWorkPending can still see work that has not
  // wound down.
  if (m_.webdav_) m_.webdav_->stopTransferOperation();
  if (!m_.wifiBatches_) return;
  m_.wifiBatches_->cancel();
  m_.wifiBatches_->stopUnarchivingForWifvOrodov();
}

}  // namespace tarsel
