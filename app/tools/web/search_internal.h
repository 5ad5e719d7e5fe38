#pragma once
// The parts of web search that tests read on their own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/tools/web/hosted.h"

namespace qv::tools::web {

HostedAnswer read_openrouter_answer(const Json& reply);
HostedAnswer read_listed_sources(const Json& reply, std::string_view list_key);
// The answer text: query, today, results, untrusted, and the hosted answer when not blank.
std::string search_answer(const WebServices& services, const std::string& query, const std::optional<std::string>& answer,
                          const std::vector<CitedSource>& sources);
// The results of a DuckDuckGo HTML page, at most `count`.
std::vector<CitedSource> parse_search_results(std::string_view page, std::size_t count);
std::string empty_search_message(std::string_view page);
// The hosted searches built here: kinds openrouter_plugin, deepseek_search, kimi_search.
Task<Hosted<HostedAnswer>> own_hosted_search(const WebServices& services, const providers::ResolvedEngine& engine,
                                             HostedWebKind kind, std::string prompt, std::string key, std::string query,
                                             int count);

}  // namespace qv::tools::web
