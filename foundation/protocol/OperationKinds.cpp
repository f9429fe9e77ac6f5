/*
 * Pairs each operation kind with its record name in one table and scans it by code, kind or name.
 * The code is not stored in a row, because it is the enumerator's own value.
 */
#include "foundation/protocol/OperationKinds.h"

#include <array>

namespace tarsel {

namespace {

using K = OperationKind;
// Keep the rows in code order, which operationKinds() promises. Code 17 has no kind, so a code
// cannot serve as an index.
constexpr std::array kTable{
    OperationKindEntry{K::Backup, "Backup"},
    OperationKindEntry{K::ScheduledBackup, "Scheduled Backup"},
    OperationKindEntry{K::Restore, "Restore"},
    OperationKindEntry{K::Search, "Search"},
    OperationKindEntry{K::Delete, "Delete"},
    OperationKindEntry{K::Rename, "Rename"},
    OperationKindEntry{K::ContinuousBackup, "Continuous Backup"},
    OperationKindEntry{K::ArchiveCleanup, "Archive Cleanup"},
    OperationKindEntry{K::PutBack, "PutBack"},
    OperationKindEntry{K::PeriodicCleanup, "Periodic Cleanup"},
    OperationKindEntry{K::ScheduleRestore, "Schedule Restore"},
    OperationKindEntry{K::Sync, "Sync"},
    OperationKindEntry{K::LocalBackup, "Local Backup"},
    OperationKindEntry{K::LocalScheduledBackup, "Local Scheduled Backup"},
    OperationKindEntry{K::LocalRestore, "Local Restore"},
    OperationKindEntry{K::LocalDelete, "Local Delete"},
    OperationKindEntry{K::UnlimitedCleanup, ""},
};

}  // namespace

std::span<const OperationKindEntry> operationKinds() { return kTable; }

// Compares as 64-bit integers and casts nothing from the input, so 17 or a huge code gives
// nullopt.
std::optional<OperationKind> operationKindForCode(std::int64_t code) {
  for (const auto& e : kTable)
    if (operationKindCode(e.kind) == code) return e.kind;
  return std::nullopt;
}

std::string_view operationKindName(OperationKind kind) {
  for (const auto& e : kTable)
    if (e.kind == kind) return e.name;
  return {};
}

std::optional<OperationKind> operationKindForName(std::string_view name) {
  // Without this test an empty name would match the UnlimitedCleanup row.
  if (name.empty()) return std::nullopt;
  for (const auto& e : kTable)
    if (e.name == name) return e.kind;
  return std::nullopt;
}

}  // namespace tarsel
