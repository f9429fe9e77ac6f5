/*
 * Turns an option and its value into the text of one command-line element. The option's enum value
 * is the index of its row in a constant table, whose order is checked at compile time.
 * engineOptionTemplate reads the row's text; engineOption copies that text and puts the value into
 * the copy, so the table itself never changes.
 */
#include "foundation/engine/EngineOption.h"

#include <array>

namespace tarsel {

namespace {

using E = EngineOption;

struct OptionRow {
  EngineOption option;
  std::string_view text;
};

// In the enum's order (checked below): the row of an option is found by its value.
constexpr std::array<OptionRow, kAllEngineOptionCount> kOptionRows = {{
    {E::FilesFrom, "--files-from=%@"},
    {E::OutputFile, "--o=%@"},
    {E::ErrorFile, "--e=%@"},
    {E::Relative, "--relative"},
    {E::AddProgress, "--add-progress"},
    {E::Trash, "--trash"},
    {E::XmlOutput, "--xml-output"},
    {E::Encode, "--encode"},
    {E::Timeout, "--timeout=%d"},
    {E::BandwidthFile, "--bw-file=%@"},
    {E::PrivateKey, "--pvt-key=%@"},
    {E::PasswordFile, "--password-file=%@"},
    {E::DefaultKey, "--def-local=%d"},
    {E::TemporaryFolder, "--temp=%@"},
    {E::NoVersions, "--no-versions"},
    {E::EncryptedFileOption, "--enc-opt"},
    {E::Portable, "--portable"},
    {E::PortableDestination, "--portable-dest=%@/"},
    {E::Root, "/"},
    {E::CheckCancel, "--chk-cancel=%@"},
    {E::NickName, "--nick-name=%@"},
    {E::DeviceId, "--device-id=%@"},
    {E::Type, "--type"},
    {E::EmptyProxy, "--proxy="},
    {E::SeekId, "--seekid"},
    {E::MaskName, "--mask-name"},
    {E::Port, "--port="},
    {E::Executable, "cluPath"},
    {E::Destination, "destination"},
    {E::Proxy, "proxy"},
    {E::UserAtServer, "userAtServer"},
    {E::RestoreLocation, "restoreLocation"},
    {E::NoRelative, "--no-relative"},
    {E::Progress, "--progress"},
    {E::BlockSize, "--block-size=30720"},
    {E::Inplace, "--inplace"},
    {E::Times, "-t"},
    {E::Compress, "--compress"},
    {E::BandwidthLimit, "--bwlimit=%.0f"},
    {E::Verbose, "-v"},
    {E::AppId, "--app-id=MAC"},
    {E::Search, "--search"},
    {E::CaseSensitive, "--case"},
    {E::File, "--file"},
    {E::All, "--all"},
    {E::SnapshotSearch, "--snap-shot2"},
    {E::SnapshotStartDate, "--snapshot-sdate=%@"},
    {E::SnapshotEndDate, "--snapshot-edate=%@"},
    {E::PreviousVersions, "--prv-versions=%@"},
    {E::SearchCriteria, "--search-criteria=%@"},
    {E::DedupSearch, "--dedup-search"},
    {E::DedupSearch2, "--dedup-search2"},
    {E::Search3, "--search3"},
    {E::DedupSearch3, "--dedup-search3"},
    {E::RowId, "--rowid=%@"},
    {E::Limit, "--limit=%@"},
    {E::DeleteItems, "--delete-items"},
    {E::FileIndex, "--file-index64=%@"},
    {E::AppIndex, "--app-index64"},
    {E::FileIndexLast, "--fileindex-last"},
    {E::NickUpdate, "--nick-update"},
    {E::OperatingSystem, "--os=%@"},
    {E::Location, "--location=%@"},
    {E::DryRun, "-n"},
    {E::Recursive, "-r"},
    {E::CompressShort, "-z"},
    {E::ErrorLog, "--errlog-from=%@"},
    {E::DedupCheck, "--dedup-check"},
    {E::CreateLink, "--create-link"},
    {E::CreateChecksums, "--create-chk"},
    {E::LowerLimit, "--lower-limit=%@"},
    {E::SizeLimit, "--size-limit=%@"},
    {E::NoChecksum, "--no-checksum"},
    {E::ServerRoot, "--server-root=%@"},
    {E::BackupLog, "--backup-log"},
    {E::Thumbnail, "--thumbnail"},
    {E::EngineOneSize, "-j"},
    {E::EngineTwoSize, "-J"},
    {E::PortableFolder, "--portable-dest=%@"},
    {E::GetQuota, "--get-quota"},
    {E::StringEncode, "--string-encode=%@"},
    {E::OutFile, "--out-file=%@"},
}};

// A row left out is caught as well: the array's tail is then zero-filled, so its last row reads as
// FilesFrom (0) at an index that is not 0.
constexpr bool rowsInEnumOrder() {
  for (std::size_t i = 0; i < kOptionRows.size(); ++i)
    if (static_cast<std::size_t>(kOptionRows[i].option) != i) return false;
  return true;
}
static_assert(rowsInEnumOrder(), "the option rows follow the enum");

}  // namespace

// The enum value is the index, with no search. OutFile must stay the last enumerator, because the
// table's size is counted from it. The view points at a string literal and stays valid for the
// whole run.
std::string_view engineOptionTemplate(EngineOption option) {
  return kOptionRows[static_cast<std::size_t>(option)].text;
}

// A template with neither a placeholder nor a closing "=" ignores the value: BlockSize gives
// "--block-size=30720" whatever is passed.
std::string engineOption(EngineOption option, std::string_view value) {
  std::string text(engineOptionTemplate(option));
  for (std::string_view placeholder : {"%@", "%d", "%.0f"}) {
    const std::size_t where = text.find(placeholder);
    if (where != std::string::npos) {
      text.replace(where, placeholder.size(), value);
      // Returning at once keeps the filled-in value from being read as template text. OutputFile
      // with the value "a=" gives "--o=a="; going on to the "=" test below would add the value
      // again, as "--o=a=a=".
      return text;
    }
  }
  // EmptyProxy comes here without a value and stays "--proxy=".
  if (!text.empty() && text.back() == '=') text += value;
  return text;
}

}  // namespace tarsel
