#pragma once
// MVUtility: the stateless utility operations both programs share: files and
// paths, sizes and their display texts, time stamps, the console user, mounted
// volumes, the machine's identity, running processes, network facts, small
// account files, digests, JSON, Base64, compression and AES.
//
// Class operations only. An operation that needs a platform service takes it
// as an argument (the caller owns it; none is kept). Every operation may be
// called from any thread. Failures show in the result as the operation states
// (false, nullopt, 0, "" or a default text); nothing throws.
//
// Files named by the key table: a key's value is a path or a path template
// whose "%@" placeholders are filled in order; a value that does not come out
// as an absolute path (the key is missing from the table) counts as a missing
// file and nothing is written. The "...AtPath" forms take the finished paths.
//
// Process-wide state: the two server-listing dictionaries, the network and
// removable volume set, and the monitor's account-type flag, each behind a lock.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/platform_api/ProcessTable.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

// One entry of a server folder listing (collectServerFiles).
struct ServerListingEntry {
  std::string filePath;  // the entry's name, a plain relative path
  std::uint64_t fileSize = 0;
  std::string fileModificationDate;
  bool isFolder = false;
};

class MVUtility {
 public:
  // ===== Paths and files ====================================================

  static bool isFileExists(const std::string& path);  // follows symbolic links
  static bool isDirectory(const std::string& path);
  // false when nothing exists; false for a folder (no folder is a file package
  // here); true for any other existing item.
  static bool isMacDirectory(const std::string& path);
  static bool isWritableFileAtPath(const std::string& path);  // readable and writable
  // Deletes the item (a folder with its contents; a link, not its target).
  static void removeFile(const std::string& path);
  static void removeFolder(const std::string& path);  // nothing for "." and ".."
  // Drops every path containing ";", "=", "..", "./" or "././".
  static void filterUndeletableFiles(std::vector<std::string>& paths);
  // Server path -> {snapshot part, path inside the snapshot}; nullopt when the
  // inside path is empty. "/Documents/a.txt" -> {"", "/Documents/a.txt"}.
  static std::optional<std::array<std::string, 2>> parentFolderAndFilePath(std::string_view serverPath);
  // At most `size` bytes from `offset`; nullopt when the file cannot be opened.
  static std::optional<std::vector<std::uint8_t>> dataWithContentsOfFile(const std::string& path, std::int64_t offset,
                                                                         std::uint64_t size);
  static std::optional<std::vector<std::uint8_t>> dataWithContentsOfFile(const std::string& path, std::uint64_t size);
  static bool isSupportedImage(std::string_view path);
  // Whether the lower-cased extension is in the set; false without a set.
  static bool isSupportedImageFileWithExtensions(std::string_view path, const std::set<std::string>* extensions);
  static bool isStringContainsKeyString(std::string_view text, std::string_view key);
  static bool isStringContainsKeyStringCaseInsesitive(std::string_view text, std::string_view key);
  // UTF-16 index of the first occurrence of the code unit; -1 when none.
  static std::int32_t LocateCharecter(std::string_view text, char16_t character);
  // From an engine output line: the text from the first "[" to the last "]" of
  // its line (brackets included); else from the first to the last double quote;
  // else "".
  static std::string getVexloOutFileName(std::string_view line);
  // The text from the first "[" to the end of its line; "" when none.
  static std::string getVexloOutSpecialFileName(std::string_view line);
  // The first match of a regular expression (case ignored); "" when none or
  // when the pattern is not valid. trimSpecialPath: from that match to the end.
  static std::string trimPath(std::string_view text, std::string_view pattern);
  static std::string trimSpecialPath(std::string_view text, std::string_view pattern);
  // From an engine error line with at least five "]"-separated parts: the third
  // part after its first "["; nullopt otherwise.
  static std::optional<std::string> parseError(std::string_view errorLine);
  static bool isEmptyFolder(const std::string& path);  // true also when it cannot be listed

