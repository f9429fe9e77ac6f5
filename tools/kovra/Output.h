#pragma once
// Where kovra's records and messages go: the files named by --o= and --e=
// (appended to, created 0600), or standard output and standard error in the
// pipe modes. The faults that shape the output (slow, split, crash, hang, no
// final newline) are applied here.

#include <string>

#include "tools/kovra/Faults.h"

namespace kovra {

class Output {
 public:
  Output(const std::string& outPath, const std::string& errPath, const Faults& faults);
  ~Output();

  // One record line (without "\n").
  void record(const std::string& line);
  // One message line (without "\n").
  void error(const std::string& line);
  // Every message line also goes to the error log at `path` (appended to,
  // created 0600; a handed "/dev/fd/N" as it stands), as "--errlog-from="
  // asks of an engine whose messages have no "--e=" file.
  void alsoLogErrorsTo(const std::string& path);
  // Writes the record held back for the no-final-newline fault.
  void finish();
  long records() const { return count_; }

 private:
  void writeLine(int fd, const std::string& line, bool newline);

  int out_ = 1;
  int err_ = 2;
  int log_ = -1;
  const Faults& faults_;
  long count_ = 0;
  std::string held_;
  bool holding_ = false;
};

// XML attribute value: & < > " ' and control characters as references.
std::string xmlEscape(const std::string& value);

}  // namespace kovra
