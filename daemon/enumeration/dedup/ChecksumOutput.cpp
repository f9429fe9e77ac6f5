#include "daemon/enumeration/dedup/ChecksumOutput.h"

#include <charconv>

#include "foundation/utils/MVUtility.h"

namespace tarsel {

ChecksumRunFiles ChecksumRunFiles::of(const std::string& folder, std::uint64_t run) {
  const std::string n = std::to_string(run);
  return {folder + "input_" + n + ".txt", folder + "OutData_" + n + ".txt", folder + "ErrorData_" + n + ".txt"};
}

std::vector<std::string> checksumRunOptions(bool withChecksum, const std::string& serverRoot,
                                            const ChecksumRunFiles& files, const std::string& proxyArgument) {
  std::vector<std::string> options{"--create-chk"};
  if (withChecksum) {
    options.push_back("--lower-limit=1048576");
    options.push_back("--size-limit=4294967295");
  } else {
    options.push_back("--no-checksum");
  }
  options.push_back("--server-root=" + serverRoot);
  options.push_back("--files-from=" + files.input);
  options.push_back("--o=" + files.output);
  options.push_back("--e=" + files.error);
  options.push_back(proxyArgument);
  options.push_back("--xml-output");
  return options;
}

std::string checksumListText(const std::vector<std::string>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) text += '\n';
    text += paths[i];
  }
  return text;
}

ChecksumLine parseChecksumLine(std::string_view line) {
  ChecksumLine out;
  const std::size_t colon = line.rfind(':');
  if (colon == std::string_view::npos) return out;
  std::string_view fields = line.substr(colon + 1);
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dollar = fields.find('$');
    parts.push_back(fields.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    fields.remove_prefix(dollar + 1);
  }
  if (parts.size() < 6) {
    out.kind = ChecksumLine::Kind::TooFewFields;
    return out;
  }
  out.kind = ChecksumLine::Kind::Record;
  ChecksumRecord& r = out.record;
  r.fileName = std::string(line.substr(0, colon));
  r.checksum = std::string(parts[0]);
  r.lmd = MVUtility::convertDateFormatToGMT(parts[1]);
  const std::string size = MVUtility::removePrefixedZeroesFromString(parts[2]);
  std::int64_t bytes = 0;
  std::from_chars(size.data(), size.data() + size.size(), bytes);
  r.fileSize = bytes;
  r.fileSeekId = std::string(parts[3]);
  r.folderSeekId = std::string(parts[4]);
  r.fullPathSeekId = std::string(parts[5]);
  r.backupStatus = 1;
  return out;
}

std::string lmdText(std::int64_t seconds) { return MVUtility::convertDateFormatToGMT(std::to_string(seconds)); }

}  // namespace tarsel