  // What the server-listing parser recorded (process-wide).
  static std::optional<std::uint64_t> remoteFileSize(std::string_view serverPath);
  static bool isRemoteDirectory(std::string_view serverPath);
  static void setRemoteSize(std::uint64_t size, std::string_view serverPath);
  static void setRemoteDirectoryState(std::string_view kind, std::string_view serverPath);
  static void printRemoteDirectoryCheckList() {}
  // Parses the listing service's reply: records separated by "||", each a
  // prefix, "//", the name, then "|size|date|mode" (a mode beginning with
  // "d" is a folder). Records each entry's size and kind in the two
  // dictionaries above (keyed by its name) and answers the entries. Left out:
  // hidden names (unless `showHiddenFiles`), the server's own files
  // ("filelist_final.ldb", "filelist.ldb", "Encrypted_Data",
  // "backup_restore_logs_do_not_delete", names ending in ".idxlist") and
  // names that are not plain relative paths (traced for `user`).
  static std::vector<ServerListingEntry> collectServerFiles(std::string_view listing, std::string_view user,
                                                            bool showHiddenFiles = false);

  // ===== Sizes and their texts ==============================================

  // Bytes the folder's files occupy on disk (allocated blocks), recursively;
  // links are not followed; 0 when the folder cannot be read.
  static std::uint64_t fastFolderSizeAtFSRef(const std::string& folder);
  // A folder (other than the startup volume or a mounted volume): the sum of
  // the sizes of everything inside, pausing 10 ms on `clock` after each item so
  // that a large folder does not load the machine. The startup volume or a
  // mounted volume: its used space. Anything else: its size after following
  // links; 0 when it cannot be read.
  static std::uint64_t calculateSizeOfFile(const std::string& path, const MountTable& mounts, Clock& clock);
  static std::uint64_t calculateTotalSizeInArray(const std::vector<std::string>& paths, const MountTable& mounts,
                                                 Clock& clock);
  static std::uint64_t formatedFileSize(std::uint64_t size) { return size; }
  // 1000-based units, two decimals rounded up: 999 -> "999 bytes", 1234 -> "1.24 KB";
  // no value -> "0.0 bytes".
  static std::string formatedFileSizeAsString(std::optional<std::uint64_t> bytes);
  // 1024-based units, two decimals rounded half up: 1536 -> "1.5 KB".
  static std::string quotaUsedFormatedSizeAsString(std::optional<std::uint64_t> bytes);
  // 1024-based units up to TB, one decimal rounded half up.
  static std::string formatedFileSizeAsStringWithDecimalTruncated(std::optional<std::uint64_t> bytes);
  // A transfer rate in bits ("Kb", "Mb", "Gb"); 0 counts as 51,200 bits.
  static std::string formatedFileSizeInBits(std::optional<std::uint64_t> bytes);
  static std::string formatedFileSizeForOutlineView(std::uint64_t bytes);

  // ===== Time texts (local time zone) =======================================

  static std::string getSessionLogTime(const Clock& clock);          // MM-dd-yyyy HH:mm:ss
  static std::string getLogTime(const Clock& clock);                 // MM-dd-yyyy-HH-mm-ss
  static std::string getLogTimeWithMiliSeconds(const Clock& clock);  // ... .SSS
  // Duration between two "MM-dd-yyyy HH:mm:ss" texts as "hh:mm:ss"; "--:--:--"
  // when it is not positive or a text does not parse.
  static std::string getSessionDurationWithStartDate(std::string_view start, std::string_view end);
  static std::string timeDisplayFormatHour(int hours, int minutes, int seconds);

  // ===== Console user ========================================================

  static std::optional<std::string> currentConsoleUserName(const ConsoleUser& console);
  // The console user when the system knows a home folder for it, otherwise
  // lastConsoleUserName().
  static std::string getConsoleUserName(const ConsoleUser& console, const Accounts& accounts);
  // The user of the most recent console login in the login history (wtmp under
  // the system root); "" when there is none.
  static std::string lastConsoleUserName();
  static std::string lastConsoleUserNameFromLoginHistory(const std::string& wtmpPath);

  // ===== Volumes =============================================================

