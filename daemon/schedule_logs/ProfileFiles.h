#pragma once
// ProfileFiles: the file operations of the operation logs inside a profile's
// home folder, each carried out with that profile user's rights (file-system
// ids of the calling thread, for the length of the call), so that the root
// daemon never writes where the user could not and never follows a link the
// user planted: folders are made 0700 and files 0600, both the user's (they
// name the user's files; the user's own programs run as the user, nobody else
// reads them); the last component of a file is never followed.
//
// A ProfileFiles with uid 0 (no profile user known) acts with the daemon's
// own rights; it is used for files outside home folders, made 0755 and 0644
// as the daemon's other state.
//
// Stateless apart from the ids; any thread (the ids are per thread and are
// restored before each call returns).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/files/FileLock.h"
#include "foundation/logs/DayFileAccess.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class ProfileFiles : public DayFileAccess {
 public:
  ProfileFiles() = default;
  ProfileFiles(uid_t uid, gid_t gid, std::string userName)
      : uid_(uid), gid_(gid), userName_(std::move(userName)) {}

  uid_t uid() const { return uid_; }
  // The modes of what it makes: 0700 and 0600 for a profile user, 0755 and
  // 0644 for the daemon itself.
  mode_t folderMode() const { return uid_ != 0 ? 0700 : 0755; }
  mode_t fileMode() const { return uid_ != 0 ? 0600 : 0644; }

  // Makes the folder and its missing parents (folderMode()).
  Status makeFolders(const std::string& folder) const;
  bool exists(const std::string& path) const override;
  // A folder the user can see there (a link to one counts).
  bool isFolder(const std::string& path) const;
  // Size of a regular file (nullopt: missing, a link or not regular).
  std::optional<std::uint64_t> fileSize(const std::string& path) const;
  // The whole regular file (nullopt: missing, a link, unreadable, over maxBytes).
  std::optional<std::string> read(const std::string& path, std::size_t maxBytes = 512u << 20) const override;
  // Replaces the file through a temporary file and a rename (fileMode()).
  Status writeAtomically(const std::string& path, std::string_view bytes) const override;
  // Appends at the end; a missing file is created (fileMode()).
  Status append(const std::string& path, std::string_view bytes) const;
  // Rewrites a regular file through a temporary file beside it: `copy`
  // reads the old file and writes the new one; the new file takes the name
  // when `copy` answers true (false: nothing changed, the old file stays).
  Status rewrite(const std::string& path, const std::function<Result<bool>(int from, int to)>& copy) const;
  // Takes the file's FileLock (its sibling "<path>.lock", made as the user)
  // when it is free; fails at once with EWOULDBLOCK while another holds it:
  // the user may hold it for ever, and the daemon never waits on a lock a
  // user can hold (PendingDayRecords tries a day record again later).
  Result<FileLock> lock(const std::string& path) const override;
  // Renames within one folder (moving a damaged file aside).
  Status rename(const std::string& from, const std::string& to) const override;
  // Moves a file to a name that does not exist yet (EEXIST when it does:
  // nothing is ever replaced).
  Status moveWithoutReplacing(const std::string& from, const std::string& to) const;
  // Removes a file (not a folder); a missing file is not an error.
  Status removeFile(const std::string& path) const override;

 private:
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string userName_;
};

}  // namespace tarsel
