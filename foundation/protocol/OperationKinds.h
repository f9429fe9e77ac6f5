#pragma once
// OperationKind: the kinds of operation that the day-record files, the log
// viewer, the session logs and the web console name by code ("optype"), in
// one table with their wire codes and record names. Each reader of a code
// goes through this table; the other programs' own labels for a kind (the log
// viewer's "Continuous Data Protection", the web form's "Schedule Backup")
// are keyed by the kind, not by a number.
//
// Stateless; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarsel {

enum class OperationKind : std::int32_t {
  Backup = 1,
  ScheduledBackup = 2,
  Restore = 3,
  Search = 4,
  Delete = 5,
  Rename = 6,
  ContinuousBackup = 7,
  ArchiveCleanup = 8,
  PutBack = 9,
  PeriodicCleanup = 10,
  ScheduleRestore = 11,
  Sync = 12,
  LocalBackup = 13,
  LocalScheduledBackup = 14,
  LocalRestore = 15,
  LocalDelete = 16,
  // The cleanup of unlimited-plan accounts: its records carry the code but
  // no record name.
  UnlimitedCleanup = 18,
};

struct OperationKindEntry {
  OperationKind kind;
  std::string_view name;  // as the day records and session logs spell it; empty: none
};

// Every kind, in code order.
std::span<const OperationKindEntry> operationKinds();

// The code on the wire and in files.
constexpr std::int64_t operationKindCode(OperationKind kind) { return static_cast<std::int64_t>(kind); }
// The kind of a code; none for a code outside the table.
std::optional<OperationKind> operationKindForCode(std::int64_t code);
// The record name of a kind ("Scheduled Backup", "PutBack", "Local Delete");
// empty for a kind without one.
std::string_view operationKindName(OperationKind kind);
// The kind whose record name this is, exactly; none otherwise.
std::optional<OperationKind> operationKindForName(std::string_view name);

}  // namespace tarsel
