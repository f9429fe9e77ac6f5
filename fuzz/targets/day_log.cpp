// The per-day record files of the operation logs ("LOGXML/<date>.xml"): they
// lie in a home folder, so the reader must take any bytes. Besides, a record
// written by the logs' own writer from values taken from the input must read
// back with the same values (values with no NUL or CR, which XML text cannot
// carry as written; the log file path is left out, the reader completes it).
#include <string_view>

#include "foundation/logs/DayRecordFile.h"
#include "daemon/schedule_logs/logs/LogParseOperation.h"
#include "fuzz/FuzzTarget.h"

TARSEL_FUZZ_TARGET(day_log) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tarsel::daemon::LogParseOperation read(bytes, "/home/a");
  if (read.parsedData()) {
    for (const auto& node : *read.parsedData()) (void)node.value("optype");
  }

  // Values for the writer: the input cut at each TAB.
  std::vector<std::string> values;
  for (std::size_t at = 0;;) {
    const std::size_t tab = bytes.find('\t', at);
    values.emplace_back(bytes.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  values.resize(15);
  for (auto& v : values)
    if (v.find('\0') != std::string::npos || v.find('\r') != std::string::npos) return 0;

  tarsel::DayRecord record;
  std::string* fields[] = {&record.uname,   &record.status,     &record.duration, &record.content, &record.lpath,
                           &record.datetime, &record.files,     &record.filesinsync, &record.optype, &record.logname,
                           &record.size,     &record.alert,     &record.backedupfiles};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = values[i];
  if (!values[13].empty()) record.mpc = values[13];
  std::string file(tarsel::DayRecordFile::kDeclaration);
  file += "<records>\n" + tarsel::DayRecordFile::recordText(record) + "</records>\n";
  tarsel::daemon::LogParseOperation back(file, "/home/a");
  TARSEL_FUZZ_CHECK(back.parsedData() && back.parsedData()->size() == 1);
  const auto& node = back.parsedData()->front();
  TARSEL_FUZZ_CHECK(node.uname == record.uname && node.status == record.status && node.duration == record.duration);
  TARSEL_FUZZ_CHECK(node.content == record.content && node.lpath == record.lpath);
  TARSEL_FUZZ_CHECK(node.datetime == record.datetime && node.files == record.files);
  TARSEL_FUZZ_CHECK(node.filesinsync == record.filesinsync && node.optype == record.optype);
  TARSEL_FUZZ_CHECK(node.logname == record.logname && node.size == record.size && node.alert == record.alert);
  TARSEL_FUZZ_CHECK(node.backedupfiles == record.backedupfiles && node.mpc == record.mpc.value_or(""));
  return 0;
}
