#pragma once
// DirectoryWalk: a depth-first walk below one folder that reads each folder
// once (getdents64) and each item's own attributes once (fstatat without
// following links), and hands every item, folders before their contents, to a
// visitor. Links are never followed; a folder is entered through the
// descriptor of its parent (openat, O_NOFOLLOW).
//
// Rights: with a user set, each folder's open, listing and attribute reads
// run with that user's file-system ids (ScopedUserRights), so the root daemon
// sees only what the user may; the visitor is called with the thread's own
// rights. Without a user the thread's own rights serve throughout.
//
// Threads: one walk per call, on the caller's thread. The visitor decides
// whether to stop (its answer to each item).

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "daemon/core/local_storage/TSSizeCalculator.h"  // MeasuringUser

namespace tarsel {

class DirectoryWalk {
 public:
  enum class Next { Continue, SkipDescendants, Stop };

  struct Item {
    const std::string& path;
    const struct stat& facts;  // valid when statError == 0
    int statError;             // errno of the attribute read, 0 when read
    std::size_t depth;         // 1 for the items directly in the root
    // For a regular file of a walk with a user: the errno when that user may
    // not read it (the engine reads as root, so such a file must not be
    // handed on); 0 otherwise.
    int readError = 0;
    // The length of the path of the folder the item was listed in (a prefix
    // of `path`, with or without its closing "/").
    std::size_t parentLength = 0;
    bool isFolder() const { return statError == 0 && S_ISDIR(facts.st_mode); }
  };

  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual Next visit(const Item& item) = 0;
    // A folder (the root included) could not be opened or listed.
    virtual void listingFailed(const std::string& folder, int error) = 0;
    // A folder has been listed and its items follow (depth 0: the root).
    virtual void enteredFolder(const std::string& /*folder*/, std::size_t /*depth*/) {}
  };

  explicit DirectoryWalk(std::optional<MeasuringUser> rights = std::nullopt) : rights_(std::move(rights)) {}

  // Walks below `root` (which is not itself visited).
  void walk(const std::string& root, Visitor& visitor) const;
  // The own attributes of one path, read with the walk's rights; the errno
  // on failure.
  int statPath(const std::string& path, struct stat& facts) const;
  // Whether the walk's user may read the file at `path`: 0, or the errno.
  // Always 0 without a user.
  int readAccess(const std::string& path) const;

  static std::string join(const std::string& folder, const std::string& name);
  // Refusals of the system: EPERM or EACCES.
  static bool isRefusal(int error) { return error == 1 /*EPERM*/ || error == 13 /*EACCES*/; }

 private:
  std::optional<MeasuringUser> rights_;
};

}  // namespace tarsel
