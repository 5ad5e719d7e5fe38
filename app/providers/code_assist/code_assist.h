#pragma once
// The Cloud Code Assist wire of the two Google sign-ins: a chat-completions request becomes
// a streamGenerateContent body naming the account's project, and the server-sent reply
// becomes a chat-completions reply.
//
// Thread safety: stateless; calls may run at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::providers {
class ProviderTransport;
}

namespace qv::providers::code_assist {

// Where each Google sign-in sends its requests (production and daily endpoint bases).
struct CodeAssistBases {
  std::string production;
  std::string daily;
};
std::string_view base_for(std::string_view provider, const CodeAssistBases& bases);
// The client name each Google sign-in sends as its user agent.
std::string_view code_assist_user_agent(std::string_view provider);

// {"name","description","parameters"} of a chat tool's "function", or null.
OrderedJson to_function_declaration(const OrderedJson& tool);

// The streamGenerateContent body. `now_secs` stamps the antigravity request id.
Result<OrderedJson> build_code_assist_body(std::string_view provider, const std::optional<std::string>& project_id,
                                           const OrderedJson& request, std::uint64_t now_secs);

struct CodeAssistAnswer {
  int status = 0;
  std::string body;
};
// POST {base}/v1internal:streamGenerateContent?alt=sse; any status comes back.
Task<Result<CodeAssistAnswer>> send_code_assist_request(ProviderTransport& transport, std::string provider,
                                                        std::string access_token, OrderedJson body,
                                                        CodeAssistBases bases);

// The chat-completions reply of an answer, or its failure sentence.
Result<OrderedJson> read_code_assist_reply(std::string_view provider, const CodeAssistAnswer& answer);

}  // namespace qv::providers::code_assist
