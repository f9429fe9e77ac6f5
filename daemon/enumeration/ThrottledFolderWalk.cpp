/*
 * Feeds backup-set entries one by one through a directory walk and turns what it finds into
 * callbacks. walkEntries reads the mount table once, looks at each entry itself, and hands folders
 * to walk, which builds a new visitor whose throttle counter starts at zero. The directory walk
 * drives that visitor, and the value it returns for an item decides whether the walk goes deeper,
 * passes on or stops. A stop request is polled rather than passed back, so walkEntries asks again
 * after each entry.
 */
#include "daemon/enumeration/ThrottledFolderWalk.h"

#include <algorithm>
#include <cstring>

#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The added slash lets the folder itself match as well as anything below it: "/a/.Trash" is tested
// as "/a/.Trash/", while "/a/.Trash-old" does not match.
bool isTrashFolder(const std::string& folder) {
  const std::string slashed = folder + "/";
  return contains(slashed, "/.Trashes/") || contains(slashed, "/.Trash/") || contains(slashed, "/.local/share/Trash/");
}

class Visitor final : public DirectoryWalk::Visitor {
 public:
  // Most arguments are kept as references, so they must outlive the visitor; walk satisfies this
  // by using it only within one call.
  Visitor(const std::string& root, bool isRootVolume, const ThrottledFolderWalk::VolumeFolders& volumes,
          const EnumerationSettings& settings, Clock& clock, const ThrottledFolderWalk::Callbacks& callbacks)
      : root_(root),
        isRootVolume_(isRootVolume),
        volumes_(volumes),
        settings_(settings),
        clock_(clock),
        cb_(callbacks),
        fileDelay_(EnumerationSettings::toDuration(settings.fileDelay)),
        folderDelay_(EnumerationSettings::toDuration(settings.folderDelay)) {}

  DirectoryWalk::Next visit(const DirectoryWalk::Item& item) override {
    if (cb_.stopRequested && cb_.stopRequested()) return DirectoryWalk::Next::Stop;
    DirectoryWalk::Next next = DirectoryWalk::Next::SkipDescendants;
    const std::string& path = item.path;
    if (item.statError != 0) {
      MVBackupProgressLogger::progressLogger().logDedupTrace(
          "Enum error  " + path + ": " + std::string(std::strerror(item.statError)), false);
    } else if (!item.isFolder()) {
      // Refusal is tested before the rules, so an unreadable file is reported as denied even where
      // the rules would exclude it.
      if (DirectoryWalk::isRefusal(item.readError)) {
        // The engine reads as root: a file the user may not read stays out.
        MVBackupProgressLogger::progressLogger().logDedupTrace(
            "Enum error  " + path + ": " + std::string(std::strerror(item.readError)), false);
        if (cb_.permissionDenied) cb_.permissionDenied(path);
      } else if (contains(path, "/.Trash")) {
        // trash ("/.Trash", "/.Trashes") is never backed up
      } else if (isRootVolume_ && volumes_.isInsideMountRoot(path)) {
        MVBackupProgressLogger::progressLogger().logDedupTrace(" skip others volumes , volume name -  " + path, false);
      } else if (!excluded(item)) {
        if (cb_.didFoundFile) cb_.didFoundFile(path, item.facts);
      }
    } else {
      // The folder itself counts as the first item after the reset: with a fileMultiple of 3, the
      // folder and two files reach 3 and bring on the pause.
      if (settings_.fileMultiplesWithinSubFolder) counter_ = 0;
      if (excluded(item)) {
        // Pseudo mounts are matched by exact mount point, which is enough because a folder skipped
        // here has none of its contents visited.
        next = DirectoryWalk::Next::SkipDescendants;
      } else if (isRootVolume_ && (volumes_.isInsideMountRoot(path) || volumes_.pseudoMounts.count(path))) {
        MVBackupProgressLogger::progressLogger().logDedupTrace("skip others volumes files, file name -  " + path,
                                                               false);
      } else if (!isTrashFolder(path)) {
        next = DirectoryWalk::Next::Continue;
      }
      // Skipped folders cost this delay too.
      if (settings_.folderDelay > 0) clock_.sleepFor(folderDelay_);
    }
    ++counter_;
    // The remainder is computed before fileDelay is looked at, so fileMultiple must be nonzero
    // even when no delay is set.
    if (counter_ % settings_.fileMultiple == 0 && settings_.fileDelay > 0) clock_.sleepFor(fileDelay_);
    return next;
  }

  // The rules' answer; an item below the walk's first level lies in a folder
  // they kept, so what the path adds to that folder's is all that is asked.
  bool excluded(const DirectoryWalk::Item& item) const {
    if (!cb_.shouldExclude) return false;
    // First-level items get the full test because walk itself never asks the rules about its root.
    if (item.depth >= 2 && cb_.shouldExcludeEntry) return cb_.shouldExcludeEntry(item.path, item.parentLength, item.facts);
    return cb_.shouldExclude(item.path, item.facts);
  }

