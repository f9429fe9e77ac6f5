#include "daemon/operations/progress/TarselCoreOperationOutputParserController.h"

#include <cstdint>
#include <cstring>

#include "daemon/operations/engine/EngineRecordRules.h"
#include "daemon/operations/engine/EngineText.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "foundation/engine/FileTransferData.h"
#include "foundation/engine/LinkFileTransferData.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

using engine_text::hasPrefix;
using Text = std::optional<std::string>;

using engine_records::kSyncMode;
constexpr double kSyncPauseSeconds = 0.01;
constexpr double kTransferPauseSeconds = 3.0;
constexpr double kLinkPauseSeconds = 1.0;

// Copies n bytes, for the short texts of a record (a word, a number, a
// rate): up to sixteen bytes with two overlapping loads and stores in line,
// longer ones through memcpy.
inline void copyBytes(char* to, const char* from, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// Sets a progress field, reusing its storage. A value of the length the field
// already has (a fixed word, a checksum, a number of as many digits: most of
// them, line after line) is written over the old text in place.
[[gnu::always_inline]] inline void put(Text& to, std::string_view value) {
  if (!to) {
    to.emplace(value);
  } else if (to->size() == value.size()) {
    copyBytes(to->data(), value.data(), value.size());
  } else {
    to->assign(value);
  }
}

// Copies a record field into a progress field: absent when the line did not
// give it.
inline void putField(Text& to, std::optional<std::string_view> from) {
  if (from) {
    put(to, *from);
  } else {
    to.reset();
  }
}

double number(std::optional<std::string_view> field) { return field ? engine_text::numberValue(*field) : 0.0; }

// "[type] parsing failed FOR = line".
std::string parsingFailedLine(std::string_view typeName, std::string_view line) {
  std::string out;
  out.reserve(typeName.size() + line.size() + 24);
  out.append("[").append(typeName).append("] parsing failed FOR = ").append(line);
  return out;
}

// The text of a record that copies its values, or null when absent.
const std::string* ownText(const RecordField& f) { return f.isSet() ? &f.value() : nullptr; }

// The text of a record field, or none when the line did not give it. The
// transfer record refers to its line: read while the line lives.
std::optional<std::string_view> text(const RecordField& f) {
  return f.isSet() ? std::optional<std::string_view>(f.view()) : std::nullopt;
}

}  // namespace

// The record objects of the engine record parser, one of each kind per
// parser, cleared and refilled for every line.
struct TarselCoreOperationOutputParserController::Records {
  FileTransferData transfer;
  LinkFileTransferData link;
  std::string path;  // reused buffer for "/" + fname
  // The size that progressModel_.fileSizeString was last formatted from;
  // not valid once the progress record is replaced.
  double sizeTextBytes = 0;
  bool sizeTextValid = false;
};

TarselCoreOperationOutputParserController::TarselCoreOperationOutputParserController(Clock& clock)
    : clock_(&clock), records_(std::make_unique<Records>()) {
  // Each transfer record is read within the handling of its own line.
  records_->transfer.setRefersToLine(true);
}

TarselCoreOperationOutputParserController::~TarselCoreOperationOutputParserController() = default;

void TarselCoreOperationOutputParserController::resetParserController() {
  progressModel_ = TarselCoreOperationProgressModel();
  records_->sizeTextValid = false;
  lines_.clear();
}

void TarselCoreOperationOutputParserController::setProgressModel(TarselCoreOperationProgressModel model) {
  progressModel_ = std::move(model);
  records_->sizeTextValid = false;
}

std::string_view TarselCoreOperationOutputParserController::typeName() const {
  return engineOperationTypeName(opDelegate_ ? opDelegate_->engineOperationType() : -1);
}

void TarselCoreOperationOutputParserController::sleepSeconds(double seconds) {
  Clock& clock = *clock_;
  clock.sleepFor(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)));
}

std::optional<std::string> TarselCoreOperationOutputParserController::getFileNamePath(
    const std::optional<std::string>& name) const {
  if (!name) return std::nullopt;
  if (opDelegate_ && opDelegate_->engineOperationType() == 0) return "/" + *name;
  return name;
}

std::string TarselCoreOperationOutputParserController::fileTransferMode(const std::optional<std::string>& trfType) {
  return std::string(transferModeFor(trfType ? std::optional<std::string_view>(*trfType) : std::nullopt));
}

std::string_view TarselCoreOperationOutputParserController::transferModeFor(
    std::optional<std::string_view> trfType) {
  const int type = opDelegate_ ? opDelegate_->engineOperationType() : 0;
  return engine_records::transferModeText(pacedTransferKind(trfType), type == 2 || type == 3);
}

engine_records::TransferKind TarselCoreOperationOutputParserController::pacedTransferKind(
    std::optional<std::string_view> trfType) {
  const engine_records::TransferKind kind = engine_records::transferKindOf(trfType);
  if (kind == engine_records::TransferKind::InSync && pacingEnabled_) sleepSeconds(kSyncPauseSeconds);
  return kind;
}

