/*
 * Turns the name/value fields of a day-file record into a node of plain texts and back again, and
 * derives a day-file key from the record's own log path. fromRecord fills the node on reading and
 * completes its log path last; flattenSelfToXML copies the same members into a DayRecord for the
 * shared writer. isSyncNode and getLogName work from the stored path and type alone.
 */
#include "monitor/core/logs/LogNode.h"

#include "foundation/logs/DayRecordFile.h"
#include "foundation/protocol/OperationKinds.h"

namespace tarsel::monitor {

bool LogNode::isSyncNode() const { return logfile.ends_with("_sync"); }

std::string LogNode::getLogName() const {
  const auto slash = logfile.find_last_of('/');
  const std::string name = slash == std::string::npos ? logfile : logfile.substr(slash + 1);
  // Skips the first character: "B01-31-2024-x" gives "01-31-2024". A shorter name gives what is
  // left, and a name of one character or none gives an empty key.
  std::string key = name.size() > 1 ? name.substr(1, 10) : std::string();
  if (optype == std::to_string(operationKindCode(OperationKind::ContinuousBackup))) key += "_cdp";
  if (optype == std::to_string(operationKindCode(OperationKind::Sync))) key += "_sync";
  return key;
}

std::string LogNode::flattenSelfToXML() const {
  DayRecord r;
  r.datetime = datetime;
  r.uname = uname;
  r.files = files;
  r.filesinsync = filesinsync;
  r.status = status;
  r.duration = duration;
  r.content = content;
  r.optype = optype;
  r.lpath = lpath;
  r.logfile = logfile;
  r.logname = logname;
  return DayRecordFile::recordText(r);
}

LogNode LogNode::fromRecord(const DayFileRecord& record, const std::string& homeFolder) {
  LogNode node;
  struct Member {
    const char* name;
    std::string LogNode::*member;
  };
  // Field names absent from this table are skipped, so a new member needs an entry here and a line
  // in flattenSelfToXML to survive a round trip.
  static constexpr Member kMembers[] = {
      {"datetime", &LogNode::datetime}, {"uname", &LogNode::uname},       {"files", &LogNode::files},
      {"filesinsync", &LogNode::filesinsync}, {"status", &LogNode::status}, {"duration", &LogNode::duration},
      {"optype", &LogNode::optype},     {"content", &LogNode::content},   {"lpath", &LogNode::lpath},
      {"logfile", &LogNode::logfile},   {"logname", &LogNode::logname},
  };
  // The last element of a name wins, as a streaming reader sets each in turn.
  for (const auto& [name, value] : record.fields)
    for (const Member& m : kMembers)
      if (name == m.name) node.*(m.member) = value;
  // Waits for the loop to end, because a repeated "logfile" field may still replace the value.
  node.logfile = completeLogFilePath(node.logfile, homeFolder);
  return node;
}

}  // namespace tarsel::monitor
