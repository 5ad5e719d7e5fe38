#pragma once
// The chat store `memory.db` (schema, added columns and one-time imports) and the text
// rules that decide what becomes a companion's memory fact.
//
// Thread safety: `open_chat_store` runs once on the start-up thread before anything else
// uses the file. The text rules are pure and safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::memory {

// Opens `memory.db` in the data folder on WAL with synchronous=NORMAL (an older file on the rollback
// journal moves to WAL), creates its schema, adds missing columns and runs
// the one-time migrations and the companion-memory import. The connection is for the
// `Chat` state, which serialises every later use.
Result<Db> open_chat_store();

// Pauses the goals that were active when the program last stopped, with the note saying so.
// Fails on a store without goals. The caller holds the chat store's lock.
Result<void> pause_running_goals(Db& db);

// The whitespace-collapsed text of a user message when it reads as a lasting statement
// about the user; nullopt otherwise.
std::optional<std::string> extract_fact_text(std::string_view text);

// "preference" or "fact".
std::string_view fact_kind(std::string_view fact);

// True when a lower-cased text mentions a credential or a secret.
bool contains_secret_words(std::string_view lowered);

// One line of plain text for a reply that may hold a fenced "openui-lang" block: the text
// around the block when there is any, else the block's first titled Panel, Card or Text,
// else "Interactive response"; empty for an empty reply.
std::string openui_to_plain_text(std::string_view reply);

// The skill-learning signal a user message carries ("explicit", "correction",
// "preference" or "procedure"), or nullopt.
std::optional<std::string_view> detect_skill_signal(std::string_view text);

}  // namespace qv::memory
