#pragma once
// ArchiveHelper: zips a file or folder, unzips an archive into a folder and
// deletes an item, each after access checks, with a success or failure line in
// the log file of key "ArchiveHelperLogFilePath". The work is done in process
// (zip archives through minizip, deletion through the file system): no tool
// and no shell sees the paths.
//
//  - compressFile: a file becomes one entry; a folder's contents (not the
//    folder itself) become entries relative to it, folders included. Links are
//    stored as nothing (never followed). The archive is written beside its
//    final name and renamed into place.
//  - uncompressFile: every entry lands inside the destination: an entry whose
//    name is absolute or holds a ".." component stops the extraction, and no
//    link in the destination is followed.
//
// Thread safety: class operations without state; any thread.

#include <string>

namespace tarsel {

class ArchiveHelper {
 public:
  // Zips `source` into `zipPath`. The source must exist and be readable, the
  // archive's folder must exist and be writable.
  static bool compressFile(const std::string& source, const std::string& zipPath);
  // Unzips `zipPath` into the folder `destination`. The archive must exist and
  // be readable, the destination must exist and be writable.
  static bool uncompressFile(const std::string& zipPath, const std::string& destination);
  // Removes the item (a folder with its contents; a link, not its target). The
  // item must exist and be readable.
  static bool deleteFile(const std::string& path);

  // Access checks: a file that exists and is readable; a folder that exists
  // and is writable.
  static bool checkFileAcessStatus(const std::string& path, bool isDirectory);
  static void isFileExists(bool* exists, bool* readable, const std::string& path);
  static void isDirExists(bool* exists, bool* writable, const std::string& path);
};

}  // namespace tarsel
