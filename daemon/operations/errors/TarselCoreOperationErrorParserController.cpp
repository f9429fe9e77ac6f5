#include "daemon/operations/errors/TarselCoreOperationErrorParserController.h"

#include "daemon/operations/engine/EngineErrorLines.h"
#include "daemon/operations/engine/EngineText.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {
using engine_text::contains;
using engine_text::containsCaseInsensitive;
}  // namespace

TarselCoreOperationErrorParserController::TarselCoreOperationErrorParserController(const Clock& clock)
    : clock_(&clock) {}

void TarselCoreOperationErrorParserController::resetParserController() {
  errorModel_ = TarselOperationErrorDataModel();
  lines_.clear();
  previousLastLine_.clear();
}

std::string TarselCoreOperationErrorParserController::now() const {
  return engine_text::sessionLogTime(*clock_);
}

std::string_view TarselCoreOperationErrorParserController::typeName() const {
  return engineOperationTypeName(opDelegate_ ? opDelegate_->engineOperationType() : -1);
}

void TarselCoreOperationErrorParserController::trace(const std::string& line) const {
  MVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true);
}

void TarselCoreOperationErrorParserController::report(const TarselOperationErrorDataModel& model) {
  if (opDelegate_) opDelegate_->errorParserDidReceiveErrorForFileData(model);
}

void TarselCoreOperationErrorParserController::parseErrorString(std::string_view text, int terminationStatus) {
  if (shouldStopParsing()) return;
  std::string_view whole = lines_.append(text);
  if (!whole.empty()) classify(whole, terminationStatus, /*link=*/false);
}

void TarselCoreOperationErrorParserController::parseLinkErrorString(std::string_view text, int terminationStatus) {
  if (shouldStopParsing()) return;
  std::string_view whole = lines_.append(text);
  if (!whole.empty()) classify(whole, terminationStatus, /*link=*/true);
}

void TarselCoreOperationErrorParserController::finishErrorString(int terminationStatus) {
  std::string rest = lines_.takeRemainder();
  if (shouldStopParsing() || rest.empty()) return;
  classify(rest, terminationStatus, /*link=*/false);
}

void TarselCoreOperationErrorParserController::finishLinkErrorString(int terminationStatus) {
  std::string rest = lines_.takeRemainder();
  if (shouldStopParsing() || rest.empty()) return;
  classify(rest, terminationStatus, /*link=*/true);
}

void TarselCoreOperationErrorParserController::classify(std::string_view piece, int terminationStatus, bool link) {
  std::string_view trimmed = engine_text::trimSet(piece, "\n\r");
  if (trimmed.empty() || shouldStopParsing()) return;
  const std::string previous = std::move(previousLastLine_);
  const std::size_t lastNl = trimmed.rfind('\n');
  previousLastLine_.assign(engine_text::trimSet(trimmed.substr(lastNl == std::string_view::npos ? 0 : lastNl + 1), "\r"));

  // 1. Critical errors end the operation; nothing else is reported.
  errorModel_.setErrorDescription({});
  errorModel_.setErrorCode(0);
  if (engine_lines::applyCriticalTable(errorModel_, previous, trimmed)) {
    errorModel_.setFailureType(TarselOperationErrorDataModel::kFailureCritical);
    report(errorModel_);
    trace("[" + std::string(typeName()) +
          (link ? "] Found link failed critical error , exit" : "] Found critical error , exit"));
    return;
  }

  // 2. What stands after the engine's closing summary is not looked at.
  std::string_view t = engine_lines::cutAtTransferSummary(trimmed);

  if (!t.empty() && containsCaseInsensitive(t, "operation not permitted") && opDelegate_) {
    opDelegate_->setFilePermissionError(opDelegate_->filePermissionError() + 1);
  }

  // 3. Network errors restart the engine.
  if (engine_lines::holdsNetworkError(t)) {
    errorModel_.errorDescriptionForNetworkErros(t);
    errorModel_.setFailureType(TarselOperationErrorDataModel::kFailureRetry);
    report(errorModel_);
    trace("[" + std::string(typeName()) +
          (link ? "] Found network error while linking , retry" : "] Found network error , retry"));
    return;
  }

  // 4. Per-file lines.
  if (parseKnownErrorString(t, /*isFromBackupEngine=*/!link)) return;
  if (shouldStopParsing()) return;

  // A link engine's per-file records are its answers, also when they are read
  // only after the engine ended (a partial exit status): never a retry of the list.
  if (link && contains(t, "<item ")) {
    examineLinkLines(piece);
    return;
  }

  // 5. The retry case: a failed run, or engine or connection trouble.
  if ((terminationStatus != 0 || engine_lines::holdsRetryError(t, false)) && !engine_lines::holdsFailureSkipError(t)) {
    if (t.empty() || contains(t, "failed verification -- update") || contains(t, "some files could not be transferred")) {
      return;
    }
    trace("[" + std::string(typeName()) + (link ? "] Found  error in link: " : "] Found  error: ") + std::string(t) +
          " , retry");
    errorModel_.setFailureType(TarselOperationErrorDataModel::kFailureRetry);
    report(errorModel_);
    return;
  }

  // 6. Whatever is left.
  if (link) {
    examineLinkLines(piece);
    return;
  }
  errorModel_.setErrorDescription(std::string(t));
  errorModel_.setFailureType(TarselOperationErrorDataModel::kFailureFile);
  trace("[" + std::string(typeName()) + "] Failure Case error: " + std::string(t) + " ");
  report(errorModel_);
}

