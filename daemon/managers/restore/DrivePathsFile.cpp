/*
 * Keeps an XML index on a drive that maps a server root to a database path, device ID and
 * nickname. Writing an entry reads the current text, rebuilds it with the other server roots kept
 * and the new entry last, checks or makes the folder, then replaces the file atomically. Unfit
 * names give no result at all, while a folder or write failure comes back as a problem text beside
 * the path and the new text.
 */
#include "daemon/managers/restore/DrivePathsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <pugixml.hpp>

#include "foundation/engine/MVSYNCParser.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

namespace {

// `from` must not be empty, or the loop would never end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

std::string readSmallFile(const std::string& path) {
  // The drive is the user's: the file is opened without following a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Makes `folder` (and its parents below `base`) as real folders, 0755; false
// when a component is a link or not a folder.
bool makeRealFolders(const std::string& base, const std::string& folder) {
  namespace fs = std::filesystem;
  if (folder.compare(0, base.size(), base) != 0) return false;
  fs::path current(base);
  // Without relative_path the first part would be "/", and appending that would reset `current` to
  // the root.
  for (const auto& part : fs::path(folder.substr(base.size())).relative_path()) {
    current /= part;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (::mkdir(current.c_str(), 0755) != 0) return false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

std::optional<DrivePathsFile::Written> DrivePathsFile::writeForDrive(const std::string& drive,
                                                                     const DrivePathsEntry& entry) {
  // Both names become parts of paths, so each has to be a single component.
  if (!isSinglePathComponent(entry.serverRoot) || !isSinglePathComponent(entry.userName)) return std::nullopt;
  Written w;
  w.path = fillPlaceholders(MVLocalizedString("DBPathXMLFilePath"), {drive, entry.userName});
  w.text = textWithEntry(readSmallFile(w.path), entry);
  const std::string folder = std::filesystem::path(w.path).parent_path().string();
  if (!makeRealFolders(drive, folder)) {
    w.problem = "The folder of the database-path file is not a plain folder: " + folder;
    return w;
  }
  if (Status st = writeFileAtomically(w.path, w.text, 0644); !st.isOk()) w.problem = "dbpaths.xml not written: " + st.message();
  return w;
}

std::string DrivePathsFile::escaped(std::string_view value) { return stringByEncodingXMLEntities(value); }

// "abcd1234wxyz" gives "1234": four characters go at each end. Exactly eight leave an empty
// string; with fewer the subtraction would wrap around.
std::string DrivePathsFile::shortenedDeviceID(std::string_view deviceID) {
  if (deviceID.size() < 8) return {};
  return std::string(deviceID.substr(4, deviceID.size() - 8));
}

std::string DrivePathsFile::textWithEntry(std::string_view previous, const DrivePathsEntry& entry) {
  std::string text = "<dbpaths> \n";
  std::size_t start = 0;
  while (start <= previous.size() && !previous.empty()) {
    std::size_t end = previous.find('\n', start);
    if (end == std::string_view::npos) end = previous.size();
    const std::string line(previous.substr(start, end - start));
    start = end + 1;
    pugi::xml_document doc;
    // Each line is parsed as a document of its own, so the opening and closing dbpaths lines and
    // blank lines fail here and are skipped. An entry is kept only if it stands whole on one line.
    if (!doc.load_string(line.c_str(), pugi::parse_default)) continue;
    for (pugi::xml_node node : doc.children()) {
      pugi::xml_attribute root = node.attribute("serverroot");
      // An older entry for the same server root is left out, as the new one below takes its place.
      if (!root || entry.serverRoot == root.value()) continue;
      text += " \n <dbpathinfo serverroot=\"" + escaped(root.value()) + "\" deviceid=\"" +
              escaped(node.attribute("deviceid").value()) + "\" dbpath=\"" +
              escaped(node.attribute("dbpath").value()) + "\" nickname=\"" +
              escaped(node.attribute("nickname").value()) + "\"  />\n ";
    }
    if (end == previous.size()) break;
  }
  const std::string dbpath = standardizePath("/LDBNEW/" + entry.serverRoot + "/" + entry.userName + ".mvenc");
  text += " \n  <dbpathinfo  serverroot=\"" + escaped(entry.serverRoot) + "\" deviceid=\"" +
          escaped(shortenedDeviceID(entry.deviceID)) + "\" dbpath=\"" + escaped(dbpath) + "\" nickname=\"" +
          escaped(entry.mpcName) + "\"  />\n </dbpaths> ";
  // Runs over the whole text, so kept entries change too: "/LDBNEW/s/bob_Dedup.mvenc" becomes
  // "/LDBNEW/s/bob.mvenc".
  replaceAll(text, "_Dedup.mvenc", ".mvenc");
  return text;
}

}  // namespace tarsel
