#pragma once
// Text helpers of the approvals: how commands are split and classified, how rule paths and
// reasons are normalised, and the canonical JSON text that fingerprints a call. Pure
// functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace qv::approvals {

// Unicode white space at `pos` of UTF-8 text: its length in bytes, 0 when none.
std::size_t white_space_at(std::string_view text, std::size_t pos);

// The words of `text` split on Unicode white space only.
std::vector<std::string> split_on_white_space(std::string_view text);

// Not blank and free of newline, carriage return, "$", "&", ";", "<", ">", "|" and "`".
bool is_plain_command(std::string_view text);

// The non-empty pieces between separators: Unicode white space, "&", "(", ")", ";", "|", "`".
std::vector<std::string> split_command_words(std::string_view text);

// A word as bash would run it: quotes removed and each backslash replaced by the character
// it escapes.
std::string shell_unquoted(std::string_view word);

// The programs a word may name: the part after its last "/" or "\", without a trailing
// ".exe", lower-cased, read once with the backslashes as folder separators and once after
// bash's quote and backslash removal.
std::vector<std::string> program_names(std::string_view word);

// True for the known read-only commands (ls, git status, python -V, ...).
bool safe_read_command(std::string_view command);

// Backslashes to "/", repeated "/" and "." segments dropped, trailing "/" removed,
// lower-cased.
std::string normalize_rule_path(std::string_view path);
// An absolute path ("/x" or "c:/x" after normalising) with no ".." segment.
bool is_plain_absolute_path(std::string_view normalized);

// Control characters to spaces, white space runs to one space, trimmed, at most 500 bytes.
std::optional<std::string> clean_reason_text(std::optional<std::string_view> reason);

// Compact JSON with every object's keys in byte order. Values nested deeper than
// `kCanonicalDepth` are written as null.
inline constexpr int kCanonicalDepth = 128;
std::string canonical_json(const OrderedJson& value);

// The prefix an "always" answer remembers for a command: the first word, and the second
// when it does not begin with "-"; none for a command that is not plain or has no word.
std::optional<std::string> command_rule_prefix(std::string_view command);

// The host of a web address, lower-cased, as a URL parser reads it; none when the text is
// not an absolute address with a host.
std::optional<std::string> url_host(std::string_view address);

}  // namespace qv::approvals
