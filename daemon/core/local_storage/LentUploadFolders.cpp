/*
 * Clears out lent upload folders at start-up in two passes. The parent is opened without following
 * links and checked through the open descriptor, its matching names are collected, and then each
 * is removed by path. Problems are traced and never stop the start: the result only counts the
 * folders that went.
 */
#include "daemon/core/local_storage/LentUploadFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

namespace {

void lentTrace(const std::string& line) { MVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }

// The names mkdtemp gives a lent folder: "up" and six characters.
bool isLentFolderName(const std::string& name) {
  // "upA1b2C3" passes: eight characters, "up" first, no dot. "upload" is too short and "up.a1b2c"
  // has a dot, so both stay.
  return name.size() == 8 && name.compare(0, 2, "up") == 0 && name.find('.') == std::string::npos;
}

}  // namespace

std::string lentUploadFoldersParent() {
  return standardizePath(MVLocalizedString("ApplicationRootFolderPath")) + "/LentUploads";
}

std::size_t removeLeftoverLentUploadFolders(const std::string& parent) {
  UniqueFd folder(openWithoutLinks(parent, O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) {
    // A parent that does not exist is normal and stays silent; other errors are traced.
    if (errno != ENOENT) lentTrace("Lent upload folders of the previous run left alone: " + parent + " is not reached without a link");
    return 0;
  }
  struct stat st {};
  // Checks the descriptor already open, not the path again, so the answer is about the very folder
  // that gets listed.
  if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
    lentTrace("Lent upload folders of the previous run left alone: " + parent + " is not root's folder");
    return 0;
  }
  // The names first, then the removals (each reaches its folder afresh).
  std::vector<std::string> names;
  // closedir closes the descriptor its stream was made from, so the listing gets a duplicate and
  // UniqueFd keeps its own to close.
  const int listFd = ::dup(folder.get());
  if (listFd < 0) return 0;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return 0;
  }
  while (const dirent* entry = ::readdir(dir))
    if (isLentFolderName(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  std::size_t removed = 0;
  for (const auto& name : names) {
    // One folder that cannot be removed is traced and skipped; the rest are still tried.
    if (const Status s = removeTreeWithoutLinks(parent + "/" + name); !s) {
      lentTrace("A lent upload folder of the previous run stays: " + s.message());
      continue;
    }
    ++removed;
  }
  if (removed > 0)
    lentTrace("Removed " + std::to_string(removed) + " lent upload folder(s) of an upload the previous run did not finish");
  return removed;
}

}  // namespace tarsel
