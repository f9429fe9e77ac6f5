/*
 * Each reader builds on the one before it, from bytes to property list to dictionary, and turns a
 * failure at its own step into nullopt, so callers learn that nothing usable came back but not
 * why.
 */
#include "daemon/core/accounts/UserFiles.h"

#include "foundation/files/UntrustedFile.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/values/Plist.h"

namespace tarsel {

std::optional<std::string> UserFiles::read(const std::string& path, std::size_t maxBytes) {
  auto bytes = readUntrustedFile(path, maxBytes);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

std::optional<Value> UserFiles::readPlist(const std::string& path, std::size_t maxBytes) {
  auto bytes = read(path, maxBytes);
  if (!bytes) return std::nullopt;
  auto value = parsePlist(*bytes);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

// Takes the default bound, so a file over 8 MiB yields nullopt.
std::optional<Value> UserFiles::readDictionary(const std::string& path) {
  auto value = readPlist(path);
  if (!value || !value->isDictionary()) return std::nullopt;
  return value;
}

bool UserFiles::isNameComponent(std::string_view name) { return isSinglePathComponent(name); }

}  // namespace tarsel
