/*
 * Stores the port number as a one-member plist and reads it back. write makes sure the folder
 * exists before the atomic write; read accepts only an integer that fits a usable port.
 */
#include "foundation/socket/PortFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/paths/StandardizePath.h"
#include "foundation/values/Plist.h"

namespace tarsel {

Status PortFile::write(const std::string& path, std::uint16_t port) {
  if (path.empty() || path[0] != '/') return Status::error("port file: no absolute path (" + path + ")");
  const std::string folder = deletingLastPathComponent(path);
  std::error_code ec;
  // Only a folder created here gets its mode set, whatever the umask; an existing one keeps its
  // own.
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return Status::error("port file: cannot create " + folder + ": " + ec.message(), ec.value());
    ::chmod(folder.c_str(), 0755);
  }
  Value content = Value::makeDictionary({{"port", Value(static_cast<std::int64_t>(port))}});
  if (auto st = writePlistFile(path, content, PlistFormat::Xml, 0644); !st) return st;
  return Status::ok();
}

std::optional<std::uint16_t> PortFile::read(const std::string& path) {
  auto plist = readPlistFile(path);
  if (!plist || !plist->isDictionary()) return std::nullopt;
  const Value* port = plist->get("port");
  // The range is tested on the wide integer, before narrowing: 65536 would otherwise turn into 0.
  if (!port || !port->isInteger() || port->integer() <= 0 || port->integer() > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port->integer());
}

}  // namespace tarsel
