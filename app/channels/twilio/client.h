#pragma once
// Twilio's REST API as the SMS and voice-call channels use it: the connection's account
// settings, the two request forms (a GET with a query, a POST with a form body) and the
// sentences Twilio's answers become, the number's resource and its webhook, SMS sending in
// pieces, and the signature Twilio puts on every webhook request.
//
// Thread safety: nothing is shared; each call makes its own client. The default API address
// is read once per process.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::twilio {

inline constexpr std::string_view kTwilioRestBase = "https://api.twilio.com";
inline constexpr std::string_view kTwilioCredentialsRejected = "Twilio rejected this Account SID and Auth token.";
inline constexpr std::string_view kTwilioUnreachable = "Could not reach Twilio.";
inline constexpr std::size_t kSmsPieceChars = 1600;

// Where the REST API is reached and how: `accounts` is the Accounts collection address, the
// production one unless the environment's QUONVELLI_TWILIO_URL names another REST base (a
// test peer of the whole program); tests of the adapter give options that serve the real
// host from loopback.
struct TwilioApi {
  std::string accounts = std::string(kTwilioRestBase) + "/2010-04-01/Accounts";
  http::HttpClientOptions options;
};
const TwilioApi& twilio_api();

// A Twilio connection's account, auth token (trimmed) and number (E.164).
struct TwilioSettings {
  std::string account_sid;
  std::string auth_token;
  std::string number;
};
using TwilioPairs = std::vector<std::pair<std::string, std::string>>;

// A number without spaces, brackets, dashes or dots: "+" and 8 to 15 digits.
Result<std::string> sms_number(std::string_view text);
Result<TwilioSettings> sms_settings(const ChannelSettings& settings);
// A voice call's `language` ("en-US" when empty) and optional `voice`.
Result<std::string> voice_call_language(const ChannelSettings& settings);
Result<std::optional<std::string>> voice_call_voice(const ChannelSettings& settings);

// An answer that arrived as its JSON (null when the body is not JSON) or Twilio's sentence.
Result<Json> twilio_read_response(int status, std::string_view body);
// A GET of the account's `path` with the pairs as its query, in order.
Task<Result<Json>> twilio_request(TwilioApi api, TwilioSettings twilio, std::string path, TwilioPairs pairs);
// A POST of the account's `path` with the pairs as its form body, in order.
Task<Result<Json>> twilio_post_form(TwilioApi api, TwilioSettings twilio, std::string path, TwilioPairs pairs);

// The SID of the connection's number among the account's incoming numbers.
Task<Result<std::string>> twilio_number_sid(TwilioApi api, TwilioSettings twilio);
// Changes the number's resource with the pairs (its SMS or voice webhook).
Task<Result<void>> twilio_configure_number(TwilioApi api, TwilioSettings twilio, TwilioPairs pairs);

// The text as SMS messages of up to 1600 characters, one after the other; the first failed
// piece ends the send. An empty text sends nothing. A failure of the account or the network
// may pass; any other is this message's, and refuses it for good.
Task<SendResult> sms_send(TwilioApi api, TwilioSettings twilio, std::string to, std::string text);

// Base64 of HMAC-SHA1, keyed with the auth token, over the URL and the pairs sorted by name
// and value, each name and value appended without separators.
std::string twilio_signature(std::string_view auth_token, std::string_view url, TwilioPairs pairs);
// The URL with its default port added or dropped ("https" 443, "http" 80), or none.
std::optional<std::string> twilio_default_port_twin(std::string_view url);
// Whether `x-twilio-signature` signs the request (its URL or the URL's default-port twin,
// with a POST's form pairs).
bool twilio_signature_valid(std::string_view auth_token, const IngressRequest& request);

// Failures of the account or the network rather than of one message.
bool is_twilio_connection_error(std::string_view error);

// Which runners (connection id and generation) already pointed their number's webhook at
// the program: once per runner, across its passes; a new runner does it again. One entry
// per connection, behind its own lock.
class TwilioNumberMarks {
 public:
  bool configured(std::string_view connection_id, std::uint64_t generation) const;
  void mark(std::string_view connection_id, std::uint64_t generation);

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> runners_ GUARDED_BY(mu_);
};

}  // namespace qv::channels::twilio