bool TarselCoreOperationErrorParserController::parseKnownErrorString(std::string_view t, bool isFromBackupEngine) {
  const bool dedup = isFromBackupEngine && opDelegate_ && opDelegate_->accountType() == 1;
  engine_lines::KnownErrorWalk walk;
  walk.stop = [this] { return shouldStopParsing(); };
  walk.rootedFolderToo = true;
  walk.record = [this, dedup](std::string_view line) {
    return dedup ? parseFailureSkipErrorsAndUpdateErrorLogsDedupFlow(line)
                 : parseFailureSkipErrorsAndUpdateErrorLogs(line);
  };
  return engine_lines::walkKnownErrorLines(t, walk);
}

bool TarselCoreOperationErrorParserController::updateRetainedLine(std::string_view line,
                                                                  TarselOperationErrorDataModel& model) const {
  if (!containsCaseInsensitive(line, "failed verification -- update")) return false;
  const int accountType = opDelegate_ ? opDelegate_->accountType() : 0;
  std::string_view marker = accountType == 0 ? "WARNING: " : "ERROR: ";
  auto pieces = engine_text::split(line, marker);
  std::string path = engine_text::removeAll(pieces.back(), " failed verification -- update retained.");
  const std::string root = opDelegate_ ? opDelegate_->serverRoot() : std::string();
  // Without a server root there is nothing to take off (removing "/" alone
  // would destroy the path).
  if (!root.empty()) path = engine_text::removeAll(path, "/" + root);
  path = engine_text::removeAll(path, "\n");
  auto parts = engine_text::getArrayOfChecksumWithFileName(path);
  if (parts.size() == 3) path = parts[0];
  model.setErrorFileName(path);
  model.setErrorDescription("Error Info: [" + now() + "] " + path + " Reason: update retained");
  model.setFailureType(TarselOperationErrorDataModel::kFailureFile);
  model.setErrorCode(TarselOperationErrorDataModel::kCodeUpdateRetained);
  return true;
}

bool TarselCoreOperationErrorParserController::parseFailureSkipErrorsAndUpdateErrorLogs(std::string_view line) {
  TarselOperationErrorDataModel model;
  bool answer = true;
  if (engine_lines::hasPerFileMarker(line, /*withWriteFailed=*/true, /*withInvalidEntry=*/false)) {
    auto list = errorDictionary(line);
    // A missing path of the backup set is skipped, not failed.
    if (engine_lines::setPerFileError(model, line, list.empty() ? std::string() : list.back(),
                                      updateErrorFileData(list)))
      model.setFailureType(TarselOperationErrorDataModel::kFailureSkip);
  } else if (!updateRetainedLine(line, model)) {
    model.errorDescriptionForKnownErrors(line);
    answer = false;
  }
  report(model);
  return answer;
}

