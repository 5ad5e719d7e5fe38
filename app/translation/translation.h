#pragma once
// Transcript translation through the user's chat provider: `translate_segments` answers one
// translated text per segment, or one sentence and nothing else. A segment goes out in
// pieces of at most 2,000 characters, one request at a time, inside a JSON data object that
// the fixed system prompt tells the model never to obey; a piece cut off by the output
// budget is sent again with a larger budget (OpenRouter) or cut in halves.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"
#include "app/ipc/commands.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/ports.h"
#include "app/providers/providers.h"

namespace qv::translation {

// Consecutive slices of `text` that together make it up; every one but the last holds
// between max/2 and max characters and ends at the best cut the window allows.
std::vector<std::string> split_for_translation(std::string_view text, std::size_t max_chars);

struct TranslationSegment {
  std::string id;
  std::string text;
};
void from_json(const Json& j, TranslationSegment& segment);  // {"id","text"}, both texts

// What one call translates with, resolved once at its start.
struct TranslationRun {
  providers::ResolvedEngine engine;
  std::optional<std::string> key;
  bool reasoning = false;                // OpenRouter: larger budgets and a retry before a cut
  std::optional<std::string> session;    // the OpenCode gateway's run identifier
  std::shared_ptr<providers::accounts::Accounts> accounts;  // the road of sign-in providers
  std::shared_ptr<const providers::GatewayRequests> gateway;  // the road of OpenCode Zen's own gateway
  http::HttpClientOptions options;
  std::chrono::milliseconds request_limit{90'000};
  std::chrono::milliseconds run_limit{300'000};
};

// One piece: the translated text, a truncation, or the sentence that ends the translation.
struct PieceOutcome {
  enum class Kind { text, truncated, error } kind = Kind::text;
  std::string text;
};
// The reply of either road, read by dialect.
PieceOutcome read_translation_reply(const providers::ResolvedEngine& engine, const Json& reply);
OrderedJson translation_request_body(const providers::ResolvedEngine& engine, bool reasoning, bool retried,
                                     std::string_view piece, std::string_view target);

// The checks of the command's arguments, in its order; the trimmed target language.
Result<std::string> check_translation_input(const std::vector<TranslationSegment>& segments, std::string_view target);

// Every segment translated, as [{"id","text"}], or the first failure.
Task<Result<OrderedJson>> run_translation(TranslationRun run, std::vector<TranslationSegment> segments,
                                          std::string target);

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::translation
