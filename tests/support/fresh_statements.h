#pragma once
// Records the statements a connection starts that were prepared for that run (a fresh
// prepare, every statement of an exec), told apart from kept ones by SQLite's run counter:
// a statement kept from an earlier run has run at least once before. Tests use it to see
// that a store reuses its prepared statements.
//
//   test::FreshStatements fresh(db.handle());
//   ... the second call of an operation ...
//   EXPECT_EQ(fresh.texts(), std::vector<std::string>{});
//
// Thread safety: the connection's own; read the texts once the connection is idle.

#include <string>
#include <vector>

struct sqlite3;

namespace qv::test {

class FreshStatements {
 public:
  explicit FreshStatements(sqlite3* db);
  ~FreshStatements();
  FreshStatements(const FreshStatements&) = delete;
  FreshStatements& operator=(const FreshStatements&) = delete;

  // The SQL of each fresh statement started since the start or the last reset.
  const std::vector<std::string>& texts() const { return texts_; }
  void reset() { texts_.clear(); }

 private:
  static int on_trace(unsigned kind, void* self, void* statement, void* sql);
  sqlite3* db_;
  std::vector<std::string> texts_;
};

}  // namespace qv::test
