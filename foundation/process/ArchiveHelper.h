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
//  - Writer: an archive built a file at a time, each under an entry name of
//    the caller's (relative: a leading "/" is dropped; ".." and links refused).
//  - uncompressFile with an Unpack: the same extraction, checking a stop flag
//    before each entry (a stop fails the unpack; what was written stays) and
//    calling back after each file written and given its entry's date.
//
// Thread safety: class operations without state; any thread. A Writer is
// used by one thread at a time; an Unpack's stop flag may be set from any.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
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

  struct Unpack {
    const std::atomic<bool>* stop = nullptr;  // none: never stopped
    // After each file written (its full path); none: nothing is told.
    std::function<void(const std::string& writtenPath)> fileWritten;
  };
  static bool uncompressFile(const std::string& zipPath, const std::string& destination, const Unpack& unpack);

  class Writer {
   public:
    // Creates (replaces) the archive at `zipPath`; isOpen() says whether it could.
    explicit Writer(const std::string& zipPath);
    ~Writer();  // closes an archive still open
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    bool isOpen() const { return zip_ != nullptr; }
    // Adds the regular file at `path` as `entryName`. The file is reached
    // without following a link a user made on the way; with an owner it
    // must belong to that user.
    bool addFile(const std::string& path, const std::string& entryName,
                 std::optional<uid_t> owner = std::nullopt);
    // Writes the archive's directory; false when that or an earlier add failed.
    bool close();

   private:
    void* zip_ = nullptr;
    bool failed_ = false;
  };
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