bool TarselCoreOperationErrorParserController::parseFailureSkipErrorsAndUpdateErrorLogsDedupFlow(
    std::string_view line) {
  TarselOperationErrorDataModel model;
  bool answer = true;
  if (engine_lines::hasPerFileMarker(line, /*withWriteFailed=*/true, /*withInvalidEntry=*/true)) {
    auto list = errorDictionaryDedupFlow(line);
    std::string description = updateErrorFileData(list);
    if (list.size() == 4) {
      model.setErrorFileName(list[1]);
      model.setErrorCompleteSeekID(list[2]);
      model.setErrorChecksum(list[3]);
      if (list[2].size() == 2 || list[3].size() == 2) {
        trace("CHECKSUM-ERROR: Parsed error file path : " + std::string(line));
      }
    } else {
      if (!list.empty()) model.setErrorFileName(list.back());
      trace("PARSER-ERROR: parsed failed for filePath: " + std::string(line) + " ---- Inside parseFailureSkipErrors");
    }
    model.setErrorDescription(description.empty() ? std::string(line) : description);
    model.setFailureType(TarselOperationErrorDataModel::kFailureFile);
    classifyMissingFileDedup(line, model);
  } else if (!updateRetainedLine(line, model)) {
    model.errorDescriptionForKnownErrors(line);
    answer = false;
  }
  report(model);
  return answer;
}

void TarselCoreOperationErrorParserController::classifyMissingFileDedup(std::string_view line,
                                                                        TarselOperationErrorDataModel& model) const {
  const std::int64_t code = engine_lines::missingPathCode(line);
  if (code == 0) return;
  model.setErrorCode(code);
  if (!opDelegate_) return;
  if (!opDelegate_->notifySpecialFailureState()) model.setFailureType(TarselOperationErrorDataModel::kFailureSkip);

  // A missing file inside a selected folder is skipped; a missing selected
  // item itself stays a failure.
  const int type = opDelegate_->engineOperationType();
  const int detailed = opDelegate_->engineOperationDetailedType();
  std::string_view key;
  if (type == OnlineBackup && detailed == OnlineBackupOp) key = "BackupsetPath";
  else if (type == LocalBackup) key = "LocalBackupsetPath";
  else if (type == OnlineBackup && detailed == OnlineBackupNetworkDriveOp) key = "NetworkBackupsetPath";
  if (key.empty()) return;
  const std::string& path = model.errorFileName();
  if (path.empty()) return;
  for (const std::string& entry : opDelegate_->backupSetForKey(key)) {
    if (entry != path && contains(path, entry)) {
      model.setFailureType(TarselOperationErrorDataModel::kFailureSkip);
      return;
    }
  }
}

