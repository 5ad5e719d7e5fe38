#pragma once
// Cursor's model catalogue: the usable models and the catalogue of variants read over two
// unary calls, folded into picker rows in which the effort variants of one model are one row
// with an effort choice; and the process-wide caches through which a run turns the chosen
// model and effort into one concrete model id and its entry.
//
// Thread safety: the entries and the effort groups are two maps, each behind its own mutex,
// held only for single lookups or a whole replacement and never across a wait; no code path
// holds both. Every read that yields an entry replaces both (entries first); nothing expires.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/cursor/connect.h"
#include "app/cursor/model_entry.h"

namespace qv::cursor {

// The AvailableModels request: fields 2, 5, 7 and 12 set to 1.
inline constexpr std::string_view kAvailableModelsBody{"\x10\x01\x28\x01\x38\x01\x60\x01", 8};

// The members of one effort group, (effort, entry id), at least two, ascending by rank.
struct CursorEffortGroup {
  std::vector<std::pair<std::string, std::string>> members;
};

struct CursorEffortChoice {
  std::vector<std::string> efforts;  // in rank order
  std::string default_effort;
  bool operator==(const CursorEffortChoice&) const = default;
};

// One row of the model picker.
struct CursorPickerRow {
  std::string id;
  std::string name;
  std::optional<CursorEffortChoice> choice;  // mode "effort"
  bool operator==(const CursorPickerRow&) const = default;
};

// What two answers make: the entries in catalogue order, the groups, the sorted rows.
struct CursorCatalogue {
  std::vector<CursorModelEntry> entries;
  std::map<std::string, CursorEffortGroup> groups;
  std::vector<CursorPickerRow> rows;
};

// "minimal" 0 .. "max" 5; any other text 0.
int effort_rank(std::string_view name);
// `text` without its effort words ("low", "max", "minimal", "medium", "high", "xhigh", and
// "very" or "extra" before "high"), the other words joined by single spaces.
std::string strip_effort_words(std::string_view text);

// The catalogue of a GetUsableModels and an AvailableModels answer; none for a call that
// failed.
CursorCatalogue build_cursor_catalogue(const std::optional<std::string>& usable,
                                       const std::optional<std::string>& available);

// One unary call of the catalogue: the answer body, or the call's failure text.
Task<Result<std::string>> cursor_catalog_call(const CursorService& service, std::string access_token,
                                              std::string_view path, std::string body);

// Both calls side by side, then the rows; never fails (a failed call counts as no answer).
// A catalogue with at least one entry replaces both caches.
Task<std::vector<CursorPickerRow>> cursor_model_catalog(const CursorService& service, std::string access_token);

// The cached entry of `id`; the catalogue is read first only while no entry is cached, and
// an id it does not know gets the bare entry.
Task<CursorModelEntry> cursor_models_cached(const CursorService& service, std::string access_token, std::string id);

// The member of `id`'s effort group for `effort` (one of the six names exactly): the highest
// member not above it, else the lowest; none when `id` is in no group.
std::optional<std::string> cursor_model_for_effort(std::string_view id, std::string_view effort);

}  // namespace qv::cursor