  // The startup volume, then the volumes below the mount roots.
  static std::vector<std::string> listMountedVolumesPaths(const MountTable& mounts);
  static bool isVolume(std::string_view path, const MountTable& mounts);  // a mount point
  static bool isFATFileSystem(std::string_view path, const MountTable& mounts);
  // Whether the user's local-backup destination is a Wi-Fi storage device folder.
  static bool isWifiDiskForUser(std::string_view user, const ConsoleUser& console, const Accounts& accounts);
  static bool isWifiDiskAtPaths(const std::string& wifiPlistPath, const std::string& destinationFilePath);
  static std::vector<std::string> timeMachineFolders(const MountTable& mounts);
  static bool isTimeMachineFolderPresent(const MountTable& mounts);
  static bool isTimeMachineFolderPresentLocallyAndInBackupSet(const std::vector<std::string>& backupSet,
                                                             const MountTable& mounts);

  // ===== System, machine and processes ======================================

  // "major.minor" (and ".patch") of the running kernel.
  static std::string MacOSVersion(const MachineIdentity& machine);
  static std::string MacOSVersionWithBugfix(const MachineIdentity& machine);
  static bool isOSVersionGreaterThan(int major, int minor, const MachineIdentity& machine);
  // Every system this builds for has the privacy rules that check guards.
  static bool isMojaveOrLaterOS() { return true; }
  static std::string getHardwareType(const MachineIdentity& machine);
  // "machineId" of the root machine-info plist, else the hardware serial number
  // (the installation's identifier when the hardware has none usable); nullopt
  // when neither exists. machineIDForRemoteMange removes every "/" from a serial.
  static std::optional<std::string> machineID(const MachineIdentity& machine);
  static std::optional<std::string> machineIDForRemoteMange(const MachineIdentity& machine);
  static std::optional<std::string> machineIDAtPath(const std::string& machineInfoPlist, const MachineIdentity& machine,
                                                    bool forRemoteManage);
  // The computer name reduced to letters and digits (the host name when
  // nothing is left); currentMachineName: the name as the system gives it.
  static std::string machineName(const MachineIdentity& machine);
  static std::string currentMachineName(const MachineIdentity& machine);
  // The names of all running processes.
  static std::vector<std::string> getBSDProcessList(const ProcessTable& processes);
  static std::optional<ProcessInfo> infoForPID(pid_t pid, const ProcessTable& processes);
  static bool isThinClient() { return false; }

  // ===== Machine and network =================================================

  // "/" + this computer's folder name in the account: its "MultipleMacFolderName"
  // in the multiple-computer state file, else machineName.
  static std::string mpcName(std::string_view accountUserName, const MachineIdentity& machine);
  static std::string mpcNameAtPath(const std::string& stateFile, std::string_view accountUserName,
                                   const MachineIdentity& machine);
  // The last IPv4 address of the interface list; "error" when there is none.
  static std::string getIPAddress();
  static std::string machineIDForNullCheck(const MachineIdentity& machine);  // serial or "null"
  static std::string randomStringOfLength(std::size_t length);               // A-Z and 0-9
  static std::string systemArchitecture(const MachineIdentity& machine);     // "x86_64" or "arm64"
  static bool optimizeCpuDefaultValue(const MachineIdentity& machine);
  // Hardware summary; cached in the file at key "MachineDetails".
  static std::string machineDetails(const MachineIdentity& machine);
  static std::string machineDetailsAtPath(const std::string& cacheFile, const MachineIdentity& machine);
  // Rebuilds the process-wide set of network and removable volumes.
  static void updateListOfNetworkDevices(const MountTable& mounts);
  // Whether the path is, or lies on, a volume of that set.
  static bool IsNetworkDrive(std::string_view path);
  // Writes the mount points of the local disk partitions other than the
  // startup volume to the plist at key "systemDiskPartitionDetails".
  static void writeAppleFileSystemPartionDetails(const MountTable& mounts);
  static bool writePartitionDetailsAtPath(const std::string& plistPath, const MountTable& mounts);
  static bool isTarselWifiDiskForProfile(std::string_view profile, const Accounts& accounts);
  static bool isTarselWifiDiskAtPath(const std::string& addressFile);
  // The fixed LAN address of the Wi-Fi storage device.
  static constexpr std::string_view kWifiDiskAddress = "192.168.9.1";

