#pragma once
// Readers of a chat's takeover by the owner and of the owner's private notes on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::channels {

class ChannelsStore;  // store.h

struct OperatorNote {
  std::int64_t id = 0;
  std::int64_t at = 0;  // Unix ms
  std::string text;
  bool operator==(const OperatorNote&) const = default;
};

struct TakeoverState {
  bool active = false;
  std::optional<std::int64_t> since;  // only while active
  std::vector<OperatorNote> notes;    // oldest first
};

Result<TakeoverState> channel_takeover_state(Db& db, std::string_view connection_id, std::string_view chat_key);
// False on any failure: the companion then answers as usual.
bool is_taken_over(const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key);
Result<std::vector<OperatorNote>> list_operator_notes(Db& db, std::string_view connection_id,
                                                      std::string_view chat_key);

}  // namespace qv::channels
