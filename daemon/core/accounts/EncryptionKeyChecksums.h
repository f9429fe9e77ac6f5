#pragma once
// The checks a local backup or restore makes before it lets the engine assume
// the account's default key ("--def-local="): digests of the private-key file
// and of the user name, written next to the ones stored at sign-in, and
// compared with them. Shared by both operation managers, the version restore
// and the daemon controller's checksum operations.
//
// `keyPath` is the account's key path (code 107 of an account's catalog, 111
// of the daemon's); the key digest files are named after it with "ENCL"
// appended. `rootUserFolder` is the account's root-owned folder (code 59 of
// an account's catalog, 60 of the daemon's), which holds the user-name digests.
// Files are written 0600, atomically.
//
// Any thread.

#include <string>
#include <vector>

namespace tarsel::encryption_key_checksums {

// Writes "<key>ENCLTEMP.chk" (MD5 of the file "<key>ENCL") and
// "<root>/<user>temp.chk" (MD5 of the user name). Returns the paths it could
// not write; nothing at all is written when either folder is unknown (empty),
// and nothing when the user name is not a single path component (the user
// digest's path is then returned as not written).
std::vector<std::string> createTempCheckSums(const std::string& keyPath, const std::string& rootUserFolder,
                                             const std::string& userName);

// Both pairs exist and hold the same text: "<key>ENCL.chk" and
// "<key>ENCLTEMP.chk", "<root>/<user>.chk" and "<root>/<user>temp.chk".
// Never valid for a user name that is not a single path component.
bool validateCheckSums(const std::string& keyPath, const std::string& rootUserFolder, const std::string& userName);

}  // namespace tarsel::encryption_key_checksums
