#pragma once
// TarselCoreOperationProgressModel: the state of one file as an engine reports
// it (name, size, percentage, speed, transfer mode, status) plus the
// de-duplication and local-backup details of the file.
//
// The output parser of each engine keeps one record and refills it for every
// line; a field that a line does not set keeps what an earlier line put there.
// A text field is either set (possibly to an empty text) or absent; absent
// fields are left out of the progress dictionary.
//
// Not thread-safe: the record belongs to the thread that fills it. Receivers
// on other threads keep a copy().

#include <optional>
#include <string>

namespace tarsel {

class TarselCoreOperationProgressModel {
 public:
  using Text = std::optional<std::string>;

  // The record as a receiver keeps it: every field except totalQuotaSize and
  // gotParseOutPut, which start at 0 and false in the copy.
  TarselCoreOperationProgressModel copy() const;

  // Fields, in declaration order. Text values: "Inprogress"/"Done" for
  // fileTransferedStatus; "[Full Backup]", "[Incremental Backup]",
  // "[Full Restore]", "[Incremental Restore]" or "[Sync File]" for tansferMode.
  Text encFilename;
  Text mpcName;
  Text folderID;
  Text checkSum;
  Text fileTransferedStatus;
  Text filename;
  std::optional<double> filesize;  // bytes
  Text tansferMode;
  Text fileVersionNumber;
  Text transferSpeed;              // as the engine reports it, e.g. "0.00kB/s"
  Text cumulativeTransferredSize;  // carried and copied; not filled by the parsers
  Text cumulativePercentage;       // carried and copied; not filled by the parsers
  Text transferedFilePath;
  Text fileSizeString;             // size for display
  Text percentageStr;              // the file is finished at 100
  double totalBytesTransferred = 0;  // the engine's transferred-bytes figure
  double totalQuotaSize = 0;         // storage a finished full backup adds to the used quota
  Text version;
  Text complete_seekid;
  Text soft_link;  // "1" for a link-engine record, "0" for a transfer record
  Text checksum_changed;
  Text initial_checksum;
  bool gotParseOutPut = false;  // a parser has filled the record from engine output

  bool operator==(const TarselCoreOperationProgressModel&) const = default;
};

}  // namespace tarsel
