/*
 * Turns the growth of two files into decoded text: a tail fetches the new bytes of each, and its
 * line decoder holds back an unfinished line. Tail and decoder are reset together, so a partial
 * line never joins text from another position.
 */
#include "foundation/process/EngineOutputFiles.h"

#include <unistd.h>

namespace tarsel {

void EngineOutputFiles::setPaths(std::string outputPath, std::string errorPath) {
  close();
  out_.setPath(std::move(outputPath));
  err_.setPath(std::move(errorPath));
}

void EngineOutputFiles::skipExisting() {
  out_.skipExisting();
  err_.skipExisting();
  outLines_.reset();
  errLines_.reset();
}

EngineOutputFiles::Text EngineOutputFiles::read() {
  Text t;
  t.error = errLines_.feed(err_.readNew());
  t.output = outLines_.feed(out_.readNew());
  return t;
}

EngineOutputFiles::Text EngineOutputFiles::finish() {
  Text t = read();
  // If the last read ends in "a\nb", read() gives "a\n" and the remainder "b" follows as "b\n".
  if (errLines_.hasRemainder()) t.error += errLines_.takeRemainder() + "\n";
  if (outLines_.hasRemainder()) t.output += outLines_.takeRemainder() + "\n";
  return t;
}

EngineOutputFiles::Text EngineOutputFiles::finishWholeRecords() {
  Text t = read();
  if (errLines_.hasRemainder()) t.error += errLines_.takeRemainder();
  outLines_.reset();
  return t;
}

void EngineOutputFiles::close() {
  out_.close();
  err_.close();
  outLines_.reset();
  errLines_.reset();
}

void EngineOutputFiles::removeFiles() const {
  if (!out_.path().empty()) ::unlink(out_.path().c_str());
  if (!err_.path().empty()) ::unlink(err_.path().c_str());
}

}  // namespace tarsel