std::vector<std::string> TarselCoreOperationErrorParserController::errorDictionary(std::string_view line) const {
  engine_lines::LineFlags f = engine_lines::flagsOf(line);
  std::vector<std::string> list;
  if (!f.anyPerFileShape()) return list;

  auto pieces = engine_lines::splitErrorLine(line, f, /*everyComma=*/false);
  if (!f.fileNameTooLong && !f.directoryNotEmpty && !f.noSuchFile && !f.sameDirectoryName && pieces.size() >= 2) {
    auto pair = engine_lines::generalPair(pieces, f);
    if (pair) {
      auto parts = engine_text::getArrayOfChecksumWithFileName(pair->second);
      if (parts.size() == 3) pair->second = parts[0];
      list.push_back(std::move(pair->first));
      list.push_back(std::move(pair->second));
    }
  }

  auto name = [&]() {
    auto parts = engine_text::getArrayOfChecksumWithFileName(engine_text::getVexloOutFileName(line));
    if (parts.size() == 3) return parts[0];
    return engine_text::removeUnwantedChars(engine_text::getVexloOutFileName(line));
  };
  auto add = [&](std::string_view reason, std::string fileName, bool traceEmpty) {
    if (fileName.empty() && traceEmpty) trace("File parsing failure for: " + std::string(line) + " ");
    list.emplace_back(reason);
    list.push_back(std::move(fileName));
  };
  if (f.fileNameTooLong) {
    std::string n = name();
    if (n.empty()) {
      n = engine_text::getVexloOutSpecialFileName(line);
      trace("File parsing failure for: " + std::string(line) + "  so trying special parsing");
    }
    add("Reason: file name too long", n, false);
  }
  if (f.writeFailedTooLarge) add("Reason: Write failed. File too large", name(), true);
  if (f.directoryNotEmpty) add("Reason: A directory name with the same file name already exists", name(), true);
  if (f.sameDirectoryName) add("Reason: A file name with the same directory name already exists", name(), false);
  if (f.noSuchFile) add("Reason: File / Folder does not exist", name(), true);
  if (f.skippingNonRegular) add("Reason: skipping non-regular file", name(), false);
  return list;
}

std::vector<std::string> TarselCoreOperationErrorParserController::errorDictionaryDedupFlow(
    std::string_view line) const {
  std::vector<std::string> list;
  if (containsCaseInsensitive(line, "invalid entry found in --files-from file")) {
    auto entry = engine_lines::invalidEntryParts(line);
    list = {"Reason:Invalid entry found", entry.path, entry.fullPathSeekId, entry.checksum};
    return list;
  }
  engine_lines::LineFlags f = engine_lines::flagsOf(line);
  if (!f.anyPerFileShape()) return list;

  // Keeps all three "$$$" parts of a name: path, full-path seek id, checksum.
  auto addSplit = [&](std::string_view reason, const std::string& fileName) {
    auto parts = engine_text::getArrayOfChecksumWithFileName(fileName);
    list.emplace_back(reason);
    if (parts.size() == 3) {
      list.insert(list.end(), parts.begin(), parts.end());
    } else {
      list.push_back(fileName);
    }
  };

  auto pieces = engine_lines::splitErrorLine(line, f, /*everyComma=*/false);
  if (!f.fileNameTooLong && !f.directoryNotEmpty && !f.noSuchFile && !f.sameDirectoryName && pieces.size() >= 2) {
    auto pair = engine_lines::generalPair(pieces, f);
    if (pair) addSplit(pair->first, pair->second);
  }
  const std::string rawName = engine_text::getVexloOutFileName(line);
  if (f.fileNameTooLong) {
    std::string n = rawName.empty() ? engine_text::getVexloOutSpecialFileName(line) : rawName;
    if (rawName.empty()) trace("File parsing failure for: " + std::string(line) + "  so trying special parsing");
    addSplit("Reason: file name too long", n);
  }
  if (f.writeFailedTooLarge) {
    auto parts = engine_text::getArrayOfChecksumWithFileName(rawName);
    std::string n = parts.size() == 3 ? parts[0] : engine_text::removeUnwantedChars(rawName);
    if (n.empty()) trace("File parsing failure for: " + std::string(line) + " ");
    list.emplace_back("Reason: Write failed. File too large");
    list.push_back(std::move(n));
  }
  if (f.directoryNotEmpty) {
    if (rawName.empty()) trace("File parsing failure for: " + std::string(line) + " ");
    addSplit("Reason: A directory name with the same file name already exists", rawName);
  }
  if (f.sameDirectoryName) addSplit("Reason: A file name with the same directory name already exists", rawName);
  if (f.noSuchFile) {
    if (engine_text::removeUnwantedChars(rawName).empty()) {
      trace("File parsing failure for: " + std::string(line) + " ");
    } else {
      addSplit("Reason: File / Folder does not exist", rawName);
    }
  }
  if (f.skippingNonRegular) addSplit("Reason: skipping non-regular file", rawName);
  return list;
}

