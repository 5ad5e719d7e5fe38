#pragma once
// Whether a session id that a model names belongs to the conversation of the running turn:
// a subagent's thread is the turn's thread key, "#subagent:" and its number.

#include <string_view>

namespace qv::background {

// True exactly for `thread_key` + "#subagent:" + one or more ASCII digits.
bool is_subagent_thread(std::string_view thread_key, std::string_view candidate);

}  // namespace qv::background
