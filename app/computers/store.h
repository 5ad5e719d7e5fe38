#pragma once
// `computers.db` in the data folder: each companion's computer setting (on or off, and its
// runtime) in `computers`, and the Daytona size it chose in `daytona_sizes`. A companion's row
// is read through one kept connection (turns read it at every start); every other call opens
// its own connection (5-second busy timeout) and closes it; the configure and size commands
// are the only writers.
//
// Thread safety: any thread; SQLite's busy timeout orders concurrent writers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::computers {

struct BotComputer {
  std::string companion_id;
  bool enabled = false;
  std::string runtime;
};

// Creates the data folder when missing, opens `computers.db` there and creates its tables.
Result<Db> open_computers_db();
Result<Db> open_computers_db_at(const std::filesystem::path& file);

// The companion's row; none without one.
Result<std::optional<BotComputer>> load_bot_computer(std::string_view companion_id);
Result<void> store_bot_computer(const BotComputer& row);

// "small", "medium" or "large"; medium for no row, an unreadable store or another text.
std::string daytona_size_of(std::string_view companion_id);
Result<void> store_daytona_size(std::string_view companion_id, std::string_view size);

}  // namespace qv::computers
