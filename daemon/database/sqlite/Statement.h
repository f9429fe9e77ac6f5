#pragma once
// Statement: one prepared SQLite statement. A DatabaseHandle keeps the
// statements it prepares in a cache keyed by their text, so each text is
// prepared once per connection and then only reset and re-bound.
//
// Not thread-safe: a statement belongs to its handle, which one thread uses at
// a time (the DatabaseQueue serialises them).

#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/database/sqlite/SqlValue.h"

struct sqlite3_stmt;

namespace tarsel {

class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt, std::string sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding: indexes start at 1. Each returns SQLite's result code (0 is OK).
  int bindNull(int index);
  int bindInt64(int index, std::int64_t value);
  int bindDouble(int index, double value);
  // Text is bound as the exact bytes given; the bytes must stay alive until
  // the next reset (the statement does not copy them).
  int bindText(int index, std::string_view text);
  int bindBlob(int index, const void* data, std::size_t size);
  // Binds a value; with `copy` SQLite keeps its own copy of text and blob
  // bytes (for a query whose rows are read after the arguments are gone).
  int bind(int index, const SqlValue& value, bool copy = false);
  // Index of ":name", "@name" or "$name" (name given with or without prefix); 0 when absent.
  int parameterIndex(std::string_view name) const;
  int parameterCount() const;

  // One step: SQLITE_ROW (100), SQLITE_DONE (101) or an error code.
  int step();
  // Back to the start, bindings cleared.
  void reset();

  int columnCount() const;
  sqlite3_stmt* raw() const { return stmt_; }
  const std::string& sql() const { return sql_; }

  // A cached statement is "in use" while a ResultSet reads it; the handle then
  // prepares a private copy for a second, nested user of the same text.
  bool inUse() const { return inUse_; }
  void setInUse(bool v) { inUse_ = v; }

 private:
  sqlite3_stmt* stmt_;
  std::string sql_;
  bool inUse_ = false;
};

}  // namespace tarsel
