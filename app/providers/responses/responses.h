#pragma once
// The Responses wire: a chat-completions request becomes a Responses request, its whole
// event stream is read, and the final response comes back in the chat-completions reply
// shape ("choices"[0] with "message" and "finish_reason"), so callers read it like any
// other provider's reply. The stream is collected whole; nothing is announced while it runs.
//
// Thread safety: stateless; calls may run at once.

#include <string>
#include <string_view>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::providers {
class ProviderTransport;
}

namespace qv::providers::responses {

// "404 Not Found": the status, a space and its standard reason phrase ("<unknown status
// code>" when it has none).
std::string status_and_reason(int status);

// A message's text: a string as it stands, the "text" strings of a part list joined with
// "\n", else empty.
std::string message_content_text(const OrderedJson& message);

// The Responses form of a user content part, or null when the part is dropped.
OrderedJson to_responses_content_part(const OrderedJson& part);
// {"type":"function", name, description, parameters} of a chat tool, or null.
OrderedJson to_responses_tool(const OrderedJson& tool);

// The request body for a chat-completions request.
OrderedJson responses_body(const OrderedJson& request);

// The final response of a full event stream, or the sentence that ended it.
Result<OrderedJson> read_responses_stream(std::string_view text);

// The chat-completions reply of a final response.
OrderedJson chat_reply_of(const OrderedJson& response);

// POST {base_url}/responses with `token` as the bearer, then the reply as above. `name`
// starts the error texts (a provider id, or an engine's label).
Task<Result<OrderedJson>> send_responses_request(ProviderTransport& transport, std::string name, std::string token,
                                                 OrderedJson request, std::string base_url);

}  // namespace qv::providers::responses
