#pragma once
// The providers' own web tools: which engines have a hosted search or reader, the request
// of each form, the reading of each reply into an answer with cited sources or a page, and
// the failures with the penalty they add to the engine's count.
//
// Thread safety: the requests may run at once; the failure counts have their own lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/tools/web/web.h"

namespace qv::tools::web {

enum class HostedWebKind : std::uint8_t {
  none,
  responses_account,
  kimi_search,
  code_assist,
  responses_key,
  gemini_key,
  deepseek_search,
  openrouter_plugin,
  anthropic,
};

HostedWebKind hosted_web_kind(const providers::ResolvedEngine& engine);
bool hosted_web_paused(const WebServices& services, const providers::ResolvedEngine& engine);

struct CitedSource {
  std::string title;
  std::string url;
  std::string snippet;
};
struct HostedAnswer {
  std::string answer;
  std::vector<CitedSource> sources;
};
struct HostedPage {
  std::string url;
  std::string title;
  std::string text;
  bool exact = false;
};
struct HostedFailure : Error {
  HostedFailure() = default;
  explicit HostedFailure(std::string message, std::uint8_t p = 0) : Error(std::move(message)), penalty(p) {}
  std::uint8_t penalty = 0;
};
template <class T>
using Hosted = Result<T, HostedFailure>;

HostedFailure answered_without_searching();

// Adds or merges one source: https with a host only, at most 8, title 180 and snippet 500
// characters.
void add_cited_source(std::vector<CitedSource>& sources, std::string_view url, std::string_view title,
                      std::string_view snippet);

// The server tool of "search" or "fetch" for the model.
OrderedJson anthropic_server_tool(std::string_view operation, std::string_view model);
HostedAnswer read_anthropic_answer(const Json& reply);
Hosted<HostedPage> read_anthropic_fetch_result(const Json& reply, std::string_view requested);
HostedAnswer read_responses_output(const Json& response);
// The completed response of a Responses event stream.
Hosted<Json> read_responses_stream(std::string_view stream);

// How a request that got no answer fails: "could not reach the provider: " before the client's
// sentence, or that sentence alone (Kimi Code's search, Code Assist's search and read).
enum class SendErrorText : std::uint8_t { prefixed, bare };

// POSTs the JSON body with a 120-second limit and answers the body text of a 2xx reply.
Task<Hosted<std::string>> post_hosted_json(const WebServices& services, std::string url,
                                           std::vector<http::HttpHeader> headers, std::string body,
                                           std::chrono::milliseconds limit = std::chrono::seconds(120),
                                           SendErrorText send_error = SendErrorText::prefixed);
Hosted<Json> parse_hosted_json(std::string_view body);

// The hosted search of the engine (kinds anthropic, responses_*, gemini_key, code_assist).
Task<Hosted<HostedAnswer>> hosted_search(const WebServices& services, const providers::ResolvedEngine& engine,
                                         HostedWebKind kind, std::string prompt, std::string key);
// The hosted read of a page (the same kinds; the others cannot read a page).
Task<Hosted<HostedPage>> hosted_fetch(const WebServices& services, const providers::ResolvedEngine& engine,
                                      HostedWebKind kind, std::string prompt, std::string key,
                                      std::string address);

// The engine's provider as the log names it.
std::string engine_provider_name(const providers::ResolvedEngine& engine);

}  // namespace qv::tools::web
