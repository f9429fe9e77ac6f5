#pragma once
// EngineOutputFiles: the engine's output file ("--o=") and error file ("--e="),
// tailed while it runs. Each read yields the complete lines added since the
// previous one, decoded (UTF-8, else Mac OS Roman, line by line); a partial
// last line waits for the read that completes it.
//
// Not thread-safe; owned by the thread that drives one engine run.

#include <string>

#include "foundation/process/FileTail.h"
#include "foundation/process/LineDecoder.h"

namespace tarsel {

class EngineOutputFiles {
 public:
  struct Text {
    std::string output;  // complete lines of the output file, each ending "\n"
    std::string error;   // complete lines of the error file, each ending "\n"
  };

  void setPaths(std::string outputPath, std::string errorPath);
  // Passes over what both files hold now (files kept from an earlier run that
  // the engine appends to): the next read starts at their current ends.
  void skipExisting();
  const std::string& outputPath() const { return out_.path(); }
  const std::string& errorPath() const { return err_.path(); }

  // What the engine has completed since the previous read. A file that does
  // not exist yet reads as empty.
  Text read();
  // After the engine has ended: a read, then the last line of each file that
  // lacks its "\n" (a crash, or an engine that ends without one) with "\n" added.
  Text finish();
  // The same for readers that never take half a record: a read, then the
  // error file's last line that lacks its "\n", as it stands (no "\n" added:
  // an error parser holds it until its own end of run); an output line
  // without its "\n" is dropped.
  Text finishWholeRecords();
  // Closes both files and forgets partial lines; the next read starts at 0.
  void close();
  // Deletes both files (after a run).
  void removeFiles() const;

 private:
  FileTail out_, err_;
  LineDecoder outLines_, errLines_;
};

}  // namespace tarsel
