#pragma once
// The system text of a companion turn and the provider messages of a thread: the fixed
// rules, the surface rule, the connector status and the tool catalog before the separator
// line, the companion's own context and the language line after it.
//
// Thread safety: pure, except that the language line reads settings.json on each call
// (through the injected reader in tests).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/messages.h"
#include "app/core/json.h"
#include "app/providers/providers.h"
#include "app/tools/catalog.h"
#include "app/tools/tool_list.h"

namespace qv::chat {

struct Chat;

// Where the reply will be read or heard.
using TurnSurface = extension::TurnSurface;

inline constexpr std::string_view kContextSeparator = "Context for this companion and turn:";

// The fixed texts of the system text, compiled in. The writing-pattern piece is the
// humanizer's short form (`humanizer_short_form`), the one text every writer of replies carries.
extern const std::string_view kPersonaPreamble;
extern const std::string_view kConversationRules;
extern const std::string_view kBehaviourShortForm;
extern const std::string_view kEmbeddedModeLine;
extern const std::string_view kInteractiveUiContract;
extern const std::string_view kReadableTextRule;
extern const std::string_view kToolLeadRule;

// The language line for an interface language code.
std::string language_line(std::string_view app_language);

// `app_language` is the interface language code of the language line (settings.json's now).
// The tool catalogue comes from `tools` with the turn's `catalog` facts; the prompt-budget
// sizes are filled in here.
std::string base_system_prompt_with(std::string_view companion_prompt, const tools::ToolList& tools,
                                    std::string_view connector_status, TurnSurface surface, std::string_view app_language,
                               tools::CatalogContext catalog = {});
// The same with a list of these names, each of kind 0.
std::string base_system_prompt(std::string_view companion_prompt, const std::vector<std::string>& tool_names,
                               std::string_view connector_status, TurnSurface surface,
                               std::string_view app_language);

// The Anthropic "system" value: cached blocks for known Anthropic endpoints, else the text.
OrderedJson system_blocks(const providers::ResolvedEngine& engine, std::string_view text);

// True when the message is one of the program's own internal records.
bool is_internal_message(const OrderedJson& message);
// The thread's stored messages without internal records and internal keys.
std::vector<OrderedJson> provider_messages_for_thread(Chat& chat, std::string_view thread_key);
std::vector<OrderedJson> provider_messages_from(const std::vector<OrderedJson>& stored);
// The same from messages the caller gives up: each is cleaned where it is, not copied.
std::vector<OrderedJson> provider_messages_from(std::vector<OrderedJson>&& stored);
// Flattens a history holding content of the other dialect (0 Anthropic, 1 OpenAI-compatible);
// a history that needs none comes back as it was given.
std::vector<OrderedJson> convert_history_part(std::vector<OrderedJson> messages, std::uint8_t dialect);
// Whether one message makes `convert_history_part` flatten the history it is in.
bool message_needs_flattening(const OrderedJson& message, std::uint8_t dialect);
// The "messages" of an OpenAI-compatible request: the system message, then the history.
std::vector<OrderedJson> messages_with_system(std::string_view thread_key, std::string_view system_text, Chat& chat);

}  // namespace qv::chat
