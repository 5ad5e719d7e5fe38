#pragma once
// Key combinations as the model writes them ("ctrl+shift+t", "Alt-F4", "ctrl++"), and the
// aliases that give one name to each modifier. Plain functions; no state.

#include <string>
#include <string_view>
#include <vector>

namespace qv::computer_use {

// The key names of `text`, in order, each non-empty and lower-cased; never fails. The plus
// sign separates when the text holds one, else the dash; a text ending in the separator twice
// names the separator key itself, and a single character is a key of its own.
std::vector<std::string> parse_key_combo(std::string_view text);

// The one name of a modifier written another way (control -> ctrl, alt -> option, super ->
// win, ...); other names are returned unchanged.
std::string_view key_alias(std::string_view name);

}  // namespace qv::computer_use
