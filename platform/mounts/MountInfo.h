#pragma once
// Parsing of the kernel's mount table in the /proc/<pid>/mountinfo format and
// the classification of a mount as local, network or removable.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform_api/MountTable.h"

namespace tarsel {

// One entry per well-formed line, in order; the kind is left Local. Octal
// escapes of the kernel (\040 for a blank, \011, \012, \134) are undone.
// Malformed lines are skipped with a daemon trace line.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// True for the file-system types of network shares, and for sources of the
// form "//host/share".
bool isNetworkFileSystem(std::string_view fsType, std::string_view source);

// Whether the block device "major:minor" is removable or attached through USB,
// FireWire or an SD/MMC slot, from the sysfs tree at sysRoot ("/sys" normally).
bool isRemovableBlockDevice(const std::string& sysRoot, const std::string& majorMinor);

}  // namespace tarsel
