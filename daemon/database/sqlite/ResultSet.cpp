/*
 * Reads query rows by passing each call on to a prepared Statement, which is borrowed or, when a
 * private one was handed in, also owned. A caller has to get true from next() before it reads
 * columns. close() gives the statement back and is also run by the destructor and by move
 * assignment; after it the reads return empty or zero values.
 */
#include "daemon/database/sqlite/ResultSet.h"

#include "daemon/database/sqlite/DatabaseHandle.h"
#include "daemon/database/sqlite/SqliteApi.h"
#include "daemon/database/sqlite/Statement.h"

namespace tarsel {

ResultSet::ResultSet(DatabaseHandle* db, Statement* statement, std::unique_ptr<Statement> owned)
    : db_(db), statement_(statement), owned_(std::move(owned)) {}

ResultSet::ResultSet(ResultSet&& other) noexcept { *this = std::move(other); }

ResultSet& ResultSet::operator=(ResultSet&& other) noexcept {
  if (this != &other) {
    // Gives back the statement still held here before its pointer is overwritten; otherwise it
    // would stay marked in use.
    close();
    db_ = other.db_;
    statement_ = other.statement_;
    owned_ = std::move(other.owned_);
    error_ = other.error_;
    // With these cleared, the moved-from object's close() leaves the statement alone instead of
    // resetting it under the new reader.
    other.db_ = nullptr;
    other.statement_ = nullptr;
  }
  return *this;
}

ResultSet::~ResultSet() { close(); }

bool ResultSet::next() {
  if (!statement_) return false;
  const int rc = statement_->step();
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    error_ = true;
    if (db_) db_->noteResult(rc);
  }
  return false;
}

int ResultSet::columnCount() const { return statement_ ? statement_->columnCount() : 0; }

bool ResultSet::isNull(int column) const {
  return !statement_ || sqlite3_column_type(statement_->raw(), column) == SQLITE_NULL;
}

std::string ResultSet::text(int column) const {
  if (!statement_) return {};
  const unsigned char* p = sqlite3_column_text(statement_->raw(), column);
  if (!p) return {};
  // Asked after the text call, which may convert the value and so change its length. Using the
  // count keeps embedded zero bytes.
  const int n = sqlite3_column_bytes(statement_->raw(), column);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string_view ResultSet::textView(int column) const {
  if (!statement_) return {};
  const unsigned char* p = sqlite3_column_text(statement_->raw(), column);
  if (!p) return {};
  const int n = sqlite3_column_bytes(statement_->raw(), column);
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::int32_t ResultSet::int32(int column) const {
  return statement_ ? sqlite3_column_int(statement_->raw(), column) : 0;
}

std::int64_t ResultSet::int64(int column) const {
  return statement_ ? sqlite3_column_int64(statement_->raw(), column) : 0;
}

// Undoes the signed storage of large values: a stored -1 reads as 18446744073709551615.
std::uint64_t ResultSet::uint64(int column) const { return static_cast<std::uint64_t>(int64(column)); }

double ResultSet::real(int column) const {
  return statement_ ? sqlite3_column_double(statement_->raw(), column) : 0.0;
}

void ResultSet::close() {
  if (statement_) {
    // Must come before owned_.reset(), which may destroy this very statement.
    statement_->reset();
    statement_->setInUse(false);
  }
  statement_ = nullptr;
  owned_.reset();
  db_ = nullptr;
}

}  // namespace tarsel
