#pragma once
// One concrete model id that Cursor's service accepts, as the catalogue describes it and a run
// request names it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::cursor {

struct CursorModelEntry {
  std::string id;
  std::string base_model;  // the catalogue model's name, or the id for a usable-only model
  std::vector<std::pair<std::string, std::string>> params;  // in the catalogue's order
  std::string display_name;
  std::string group_key;              // empty: in no effort group
  std::optional<std::string> effort;  // one of the six effort names
  bool max = false;
};

// The entry of an id the catalogue does not know: the id as base model and display name.
inline CursorModelEntry bare_cursor_model_entry(const std::string& id) {
  CursorModelEntry e;
  e.id = id;
  e.base_model = id;
  e.display_name = id;
  return e;
}

}  // namespace qv::cursor
