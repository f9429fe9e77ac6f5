#pragma once
// The progress record of a running interactive operation, as the remote
// dashboard reads it from a profile's progress channel: one line, one XML
// `item` element whose attributes come from the operation's progress
// dictionary. Every value is escaped as an XML attribute value (a file name
// may hold quotes or angle brackets); a key the dictionary lacks prints
// "(null)".

#include <optional>
#include <string>

namespace tarsel {

class Value;

// `progress`: the progress dictionary ("filename", "tansferMode",
// "Remotefilesize", "RemoteCumulativeSize", "RemoteTotalSize",
// "RemoteTransferSpeed", "RemotePercentage", "elapsedtime", "estimatedTime").
// `operation`: "Backup" or "Restore"; `progressType`: "1" backup, "3" restore.
// `bkpSetName`: the record of an operation of the pipeline ends with the
// dashboard's set attributes: the completed and remaining file counts
// ("dedupCompletedFiles", "dedupRemainingFiles", empty when missing) and the
// set's name.
std::string remoteProgressRecord(const Value& progress, const std::string& operation, const std::string& userName,
                                 const std::string& progressType,
                                 const std::optional<std::string>& bkpSetName = std::nullopt);

// The transfer type code of a mode text: "1" full, "2" incremental, "4" in
// sync; "(null)" for any other text.
std::string remoteTransferTypeCode(const std::string& mode);

}  // namespace tarsel
