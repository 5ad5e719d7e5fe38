#include "tests/support/fresh_statements.h"

#include <sqlite3.h>

namespace qv::test {

FreshStatements::FreshStatements(sqlite3* db) : db_(db) {
  sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &FreshStatements::on_trace, this);
}

FreshStatements::~FreshStatements() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }

int FreshStatements::on_trace(unsigned, void* self, void* statement, void* sql) {
  const char* text = static_cast<const char*>(sql);
  // A trigger's start comes as a comment; it belongs to the statement that fired it.
  if (text != nullptr && text[0] == '-' && text[1] == '-') return 0;
  auto* stmt = static_cast<sqlite3_stmt*>(statement);
  if (sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_RUN, 0) == 0)
    static_cast<FreshStatements*>(self)->texts_.emplace_back(text != nullptr ? text : "");
  return 0;
}

}  // namespace qv::test