void TarselCoreOperationOutputParserController::parseOutputForEngine(std::string_view text) {
  parseLines(text, /*link=*/false);
}

void TarselCoreOperationOutputParserController::parseLinkOutputForEngine(std::string_view text) {
  parseLines(text, /*link=*/true);
}

void TarselCoreOperationOutputParserController::parseLines(std::string_view text, bool link) {
  progressModel_.gotParseOutPut = true;
  if (shouldStopParsing()) return;
  std::int64_t counter = 0;
  std::int64_t linkDivisor = 4;
  lines_.appendEachLine(text, [&](std::string_view line) {
    if (shouldStopParsing()) return false;
    bool counted = link ? handleLinkLine(line) : handleTransferLine(line);
    if (!counted) return true;
    ++counter;
    if (link) {
      paceLink(counter, linkDivisor);
    } else {
      paceTransfer(counter);
    }
    return true;
  });
}

bool TarselCoreOperationOutputParserController::handleTransferLine(std::string_view line) {
  if (line.size() < kMinimumRecordLength) return true;
  FileTransferData& r = records_->transfer;
  if (MVSYNCParser::ParseLineStr(line, r, 0) != 0) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        parsingFailedLine(typeName(), line), true);
    if (hasPrefix(line, "skipping non-regular file") && opDelegate_) opDelegate_->addSkippingNonRegularFile(line);
    return true;
  }
  const std::optional<std::string_view> fname = engine_records::fileNameOf(r);
  if (!fname) return false;

  // The operation's type and account stay what they are for the whole run:
  // asked once per line, not at every field that depends on them.
  const int type = opDelegate_ ? opDelegate_->engineOperationType() : 0;
  const bool rooted = opDelegate_ && type == 0;
  TarselCoreOperationProgressModel& m = progressModel_;
  // The path is the name itself (read in the line) or "/" + name. A rooted
  // path is written once, straight into the progress record's file name,
  // unless it must first be looked up in the lists: a line dropped there
  // leaves the progress record as the last line left it.
  std::string_view path = *fname;
  if (shouldSkipAlreadyProcessedPath_ && opDelegate_) {
    if (rooted) {
      engine_records::pathOf(records_->path, *fname, true);
      path = records_->path;
    }
    if (opDelegate_->containsFileInBackupList(path) || opDelegate_->containsFileInSyncList(path)) return false;
  }
  if (rooted && path.data() == fname->data()) {
    engine_records::pathOf(m.filename ? *m.filename : m.filename.emplace(), *fname, true);
    path = *m.filename;
  } else {
    put(m.filename, path);
  }

  // Each field is written once, with its final value for this line.
  const bool restore = type == 2 || type == 3;
  const engine_records::TransferKind kind = pacedTransferKind(text(r.trf_type));
  const std::string_view mode = engine_records::transferModeText(kind, restore);
  const bool inSync = kind == engine_records::TransferKind::InSync;
  const std::optional<std::string_view> per = text(r.per);
  const bool finished = number(per) == 100.0;
  std::optional<bool> syncFile;
  if (finished) {
    syncFile = inSync;
  } else if (inSync) {
    syncFile = true;
  }

  m.totalQuotaSize = 0.0;
  put(m.transferedFilePath, path);
  put(m.fileTransferedStatus, syncFile ? std::string_view("Done") : std::string_view("Inprogress"));
  put(m.tansferMode, mode);
  m.filesize = number(text(r.size));
  putField(m.transferSpeed, text(r.rate_trf));
  if (finished) {
    updateLocalBackupDict(r, type);
    if (kind == engine_records::TransferKind::Full && !restore) {  // "[Full Backup]"
      double quota = number(text(r.offset));
      m.totalQuotaSize = quota < 0.0 ? 0.0 : quota;
    }
  }
  putFileSizeString(*m.filesize);
  if (const std::optional<std::string_view> v = text(r.file_ver)) {
    put(m.fileVersionNumber, *v);
  } else {
    put(m.fileVersionNumber, type == 1 ? "1" : "-1");
  }
  putField(m.percentageStr, per);
  m.totalBytesTransferred = number(text(r.tottrf_sz));

  if (opDelegate_ && opDelegate_->accountType() == 1) {
    putField(m.checkSum, text(r.chk));
    putField(m.complete_seekid, text(r.complete_seekid));
    putField(m.version, text(r.version));
    put(m.soft_link, "0");
    putField(m.checksum_changed, text(r.checksum_changed));
    putField(m.initial_checksum, text(r.initial_checksum));
  }

  if (opDelegate_) opDelegate_->parserDidReceiveProgressForFileData(TarselFileProgressResult{m, syncFile});
  return true;
}

