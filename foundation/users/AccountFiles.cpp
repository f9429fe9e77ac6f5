/*
 * Builds the locations of account files from key-table templates, and reads and writes the small
 * plists kept there. Each path method looks up its template by key and fills in the home, user or
 * profile. The quota methods sit on top: a record is read through readDictionary and
 * quotaMegabytes, and written through quotaText, so both directions share one text form. There is
 * no state here. An empty path stands for a refused name, and a writer must test for it before
 * using the path.
 */
#include "foundation/users/AccountFiles.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// Account files are small; anything larger is not one of ours.
constexpr std::size_t kMaxAccountFileBytes = 4u << 20;

std::string fromKey(std::string_view key, std::initializer_list<std::string_view> args) {
  return fillPlaceholders(MVLocalizedString(key), args);
}

// A cloud user name reaches us from messages and files; it may name a file
// only as one path component.
// The path of a per-user file, or "" (a path that names no file) for a user
// name that is not one path component.
std::string forUser(std::string_view key, std::string_view user) {
  // The check has to come before the fill, because the name becomes part of the path text: "a/b"
  // would otherwise point into another folder.
  if (!isSinglePathComponent(user)) return std::string();
  return fromKey(key, {user});
}

}  // namespace

std::string AccountFiles::loginDetailsPath(std::string_view home, std::string_view user) {
  // Only the user name is checked. The home is a whole folder path and has separators of its own.
  if (!isSinglePathComponent(user)) return std::string();
  return fromKey("LoginDetailsFilePath", {home, user});
}
// The path depends on the home alone, so each home has one such file, whichever account signed in.
std::string AccountFiles::lastLoginDetailsPath(std::string_view home) {
  return fromKey("LastUserLoginDetailsFilePath", {home});
}
std::string AccountFiles::userInfoPath(std::string_view user) { return forUser("UserInfoPath", user); }
std::string AccountFiles::deduplicationSettingPath(std::string_view user) {
  return forUser("DeduplicationSettingFilePath", user);
}
std::string AccountFiles::quotaRecordPath(std::string_view user) { return forUser("UserDetailsPath", user); }
// A refused name passes through standardizePath as the empty string, so the empty result relies on
// that function leaving it empty.
std::string AccountFiles::vexloUserDetailsPath(std::string_view user) {
  return standardizePath(forUser("VexloUserDetails", user));
}
std::string AccountFiles::planFilePath(std::string_view user) { return forUser("PlanFilePath", user); }
std::string AccountFiles::accountTypeFilePath(std::string_view user) {
  return forUser("AccountTypeFilePath", user);
}
std::string AccountFiles::defaultKeyPath(std::string_view user) {
  return standardizePath(forUser("DefaultKeyPath", user));
}
// There is nothing to fill in, so the template text is itself the path.
std::string AccountFiles::multiplePCStatePath() { return MVLocalizedString("MultiplePCStateFilePath"); }
std::string AccountFiles::profileStatusPath(std::string_view profile) {
  return forUser("lastOperationStatus", profile);
}
std::string AccountFiles::userGroupCallInfoPath(std::string_view profile, std::string_view user) {
  if (!isSinglePathComponent(profile) || !isSinglePathComponent(user)) return std::string();
  // The template takes the user first and the profile second, the reverse of this method's
  // parameters. Both are strings, so swapping them would compile and give a different path.
  return standardizePath(fromKey("UserGroupCallInfo", {user, profile}));
}

std::optional<Value> AccountFiles::readDictionary(const std::string& path) {
  // The limit is 4 << 20, which is 4,194,304 bytes.
  auto bytes = readUntrustedFile(path, kMaxAccountFileBytes);
  if (!bytes) return std::nullopt;
  auto value = parsePlist(*bytes);
  if (!value || !value->isDictionary()) return std::nullopt;
  return std::move(value).value();
}

// A missing file and an empty one give the same result; a caller that must tell them apart cannot
// use this.
std::string AccountFiles::readText(const std::string& path) {
  auto bytes = readUntrustedFile(path, kMaxAccountFileBytes);
  return bytes ? std::move(bytes).value() : std::string();
}

std::string AccountFiles::quotaText(double megabytes) {
  char text[64];
  // "%lf" prints six decimals, so 1024.5 becomes "1024.500000" before it is scrambled. Finer
  // fractions are lost in the record.
  std::snprintf(text, sizeof text, "%lf", megabytes);
  return MervoExtension::encryptedString(text);
}

// Accepts null so that the result of a dictionary lookup can be passed straight in. Any string
// gives a number, even one without digits: "12.5x" reads as 12.5 and "x" as 0.
std::optional<double> AccountFiles::quotaMegabytes(const Value* member) {
  if (!member) return std::nullopt;
  if (member->isInteger() || member->isReal()) return member->asReal();
  if (!member->isString()) return std::nullopt;
  const std::string plain = MervoExtension::decryptedString(member->string());
  // As a number's text reads: leading blanks, the numeric prefix, 0 without one.
  return std::strtod(plain.c_str(), nullptr);
}

std::optional<AccountFiles::Quota> AccountFiles::readQuotaRecord(std::string_view user) {
  auto record = readDictionary(quotaRecordPath(user));
  if (!record) return std::nullopt;
  auto total = quotaMegabytes(record->get("TOTALQUOTASIZE"));
  auto used = quotaMegabytes(record->get("USEDQUOTASIZE"));
  // A half-readable record is rejected whole, so a caller never sees a real total beside an
  // invented usage.
  if (!total || !used) return std::nullopt;
  return Quota{*total, *used};
}

Status AccountFiles::writeQuotaRecord(std::string_view user, const Quota& quota) {
  const std::string path = quotaRecordPath(user);
  if (path.empty()) return Status::error("not a user name: " + std::string(user));
  Value record = Value::makeDictionary(
      {{"TOTALQUOTASIZE", quotaText(quota.totalMegabytes)}, {"USEDQUOTASIZE", quotaText(quota.usedMegabytes)}});
  return writePlistFile(path, record, PlistFormat::Xml, 0644);
}

Status AccountFiles::writeAccountDictionary(const std::string& path, const Value& dictionary,
                                            std::optional<Owner> owner) {
  // Serializing comes first, so a dictionary that cannot be written as a plist fails before the
  // file is touched.
  auto bytes = serializePlist(dictionary, PlistFormat::Xml);
  if (!bytes) return bytes.status();
  // Most of these files lie in a home: no link planted there is followed.
  if (owner) return writeFileInUserFolder(path, *bytes, 0600, std::make_pair(owner->uid, owner->gid));
  return writeFileInUserFolder(path, *bytes, 0600);
}

}  // namespace tarsel
