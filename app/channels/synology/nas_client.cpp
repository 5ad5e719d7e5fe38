#include "app/channels/synology/nas_client.h"

#include "app/channels/net/http_call.h"
#include "app/http/http.h"

namespace qv::channels::synology {

Task<NasOutcome> nas_call(NasRequest request) {
  http::HttpRequest plain{.method = request.method, .url = request.url};
  if (!request.content_type.empty()) plain.headers = {{"Content-Type", request.content_type}};
  plain.body = request.body;
  plain.total_timeout = request.limit;
  // Through the system proxy like every other call; the toggle only stops the certificate check.
  http::HttpClientOptions options;
  options.accept_any_certificate = request.self_signed;
  auto answer = co_await http_call(std::move(plain), std::move(options));
  if (!answer) co_return NasOutcome{.why = answer.error().message};
  co_return NasOutcome{.answer = NasAnswer{answer->status, std::move(answer->body)}};
}

}  // namespace qv::channels::synology
