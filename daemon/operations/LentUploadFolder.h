#pragma once
// LentUploadFolder: the files of one auxiliary upload, copied into a folder
// lent to the user whose rights the upload engine runs with.
//
// The daemon stages what it uploads for an account (session logs, attribute
// lists, thumbnails) in its own folders, which only root can enter. An engine
// that runs as the account's user cannot read them there, and opening those
// folders to the user would let him plant links where root writes. So each
// listed file is copied, by root, into a fresh folder made for this one run:
//
//   <parent>/upXXXXXX/        the user's, 0700 (parent: root's, 0711)
//     files/<listed paths>    the copies, the user's, 0600 (times kept)
//     key, error.rtf          extra files the run names (the user's, 0600)
//
// Every copy is read without following a link at any component below the
// source folder, must be a regular file, and never a name with "." or "..";
// a listed name that fails is left out with a trace line. Everything is
// made while the folder is still root's 0700 and given to the user only
// when complete, so nothing the user does can redirect a write of root's.
// The folder goes (removeTreeWithoutLinks) when the object goes.
//
// Move-only; one thread at a time.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/process/ChildCredentials.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class LentUploadFolder {
 public:
  // `listed`: paths relative to `source` ("/a/b" or "a/b"); `extras`: name
  // and bytes of further files at the top of the folder.
  static Result<LentUploadFolder> lend(const std::string& parent, const std::string& source,
                                       const std::vector<std::string>& listed,
                                       const std::vector<std::pair<std::string, std::string>>& extras,
                                       const ChildCredentials& owner);

  LentUploadFolder(LentUploadFolder&& other) noexcept;
  LentUploadFolder& operator=(LentUploadFolder&& other) noexcept;
  LentUploadFolder(const LentUploadFolder&) = delete;
  LentUploadFolder& operator=(const LentUploadFolder&) = delete;
  ~LentUploadFolder();

  // The lent folder, without a trailing "/".
  const std::string& path() const { return path_; }
  // The folder the copies are in, with a trailing "/".
  std::string filesFolder() const { return path_ + "/files/"; }
  // The listed paths that were copied (as given).
  const std::vector<std::string>& copied() const { return copied_; }

 private:
  LentUploadFolder() = default;
  std::string path_;
  std::vector<std::string> copied_;
};

}  // namespace tarsel
