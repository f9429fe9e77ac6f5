#pragma once
// EngineOption: every option the transfer engine is given, by name, and the
// one table of how each is spelled. Every command line of the engine (the
// core pipeline, the two-engine runners, the searches, cleanups, downloads,
// index checks) names its options here and is put together by EngineCommand.
//
// The first rows (FilesFrom .. AppId) are also the core pipeline's keyed
// option rows, in their order (TarselEngineOptionTable gives their keys);
// five of them (Executable .. RestoreLocation) name no option but a value
// the pipeline carries beside its options.
//
// A template holds at most one placeholder ("%@", "%d", "%.0f") that the
// value fills; a template ending in "=" without one takes the value after it
// ("--port=" and "443" give "--port=443").
//
// Constant data; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarsel {

enum class EngineOption : std::uint8_t {
  // The core pipeline's keyed rows.
  FilesFrom,            // --files-from=%@
  OutputFile,           // --o=%@
  ErrorFile,            // --e=%@
  Relative,             // --relative
  AddProgress,          // --add-progress
  Trash,                // --trash
  XmlOutput,            // --xml-output
  Encode,               // --encode
  Timeout,              // --timeout=%d
  BandwidthFile,        // --bw-file=%@
  PrivateKey,           // --pvt-key=%@
  PasswordFile,         // --password-file=%@
  DefaultKey,           // --def-local=%d
  TemporaryFolder,      // --temp=%@
  NoVersions,           // --no-versions
  EncryptedFileOption,  // --enc-opt
  Portable,             // --portable
  PortableDestination,  // --portable-dest=%@/
  Root,                 // /
  CheckCancel,          // --chk-cancel=%@
  NickName,             // --nick-name=%@
  DeviceId,             // --device-id=%@
  Type,                 // --type
  EmptyProxy,           // --proxy=
  SeekId,               // --seekid
  MaskName,             // --mask-name
  Port,                 // the account's port option ("--port=443")
  Executable,           // the engine's path (no option: the command line's head)
  Destination,          // a destination folder (no option)
  Proxy,                // the proxy option as the proxy settings give it
  UserAtServer,         // the backup's destination, the restore's server part
  RestoreLocation,      // where a restore writes (no option: the command line's tail)
  NoRelative,           // --no-relative
  Progress,             // --progress
  BlockSize,            // --block-size=30720
  Inplace,              // --inplace
  Times,                // -t
  Compress,             // --compress
  BandwidthLimit,       // --bwlimit=%.0f
  Verbose,              // -v
  AppId,                // --app-id=MAC
  // The engine's other runs.
  Search,               // --search
  CaseSensitive,        // --case
  File,                 // --file
  All,                  // --all
  SnapshotSearch,       // --snap-shot2
  SnapshotStartDate,    // --snapshot-sdate=%@
  SnapshotEndDate,      // --snapshot-edate=%@
  PreviousVersions,     // --prv-versions=%@
  SearchCriteria,       // --search-criteria=%@
  DedupSearch,          // --dedup-search
  DedupSearch2,         // --dedup-search2
  Search3,              // --search3
  DedupSearch3,         // --dedup-search3
  RowId,                // --rowid=%@
  Limit,                // --limit=%@
  DeleteItems,          // --delete-items
  FileIndex,            // --file-index64=%@
  AppIndex,             // --app-index64
  FileIndexLast,        // --fileindex-last
  NickUpdate,           // --nick-update
  OperatingSystem,      // --os=%@
  Location,             // --location=%@
  DryRun,               // -n
  Recursive,            // -r
  CompressShort,        // -z
  ErrorLog,             // --errlog-from=%@
  DedupCheck,           // --dedup-check
  CreateLink,           // --create-link
  CreateChecksums,      // --create-chk
  LowerLimit,           // --lower-limit=%@
  SizeLimit,            // --size-limit=%@
  NoChecksum,           // --no-checksum
  ServerRoot,           // --server-root=%@
  BackupLog,            // --backup-log
  Thumbnail,            // --thumbnail
  EngineOneSize,        // -j (the size run of engine one)
  EngineTwoSize,        // -J (the size run of engine two)
  PortableFolder,       // --portable-dest=%@ (a drive folder given whole)
  GetQuota,             // --get-quota
  StringEncode,         // --string-encode=%@
  OutFile,              // --out-file=%@
};
// The rows of the core pipeline's keyed table (FilesFrom .. AppId).
inline constexpr std::size_t kKeyedEngineOptionCount = 41;
inline constexpr std::size_t kAllEngineOptionCount = static_cast<std::size_t>(EngineOption::OutFile) + 1;

// The option's template.
std::string_view engineOptionTemplate(EngineOption option);
// The option's text with `value` in its place (see above).
std::string engineOption(EngineOption option, std::string_view value = {});

}  // namespace tarsel