  // ===== Accounts and settings ===============================================

  static std::string modifyMervoUserName(std::string_view name);  // lower case
  // The profile's last-login details file ("" when the profile has no home).
  static std::string pathForApplicationFile(std::string_view profile, const Accounts& accounts);
  // "vexlosrvrport" of the profile's last-login details; "443" when missing.
  static std::string getVexloSrvPort(std::string_view profile, const Accounts& accounts);
  // The same for the user running this process.
  static std::string getVexloSrvPort(const Accounts& accounts);
  static std::string getVexloSrvPortAtPath(const std::string& lastLoginDetails);
  // The de-duplication file index; a missing file is created holding "0".
  static std::string getFileIndexForDedupUser(std::string_view user, const ConsoleUser& console,
                                              const Accounts& accounts);
  static bool setFileIndexForDedupUser(std::string_view user, std::string_view index, const ConsoleUser& console,
                                       const Accounts& accounts);
  // owner: the account the file is given to when it is created (nullopt: as is).
  static std::string fileIndexAtPath(const std::string& plistPath, const std::optional<AccountEntry>& owner);
  static bool setFileIndexAtPath(const std::string& plistPath, std::string_view index,
                                 const std::optional<AccountEntry>& owner);
  // The user's stored private encryption key, unscrambled; "" when missing.
  static std::string privateKeyEncodedStringForUser(std::string_view user);
  static std::string privateKeyAtPath(const std::string& keyFile);
  // The fixed file name of a user's private-key file.
  static constexpr std::string_view kPrivateKeyFileName = "Q7M2X9K4T1V8R3ZP";
  // The current host name for a legacy web host of the account; nullopt for
  // any other name.
  static std::optional<std::string> getServername1(std::string_view hostName);
  // Retention switches of the file at key "RetainDetailsFile".
  static bool shouldRetainLogs();  // the logging library's switch (RetainLogs.h)
  static bool shouldRetainCoreOperationFiles();
  static bool retainSwitchAtPath(const std::string& plistPath, std::string_view member);
  // false only when the login details say "remote_manage_websock_server" = "yes".
  static bool shouldFollowPollingFlowForUser(std::string_view user, std::string_view profile,
                                             const Accounts& accounts);
  static bool isRealDedupUser(std::string_view user, std::string_view profile, const Accounts& accounts);
  static bool shouldFollowPollingFlowAtPath(const std::string& loginDetails);
  static bool isRealDedupUserAtPath(const std::string& loginDetails);
  // The removed-computers list of the profile holds this user, profile and machine.
  static bool isMachineDeletedForUser(std::string_view user, std::string_view profile, const Accounts& accounts,
                                      const MachineIdentity& machine);
  static void removeMachineDeleteEntryForUser(std::string_view user, std::string_view profile,
                                              const Accounts& accounts, const MachineIdentity& machine);
  // Adds a removed computer (its "pname" names the profile) to the profile's
  // record unless an equal entry is there; the record is root's, outside the
  // home. False when it could not be written.
  static bool saveRemoteManageInfoInRoot(const Value& entry);
  static bool saveRemoteManageInfoAtPath(const std::string& listFile, const Value& entry);
  static bool isMachineDeletedAtPath(const std::string& listFile, std::string_view user, std::string_view profile,
                                     std::string_view machineId);
  static bool removeMachineDeleteEntryAtPath(const std::string& listFile, std::string_view user,
                                             std::string_view profile, std::string_view machineId);
  static bool isAccountDBDownloadedForUser(std::string_view user);
  static bool isRepoDBDownloadedForUser(std::string_view user);
  // Writes the trust-information archive of the user (a password-protected
  // zip holding one small text entry).
  static void updateTrustInfoForUser(std::string_view user, int value, const MachineIdentity& machine);
  static Status writeTrustInfoArchive(const std::string& archivePath, std::string_view user,
                                      std::string_view machineId, int value);
  // The password of a user's trust-information archive.
  static std::string trustInfoPassword(std::string_view user);
  static void setUserTypeWithDedupServerState(bool isDedupServer);
  static bool isDedupServer();

