#pragma once
// kovra's checksum mode (--create-chk): one record per listed file,
//   PATH:CHECKSUM$MTIME$SIZE$FILESEEK$FOLDERSEEK$FULLSEEK
// CHECKSUM is the file's MD5 in hex ("NA" with --no-checksum); MTIME its
// modification time in whole seconds since 1970; SIZE its size in bytes,
// written with leading zeros to ten digits; the seek ids are the 64-bit
// FNV-1a hashes (decimal) of the file name, of its folder and of the full
// path. The list holds absolute paths, one per line. A missing or unreadable
// file gives a line on the error stream instead of a record.

#include <string>

#include "tools/kovra/Transfer.h"

namespace kovra {

int createChecksums(Context& ctx);

// 64-bit FNV-1a of the bytes, in decimal.
std::string seekId(const std::string& bytes);

}  // namespace kovra
