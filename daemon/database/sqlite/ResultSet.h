#pragma once
// ResultSet: the rows of one query, read forward with next(). Column access
// is by index, starting at 0. Closing (or destroying) it resets the statement
// so the handle can use it again.
//
// A ResultSet belongs to the thread that runs the query and must be closed
// before the block that made it leaves its DatabaseQueue.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarsel {

class DatabaseHandle;
class Statement;

class ResultSet {
 public:
  ResultSet() = default;  // the result of a query that could not run
  ResultSet(DatabaseHandle* db, Statement* statement, std::unique_ptr<Statement> owned);
  ResultSet(ResultSet&& other) noexcept;
  ResultSet& operator=(ResultSet&& other) noexcept;
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;
  ~ResultSet();

  // True when the query was prepared and bound (it may still yield no row).
  bool isValid() const { return statement_ != nullptr; }
  // Advances to the next row; false at the end or on an error (then the
  // handle's lastErrorCode tells which).
  bool next();
  bool hadError() const { return error_; }

  int columnCount() const;
  bool isNull(int column) const;
  // The column's bytes as stored (empty for NULL).
  std::string text(int column) const;
  // The same bytes without a copy: valid until the next row, the next read
  // of this column in another type, or the end of the result set.
  std::string_view textView(int column) const;
  std::int32_t int32(int column) const;
  std::int64_t int64(int column) const;
  std::uint64_t uint64(int column) const;
  double real(int column) const;

  void close();

 private:
  DatabaseHandle* db_ = nullptr;
  Statement* statement_ = nullptr;
  std::unique_ptr<Statement> owned_;
  bool error_ = false;
};

}  // namespace tarsel