  // ===== Dates and numbers ===================================================

  // Local "MM-dd-yyyy HH:mm:ss" -> Unix seconds (32-bit) in decimal; "0" when
  // it does not parse.
  static std::string convertDateFormatToUnix(std::string_view text);
  // Unix seconds text -> local "MM-dd-yyyy HH:mm:ss".
  static std::string convertDateFormatToGMT(std::string_view unixSeconds);
  // Two nanosecond counts since 1970 denote the same instant; false when either is missing.
  static bool compareDates(std::optional<std::string_view> first, std::optional<std::string_view> second);
  static std::string removePrefixedZeroesFromString(std::string_view text);  // "0" when nothing is left
  // Left-padded with "0" to 20 characters; nullopt when already 20 or longer.
  static std::optional<std::string> appendZeroesToString(std::string_view text);
  static long randomNumberBetween(long min, long max);  // inclusive
  // Whether the console user's time format is 24-hour (from the user's or the
  // system's locale setting); false when there is no console user or home.
  static bool is24HourFormatEnabledRoot(const ConsoleUser& console, const Accounts& accounts);
  // Whether this process's locale writes times in 24-hour form.
  static bool is24HourTimeFormatEnabled();

  // ===== Digests, JSON, Base64, compression ==================================

  static std::string md5HashOfFilePath(const std::string& path);  // "" when nothing is there
  static std::string md5HashOfString(std::string_view text);
  static std::optional<Value> getObjectFromJSONString(std::string_view text);
  static std::string getJSONstringFromObject(const Value& value);
  static std::string getBase64EncodedStringFromString(std::string_view text);
  // Base64, then gunzip, then UTF-8; nullopt when a step fails or the inflated
  // text would pass maxInflatedBytes (a compressed bomb stops there).
  static std::optional<std::string> decompressedStringFromString(std::string_view base64,
                                                                 std::size_t maxInflatedBytes = kMaxInflatedBytes);
  static constexpr std::size_t kMaxInflatedBytes = 64u << 20;
  // AES-128-CBC with PKCS#7 padding: operation 0 encrypts, 1 decrypts. Key and
  // IV are the UTF-8 bytes of the texts, cut or zero-padded to 16 bytes (no IV:
  // zeros). nullopt when the cipher fails (a wrong key or damaged data).
  static std::optional<std::vector<std::uint8_t>> AES128Operation(int operation, const std::vector<std::uint8_t>& data,
                                                                  std::string_view key,
                                                                  std::optional<std::string_view> iv);
  static std::string getUserAgent();  // "Tarsel Mac:<version>"
  static bool isSupportedImageFile(std::string_view path, bool isVideoFile);

  // ===== Patterns, e-mail addresses, folder sizes, existence ===============
  // (MVUtilityCollections.cpp)

  // True when `string` matches the shell wildcard `pattern` (fnmatch: "*", "?",
  // bracket sets, backslash escapes; "/" and a leading "." are not special),
  // ignoring case.
  static bool isStringMatchesPattern(std::string_view string, std::string_view pattern);
  // True when the text holds exactly one "@" and the part after it splits at
  // "." into at least two parts, the first of them not empty. The part before
  // the "@" may be empty.
  static bool isEmailID(std::string_view text);
  // For "/" and the mounted volumes (listMountedVolumesPaths): the volume's
  // used space in bytes (its size less its free space). For any other folder:
  // fastFolderSizeAtFSRef; 0 for a path that is not a folder. Nothing when
  // nothing exists at the path or a volume's size cannot be read.
  static std::optional<std::uint64_t> getFolderSize(const std::string& path, const MountTable& mounts);
  // False when the path cannot be given to the system (empty, or holding a NUL
  // character) or the system reports that nothing exists there; true for every
  // other outcome, errors such as a denied access included.
  static bool isFileExistsForAutoSync(const std::string& path);
};


}  // namespace tarsel
