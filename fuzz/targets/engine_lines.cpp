// One line of engine output read into each kind of record the daemon keeps
// (transfer, link, checksum search, file index, folder size, deletion), under
// every column list, and the link and checksum pieces taken apart the way the
// parsers and the logs use them: the "path:checksum$mtime$size$ids" link
// record, the invalid-entry line, the file-name and checksum helpers, the
// sizes and epoch times shown to users.
#include <string_view>

#include "daemon/operations/engine/EngineErrorLines.h"
#include "daemon/operations/engine/EngineText.h"
#include "foundation/engine/DedupFileIndexData.h"
#include "foundation/engine/DedupSearchData.h"
#include "foundation/engine/DeleteHandlerData.h"
#include "foundation/engine/FileTransferData.h"
#include "foundation/engine/FolderSizeData.h"
#include "foundation/engine/LinkFileTransferData.h"
#include "foundation/engine/MVSYNCParser.h"
#include "fuzz/FuzzTarget.h"

namespace {

void showField(const tarsel::RecordField& f) {
  if (!f.isSet()) return;
  namespace text = tarsel::engine_text;
  (void)text::formatedFileSizeAsString(text::hasNumber(f.value()) ? std::optional<double>(text::numberValue(f.value()))
                                                                  : std::nullopt);
  (void)tarsel::engine_lines::sizeValue(f.value());
}

}  // namespace

TARSEL_FUZZ_TARGET(engine_lines) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  namespace text = tarsel::engine_text;
  namespace lines = tarsel::engine_lines;

  tarsel::FileTransferData transfer;
  tarsel::LinkFileTransferData link;
  tarsel::DedupSearchData checksum;
  tarsel::DedupFileIndexData index;
  tarsel::FolderSizeData folder;
  tarsel::DeleteHandlerData deletion;
  for (int type = tarsel::MVSYNCParser::sFileTransfer; type <= tarsel::MVSYNCParser::sSearchOld; ++type) {
    tarsel::DataHandler* records[] = {&transfer, &link, &checksum, &index, &folder, &deletion};
    for (auto* record : records) (void)tarsel::MVSYNCParser::ParseLineStr(line, *record, type);
  }
  (void)transfer.description();
  (void)checksum.description();
  showField(transfer.size);
  showField(transfer.tot_sz);
  showField(link.fileSize);
  showField(folder.folderSize);
  showField(deletion.totalItemsDeleted);
  if (link.mdt.isSet()) (void)text::localTimeFromEpochText(link.mdt.value());
  if (transfer.mod_time.isSet()) (void)text::localTimeFromEpochText(transfer.mod_time.value());

  if (const auto record = lines::parseLinkRecord(line)) {
    (void)text::localTimeFromEpochText(record->modificationTime);
    (void)lines::sizeValue(record->size);
  }
  (void)lines::invalidEntryParts(line);
  (void)text::getVexloOutFileName(line);
  (void)text::getVexloOutSpecialFileName(line);
  (void)text::pathvalueForError(line);
  (void)text::getArrayOfChecksumWithFileName(line);
  (void)text::removeUnwantedChars(line);
  (void)text::localTimeFromEpochText(line);
  const auto flags = lines::flagsOf(line);
  for (bool everyComma : {false, true}) {
    const auto pieces = lines::splitErrorLine(line, flags, everyComma);
    if (const auto pair = lines::generalPair(pieces, flags))
      (void)lines::describeFileError(pair->first, pair->second, "03-05-2024 21:07:03");
  }
  return 0;
}
