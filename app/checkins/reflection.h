#pragma once
// Reflection after a room or group run: one companion reads the conversation and lists what
// it settled (decisions, facts, lessons, each with a word-for-word quote and its author); the
// list becomes a proposed change of the wiki page "Rooms/{name}" or "Groups/{name}" that the
// person applies or rejects. Rationed per room or group: at most three runs a local day, and
// only after 16 new messages.
//
// Thread safety: admission runs on the caller's thread with its own connection; the pass
// runs detached on the runtime and shares nothing with the run that started it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/checkins/ports.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/store_file.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::checkins {

struct TranscriptLine {
  std::string speaker;
  std::string text;
  std::int64_t sent_at = 0;
};

struct ReflectionItem {
  std::string kind;  // decision, fact or lesson
  std::string text;
  std::string evidence;
  std::string by;
  bool operator==(const ReflectionItem&) const = default;
};

struct ReflectionJob {
  std::string kind;  // room or group
  std::string id;
  std::string name;
  std::string companion_id;
  std::vector<TranscriptLine> lines;  // oldest first
  std::string date;                   // local "%Y-%m-%d" of the run
  std::string source;                 // "{kind}:{id}"
};

// What the pass needs of the rest of the program. No host: reflection is off, and the
// reflecting companion cannot be asked.
struct ReflectionServices {
  std::shared_ptr<const ReflectionHost> host;
  AsyncRuntime* runtime = nullptr;
};

std::string_view reflection_instructions();

// Records the run in `reflection_marks` when it is admitted: fewer than three runs today and
// at least 16 lines newer than the last admitted run. True when admitted.
Result<bool> admit_reflection_run(Db& companions_db, std::string_view source, const std::vector<TranscriptLine>& lines,
                                  std::string_view today);

// The last 60 lines as "{speaker}: {text}" (600 characters each) under "The {kind} \"{name}\":".
std::string reflection_request_text(const ReflectionJob& job);
// The JSON object between the reply's first "{" and the last "}" after it; "The reflection
// was not JSON." otherwise.
Result<Json> parse_reflection_reply(std::string_view reply);
// At most six items whose kind, text and word-for-word evidence hold, `by` the author of the
// first line that holds the quote; repeats of a text (ASCII case ignored) dropped.
std::vector<ReflectionItem> accept_reflection_items(const Json& answer, const std::vector<TranscriptLine>& lines);
// "Rooms/{name}" or "Groups/{name}" with the name cleaned, the id when nothing is left.
std::string reflection_page_name(std::string_view kind, std::string_view name, std::string_view id);
// The page with the new dated section appended (a new page starts with its title line).
std::string reflection_page_text(const std::optional<std::string>& current, const ReflectionJob& job,
                                 const std::vector<ReflectionItem>& items);

// The answer a command-line engine is asked to follow: {"items": [...]}, at most six items
// of `kind`, `text`, `evidence` and `by`.
OrderedJson reflection_answer_schema();

// One structured answer of a command-line engine for a prompt and a schema; none when no
// engine answered. Blocks.
using CliDecision = std::function<std::optional<OrderedJson>(std::string prompt, OrderedJson schema)>;

// Asks a command-line engine (shown as `label`) with the instructions and the request joined
// by a blank line, on the runtime's blocking pool: the answer's JSON text, or
// "{label} gave no answer.".
Task<Result<std::string>> ask_cli_engine(AsyncRuntime& runtime, CliDecision decide, std::string label,
                                         std::string system, std::string user);

// Called when a room or group run ended; decides on the spot and starts the pass detached.
void reflect_after_room_run(const ReflectionServices& services, std::string kind, std::string id, std::string name,
                            std::string companion_id, std::vector<TranscriptLine> lines);

// The pass itself, awaited by tests; failures become "ui  reflection {}: {}" log lines.
Task<void> reflection_pass(ReflectionServices services, ReflectionJob job);

}  // namespace qv::checkins
