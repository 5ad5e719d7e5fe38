#pragma once
// Reading provider replies for the turn loop: usage counts, tool calls and their arguments,
// the error classes of a failed call, provider-hosted web search sources, and the hosted
// web helpers (HTTP error records and Google grounded answers).
//
// Thread safety: all pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/providers/providers.h"
#include "app/providers/usage.h"

namespace qv::providers {

// Adds one reply's counts to the turn's usage record (one more round, also without usage).
void parse_usage(TokenUsage& usage, const ResolvedEngine& answered_by, const OrderedJson& reply, bool substitute);

// The arguments keep the model's key order: approval cards show them as given and the checks
// name the first bad field the model wrote.
Result<OrderedJson> parse_tool_arguments(const std::optional<std::string>& text);
struct ToolCall {
  std::string id, name;
  OrderedJson input;
};
std::optional<ToolCall> parse_tool_call(const OrderedJson& part);
std::string label_with_preview(std::string_view label, std::string_view text);
std::vector<std::string> tool_use_labels(const Json& content);
Json non_text_parts(const Json& content);
std::vector<std::size_t> text_part_indices(const Json& content);
// nullopt when only conversational tools were named.
std::optional<bool> all_names_allowed(const std::vector<std::string>& names, const std::vector<std::string>& allowed);
bool is_background_subagent_call(std::string_view name, const Json& input);
Json not_executed_result(std::string_view reason);

bool is_context_overflow_error(std::string_view error);
bool is_max_tokens_error(std::string_view error);
bool is_tools_unsupported_error(std::string_view error);
// The words of an account out of quota or credit, and of a model that takes no images (none
// of them when the text says an image is too large or names a role).
bool is_quota_text(std::string_view text);
bool is_image_refusal_text(std::string_view text);

struct WebSource {
  std::string title, url, text;
  bool operator==(const WebSource&) const = default;
};
void collect_web_search_sources(const Json& content, std::vector<WebSource>& sources);

// Hosted web calls.
struct HostedWebError {
  std::string text;
  int failure_class = 0;  // 0 general, 1 answered without searching, 2 refused (not retried)
};
HostedWebError http_error_message(std::uint16_t status, std::string_view body);
struct GroundedAnswer {
  std::string text;
  std::vector<WebSource> sources;
};
GroundedAnswer parse_google_grounded_answer(std::string_view body);
// Keeps only https addresses with a host, at most 8, merging a repeated url.
void add_web_source(std::vector<WebSource>& sources, WebSource source);

}  // namespace qv::providers