  void listingFailed(const std::string& folder, int error) override {
    // Errors other than a refusal are passed over without a report.
    if (DirectoryWalk::isRefusal(error) && cb_.permissionDenied) cb_.permissionDenied(folder);
  }

 private:
  const std::string& root_;
  const bool isRootVolume_;
  const ThrottledFolderWalk::VolumeFolders& volumes_;
  const EnumerationSettings& settings_;
  Clock& clock_;
  const ThrottledFolderWalk::Callbacks& cb_;
  const Clock::Duration fileDelay_;
  const Clock::Duration folderDelay_;
  std::int64_t counter_ = 0;
};

}  // namespace

// Matches the whole type name, so "devtmpfs" is pseudo but plain "tmpfs" is not.
bool ThrottledFolderWalk::isPseudoFileSystem(const std::string& fsType) {
  static const std::set<std::string> kinds = {
      "proc",     "sysfs",  "devtmpfs",  "devpts",     "cgroup",    "cgroup2",  "securityfs", "debugfs",
      "tracefs",  "pstore", "bpf",       "configfs",   "fusectl",   "mqueue",   "hugetlbfs",  "autofs",
      "binfmt_misc", "efivarfs", "selinuxfs", "rpc_pipefs", "nsfs", "binder"};
  return kinds.count(fsType) > 0;
}

ThrottledFolderWalk::VolumeFolders ThrottledFolderWalk::VolumeFolders::of(const MountTable* mounts) {
  VolumeFolders v;
  if (!mounts) return v;
  for (std::string root : mounts->mountRoots()) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Trailing slashes are cut because isInsideMountRoot expects the separator right after the
    // root. A bare "/" is dropped, as it would make the startup root itself count as a volume
    // folder.
    if (!root.empty() && root != "/") v.mountRoots.push_back(std::move(root));
  }
  for (const auto& m : mounts->mounts())
    if (isPseudoFileSystem(m.fsType)) v.pseudoMounts.insert(m.mountPoint);
  return v;
}

bool ThrottledFolderWalk::VolumeFolders::isInsideMountRoot(const std::string& path) const {
  return std::any_of(mountRoots.begin(), mountRoots.end(), [&](const std::string& root) {
    // The match must end at a path boundary: for root "/media", "/media" and "/media/x" are
    // inside, "/mediafiles" is not. A path shorter than the root fails the compare, so the index
    // stays in range.
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
  });
}

void ThrottledFolderWalk::walk(const std::string& root, bool isRootVolume, const VolumeFolders& volumes,
                               const EnumerationSettings& settings, Clock& clock, const DirectoryWalk& directory,
                               const Callbacks& callbacks) {
  Visitor visitor(root, isRootVolume, volumes, settings, clock, callbacks);
  directory.walk(root, visitor);
}

void ThrottledFolderWalk::walkEntries(const std::vector<std::string>& entries, const MountTable* mounts,
                                      const EnumerationSettings& settings, Clock& clock,
                                      const DirectoryWalk& directory, const Callbacks& callbacks,
                                      const EntryHooks& hooks) {
  const auto volumes = VolumeFolders::of(mounts);
  const std::string startup = mounts ? mounts->startupVolumePath() : "/";
  auto stopped = [&] { return callbacks.stopRequested && callbacks.stopRequested(); };
  auto call = [](const std::function<void(const std::string&)>& hook, const std::string& entry) {
    if (hook) hook(entry);
  };
  for (const auto& entry : entries) {
    // Only a walk from the startup root skips volume folders; an entry such as "/media/disk" is
    // walked if the rules keep it.
    const bool isRootVolume = entry == "/" || entry == startup;
    if (hooks.reset) hooks.reset();
    if (stopped()) return;
    struct stat st{};
    const int error = directory.statPath(entry, st);
    if (error == 0 && S_ISLNK(st.st_mode)) {
      // A link entry counts as written without the done hook being called.
      call(hooks.written, entry);
      continue;
    }
    if (error == 0) {
      if (!callbacks.shouldExclude || !callbacks.shouldExclude(entry, st)) {
        if (S_ISDIR(st.st_mode)) {
          walk(entry, isRootVolume, volumes, settings, clock, directory, callbacks);
        } else {
          // Called before the read check, so a file that is then refused has been announced here
          // too.
          call(hooks.fileEntry, entry);
          // The engine reads as root: a file the user may not read stays out.
          if (S_ISREG(st.st_mode) && DirectoryWalk::isRefusal(directory.readAccess(entry))) {
            if (callbacks.permissionDenied) callbacks.permissionDenied(entry);
          } else if (callbacks.didFoundFile) {
            callbacks.didFoundFile(entry, st);
          }
        }
      }
    } else if (DirectoryWalk::isRefusal(error)) {
      if (callbacks.permissionDenied) callbacks.permissionDenied(entry);
    } else {
      call(hooks.missing, entry);
    }
    // Excluded, missing and refused entries reach this as well. After a stop during the walk, done
    // is still called but written is not, so written marks only entries that ran to their end.
    call(hooks.done, entry);
    if (stopped()) return;
    call(hooks.written, entry);
  }
}

}  // namespace tarsel
