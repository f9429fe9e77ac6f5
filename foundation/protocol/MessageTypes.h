#pragma once
// The message types of the local socket, in one table for both programs:
// each name with its fixed number and which side acts on it. Names are
// compared exactly, case included, and keep the spellings the peers use
// ("SetPermisson"). A message the daemon receives and one a monitor receives
// may share a number and a name ("PingMessage" goes both ways).
//
// Stateless; any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace tarsel::message_types {

// Names the code spells out where it builds or routes a frame.
inline constexpr std::string_view kOperationProgress = "operationProgress";
inline constexpr std::string_view kInProgressLog = "InProgressLog";
inline constexpr std::string_view kClientCoreOperation = "clientCoreOperation";
inline constexpr std::string_view kPingMessage = "PingMessage";
inline constexpr std::string_view kPingFromMonitor = "PingFromMonitor";

struct Entry {
  std::string_view name;
  std::int32_t number;
  bool toDaemon;   // the daemon's table acts on it
  bool toMonitor;  // the monitor's table acts on it
};

std::span<const Entry> table();

// The number of a name in the daemon's (or the monitor's) part of the table;
// 0 when the name is not in that part.
std::int32_t daemonNumber(std::string_view name);
std::int32_t monitorNumber(std::string_view name);
// The daemon's name of a number; empty for a number without one.
std::string_view daemonName(std::int32_t number);

}  // namespace tarsel::message_types