std::string TarselCoreOperationErrorParserController::updateErrorFileData(const std::vector<std::string>& list) const {
  if (list.size() != 2 && list.size() != 4) return {};
  return engine_lines::describeFileError(list[0], list[1], now());
}

void TarselCoreOperationErrorParserController::examineLinkLines(std::string_view text) {
  EngineLineAssembler::forEachLine(text, [&](std::string_view line) {
    if (shouldStopParsing()) return false;
    if (line.size() < 11) return true;
    if (containsCaseInsensitive(line, "invalid entry found in --files-from file")) {
      std::string name = engine_lines::invalidEntryParts(line).path;
      errorModel_.setErrorFileName(name);
      errorModel_.setErrorDescription("Error Info: [" + now() + "] " + name + " Reason:Invalid entry found");
      errorModel_.setFailureType(TarselOperationErrorDataModel::kFailureFile);
      trace("[" + std::string(typeName()) + "] Failure Case error: " + std::string(line) + " ");
      report(errorModel_);
      return true;
    }
    auto record = engine_lines::parseLinkRecord(line);
    if (!record) {
      std::string name = engine_lines::invalidEntryParts(line).path;
      errorModel_.setErrorFileName(name);
      errorModel_.setErrorDescription("Error Info: [" + now() + "] " + name + " Reason:Link failed");
      errorModel_.setFailureType(TarselOperationErrorDataModel::kFailureFile);
      trace("[" + std::string(typeName()) + "] Failed to link error parsing : " + std::string(line) + " ");
      report(errorModel_);
      return true;
    }
    if (record->status == "FILE IN SYNC" || record->status == "SUCCESS") return true;
    trace("Linking Failed for file : [" + record->path + "] with status : [" + record->status + "]");
    if (!record->complete) {
      // Without its checksum and seek ids the file cannot be backed up again
      // through the link list; report it as failed so it is not lost silently.
      trace("Link failure record without its checksum and seek ids : " + std::string(line));
      TarselOperationErrorDataModel failed;
      failed.setErrorFileName(record->path);
      failed.setErrorDescription("Error Info: [" + now() + "] " + record->path + " Reason:Link failed");
      failed.setFailureType(TarselOperationErrorDataModel::kFailureFile);
      report(failed);
      return true;
    }
    Value::Dictionary entry;
    entry["BACKUP_STATUS"] = Value("1");
    entry["CHECKSUM_FILELMD"] = Value(engine_text::localTimeFromEpochText(record->modificationTime));
    entry["CHECKSUM_FILESEEKID"] = Value(record->fileSeekId);
    entry["CHECKSUM_FOLDERSEEKID"] = Value(record->folderSeekId);
    entry["CHECKSUM_FULLPATHSEEKID"] = Value(record->fullPathSeekId);
    entry["CHECKSUM_VALUE"] = Value(record->checksum);
    entry["FILE_PATH"] = Value(record->path);
    entry["FILE_SIZE"] = Value(static_cast<std::int64_t>(engine_lines::sizeValue(record->size)));
    linkFilesFailedDetails(std::move(entry));
    return true;
  });
  completePendingLinkFilesFailedDetails();
}

void TarselCoreOperationErrorParserController::linkFilesFailedDetails(Value::Dictionary entry) {
  failedLinkFilesArray_.emplace_back(std::move(entry));
  if (failedLinkFilesArray_.size() >= kLinkFailedBatch) completePendingLinkFilesFailedDetails();
}

void TarselCoreOperationErrorParserController::completePendingLinkFilesFailedDetails() {
  if (failedLinkFilesArray_.empty()) return;
  Value batch(std::move(failedLinkFilesArray_));
  failedLinkFilesArray_ = Value::Array();
  trace("Sending Link Failed files for backup : [" + batch.toJson() + "]");
  if (opDelegate_) opDelegate_->willSendToCollectLinkFailedDetails(batch);
}

}  // namespace tarsel
