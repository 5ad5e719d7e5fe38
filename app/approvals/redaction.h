#pragma once
// Secret redaction for what approvals show and log: command lines, details and tool inputs.
// Only the shown copy is masked; the action runs with its own text. Pure functions.

#include <string>
#include <string_view>

#include "app/core/json.h"

namespace qv::approvals {

inline constexpr std::string_view kRedacted = "[redacted]";

// Masks the values of secret flags ("--token=...", in any case), provider and platform token
// shapes, secret-named headers and fields ("X-Api-Key: ...", "Authorization: Basic ...",
// "password": ...), every "Bearer" value, secret-named variables ("API_KEY=..."), the
// passwords of web addresses and of user flags ("-u bob:...", mysql's "-p..."). A value that
// opens with a quote is masked up to its closing quote.
std::string redact_command_secrets(std::string_view text);

// The same shape with secret-named members masked whatever their value, and every string
// passed through `redact_command_secrets`. Values nested deeper than `kRedactionDepth` are
// masked whole.
inline constexpr int kRedactionDepth = 64;
OrderedJson redact_secret_values(const OrderedJson& value);

// True when the command deletes, formats, shuts down or drops data; a marker's space stands
// for any run of white space.
bool is_destructive_command(std::string_view text);

}  // namespace qv::approvals