bool TarselCoreOperationOutputParserController::handleLinkLine(std::string_view line) {
  if (line.size() < kMinimumRecordLength) return true;
  LinkFileTransferData& r = records_->link;
  if (MVSYNCParser::ParseLineStr(line, r, 0) != 0) {
    if (hasPrefix(line, "skipping non-regular file")) {
      MVBackupProgressLogger::progressLogger().logInteractiveTrace(
          parsingFailedLine(typeName(), line), true);
      if (opDelegate_) opDelegate_->addSkippingNonRegularFile(line);
    }
    return true;
  }
  const std::string* fname = ownText(r.fname);
  if (fname == nullptr || *fname == "(null)") return false;

  const std::string* status = ownText(r.status);
  const bool inSync = status && *status == "FILE IN SYNC";
  const bool linked = status && *status == "SUCCESS";
  if (!inSync && !linked) {
    TarselOperationErrorDataModel failed;
    failed.setFailureType(TarselOperationErrorDataModel::kFailureFile);
    failed.setErrorFileName("[" + *fname + "]");
    failed.setErrorDescription("Error Info: [" + (status ? *status : std::string("(null)")) + "] [" + *fname + "]");
    if (opDelegate_) opDelegate_->errorParserDidReceiveErrorForFileData(failed);
    return false;
  }
  if (shouldSkipAlreadyProcessedPath_ && opDelegate_ &&
      (opDelegate_->containsFileInBackupList(*fname) || opDelegate_->containsFileInSyncList(*fname))) {
    return false;
  }

  TarselCoreOperationProgressModel& m = progressModel_;
  m.totalQuotaSize = 0.0;
  put(m.transferedFilePath, *fname);
  put(m.filename, *fname);
  put(m.fileTransferedStatus, "Inprogress");
  put(m.tansferMode, linked ? "[Full Backup]" : kSyncMode);
  const double size = number(text(r.fileSize));
  m.filesize = size;
  m.totalBytesTransferred = size;
  putFileSizeString(size);
  put(m.transferSpeed, "1");
  put(m.percentageStr, "100");
  put(m.fileTransferedStatus, "Done");
  updateLocalBackupDictWithData(r);
  if (linked) m.totalQuotaSize = 1.0;
  if (opDelegate_ && opDelegate_->accountType() == 1) {
    putField(m.checkSum, text(r.checksum));
    putField(m.complete_seekid, text(r.fullPathSeekID));
    put(m.soft_link, "1");
    put(m.version, "NA");
  }
  if (opDelegate_) opDelegate_->parserDidReceiveProgressForFileData(TarselFileProgressResult{m, inSync});
  return true;
}

void TarselCoreOperationOutputParserController::putFileSizeString(double bytes) {
  TarselCoreOperationProgressModel& m = progressModel_;
  // A file reports its size on each of its progress lines: its text is
  // formatted once, on the first.
  if (m.fileSizeString && records_->sizeTextValid && records_->sizeTextBytes == bytes) return;
  if (!m.fileSizeString) m.fileSizeString.emplace();
  engine_text::formatFileSizeInto(*m.fileSizeString, bytes);
  records_->sizeTextBytes = bytes;
  records_->sizeTextValid = true;
}

void TarselCoreOperationOutputParserController::updateLocalBackupDictWithData(const FileTransferData& r) {
  if (opDelegate_) updateLocalBackupDict(r, opDelegate_->engineOperationType());
}

void TarselCoreOperationOutputParserController::updateLocalBackupDict(const FileTransferData& r, int type) {
  if (!opDelegate_ || type != 1) return;
  TarselCoreOperationProgressModel& m = progressModel_;
  if (const auto v = text(r.enc_name)) put(m.encFilename, *v);
  if (const auto v = text(r.mpc)) put(m.mpcName, *v);
  if (const auto v = text(r.folder_id)) put(m.folderID, *v);
  if (const auto v = text(r.chk)) put(m.checkSum, *v);
}

void TarselCoreOperationOutputParserController::paceTransfer(std::int64_t counter) {
  if (!pacingEnabled_ || !opDelegate_ || !opDelegate_->shouldSlowDownProgress()) return;
  auto creation = opDelegate_->engineFileCreationProgress();
  if (!creation || creation->engineFileCreationState == TarselEngineFileCreationProgress::kCreationComplete) return;
  // Lists still wait for an engine: no reason to hold this one back.
  if (creation->totalEnginefileIndex > creation->currentEnginefileIndex ||
      creation->totalEngineLinkFileCreationIndex > creation->currentLinkEngineIndex) {
    return;
  }
  if (counter % 4 == 0) sleepSeconds(kTransferPauseSeconds);
  if (counter % 25 == 0) sleepSeconds(kTransferPauseSeconds);
}

void TarselCoreOperationOutputParserController::paceLink(std::int64_t counter, std::int64_t& divisor) {
  if (!pacingEnabled_ || !opDelegate_ || !opDelegate_->shouldSlowDownProgress()) return;
  auto creation = opDelegate_->engineFileCreationProgress();
  if (!creation || creation->engineFileCreationState == TarselEngineFileCreationProgress::kCreationComplete) return;
  if (creation->totalEngineLinkFileCreationIndex > opDelegate_->engineNumber() ||
      creation->totalEnginefileIndex > creation->currentEnginefileIndex) {
    return;
  }
  if (counter % divisor == 0) {
    sleepSeconds(kLinkPauseSeconds);
    divisor = divisor == 4 ? 25 : 4;
  }
}

}  // namespace tarsel
