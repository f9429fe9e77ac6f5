/*
 * Wraps one sqlite3_stmt from binding through stepping to reset, and finalizes it on destruction.
 * Values are bound first, then step() is called until it stops returning rows, then reset() makes
 * the statement ready for other values. The direct text and blob binds only lend their bytes to
 * SQLite, while bind() can ask it to copy them.
 */
#include "daemon/database/sqlite/Statement.h"

#include "daemon/database/sqlite/SqliteApi.h"

namespace tarsel {

Statement::Statement(sqlite3_stmt* stmt, std::string sql) : stmt_(stmt), sql_(std::move(sql)) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

int Statement::bindNull(int index) { return sqlite3_bind_null(stmt_, index); }

int Statement::bindInt64(int index, std::int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }

int Statement::bindDouble(int index, double value) { return sqlite3_bind_double(stmt_, index, value); }

int Statement::bindText(int index, std::string_view text) {
  // An empty view may have a null data pointer, which SQLite would bind as NULL.
  static const char kEmpty[] = "";
  const char* p = text.data() ? text.data() : kEmpty;
  return sqlite3_bind_text(stmt_, index, p, static_cast<int>(text.size()), SQLITE_STATIC);
}

int Statement::bindBlob(int index, const void* data, std::size_t size) {
  // As with text, a null pointer would bind NULL, so an empty blob gets a real address and a size
  // of 0.
  static const char kEmpty[1] = {0};
  return sqlite3_bind_blob(stmt_, index, data ? data : kEmpty, static_cast<int>(size), SQLITE_STATIC);
}

int Statement::bind(int index, const SqlValue& value, bool copy) {
  // std::visit calls the overload for the type the value holds, so a new type in SqlValue::Storage
  // needs one here too.
  struct Binder {
    Statement& s;
    int i;
    bool copy;
    int operator()(std::monostate) const { return s.bindNull(i); }
    int operator()(std::int64_t v) const { return s.bindInt64(i, v); }
    int operator()(double v) const { return s.bindDouble(i, v); }
    int operator()(const std::string& v) const {
      if (!copy) return s.bindText(i, v);
      // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns.
      return sqlite3_bind_text(s.raw(), i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    int operator()(const SqlValue::Blob& v) const {
      if (!copy) return s.bindBlob(i, v.bytes.data(), v.bytes.size());
      static const char kEmpty[1] = {0};
      return sqlite3_bind_blob(s.raw(), i, v.bytes.empty() ? kEmpty : static_cast<const void*>(v.bytes.data()),
                               static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
    }
  };
  return std::visit(Binder{*this, index, copy}, value.storage());
}

int Statement::parameterIndex(std::string_view name) const {
  if (name.empty()) return 0;
  if (name[0] == ':' || name[0] == '@' || name[0] == '$')
    return sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  // The first prefix that matches wins: "id" is tried as ":id", then "@id", then "$id".
  for (char prefix : {':', '@', '$'}) {
    std::string full(1, prefix);
    full.append(name);
    if (int i = sqlite3_bind_parameter_index(stmt_, full.c_str()); i > 0) return i;
  }
  return 0;
}

int Statement::parameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

int Statement::step() { return sqlite3_step(stmt_); }

void Statement::reset() {
  // The result is ignored because sqlite3_reset repeats the error of the last step. Clearing the
  // bindings then drops pointers to bytes the caller may free.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

}  // namespace tarsel
