/*
 * Lists batteries and UPSs from the sysfs power supply folder, one subfolder per supply. The scan
 * fills the entries and notes whether a mains or USB supply is online; a second pass then sets the
 * power state, because the folder may list the mains after the batteries. A missing file reads as
 * empty text, so its value falls back to a default and the scan goes on.
 */
#include "platform/power/RealPowerSources.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "foundation/paths/SystemRoot.h"

namespace tarsel {

namespace {

std::string readLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// Text after the number is ignored, but the number must come first: "85%" gives 85, while "" and
// "full" give nothing.
std::optional<long long> readNumber(const std::filesystem::path& p) {
  const std::string s = readLine(p);
  long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

RealPowerSources::RealPowerSources() : RealPowerSources(systemRootPrefix() + "/sys/class/power_supply") {}

RealPowerSources::RealPowerSources(std::string powerSupplyFolder) : folder_(std::move(powerSupplyFolder)) {}

std::vector<PowerSourceInfo> RealPowerSources::powerSources() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<PowerSourceInfo> out;
  bool mainsOnline = false;
  // A missing folder gives an empty list; an error midway ends the scan with the sources found so
  // far.
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    const std::string type = readLine(dir / "type");
    if (type == "Mains" || type == "USB") {
      if (readNumber(dir / "online").value_or(0) == 1) mainsOnline = true;
      continue;
    }
    if (type != "Battery" && type != "UPS") continue;
    if (readLine(dir / "scope") == "Device") continue;  // a mouse's or headset's battery
    PowerSourceInfo p;
    p.name = dir.filename().string();
    p.type = type == "UPS" ? "UPS" : "InternalBattery";
    p.isPresent = readNumber(dir / "present").value_or(1) != 0;
    if (auto cap = readNumber(dir / "capacity")) {
      p.currentCapacity = static_cast<int>(*cap);
    } else {
      auto now = readNumber(dir / "energy_now");
      auto full = readNumber(dir / "energy_full");
      // Both values are read again as a pair, so energy and charge units never mix. With 30000000
      // of 40000000 the result is 75.
      if (!now || !full) now = readNumber(dir / "charge_now"), full = readNumber(dir / "charge_full");
      if (now && full && *full > 0) p.currentCapacity = static_cast<int>(*now * 100 / *full);
    }
    p.currentCapacity = std::clamp(p.currentCapacity, 0, 100);
    const std::string status = readLine(dir / "status");
    p.isCharging = status == "Charging";
    p.isCharged = status == "Full";
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& p : out) {
    // A charging or full battery counts as on AC even when no mains supply is online.
    const bool onAc = mainsOnline || p.isCharging || p.isCharged;
    p.powerSourceState = onAc ? "AC Power" : "Battery Power";
  }
  return out;
}

}  // namespace tarsel
