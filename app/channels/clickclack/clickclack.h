#pragma once
// What the ClickClack connection shares: the server address and setup code rules (a code
// travels over plain http only to this computer), the one-time claim of a setup code for a
// session token, the one request form of every API call, the bot identity and workspace
// lookups, the settings check on save, and the live sessions the reply dispatcher finds
// setup-code connections through.
//
// Thread safety: the sessions map is behind one lock, held for one insert or lookup; every
// other function keeps no state.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels::clickclack {

inline constexpr std::string_view kClickClackBadToken = "ClickClack rejected this bot token.";
inline constexpr std::string_view kClickClackBadCode = "ClickClack rejected this setup code.";

// A ClickClack server address: http(s)://host[/path], trailing '/' removed.
Result<std::string> clickclack_server_url(std::string_view text);
// The host of an address as the local-server rule reads it, in lower case.
std::string clickclack_host(std::string_view url);
// A setup code (or setup link) read and prepared for its claim.
struct ClickClackSetup {
  std::string url;        // the server
  std::string claim_url;  // where the code is claimed
  std::string code;       // 12 characters of Crockford base 32, upper case
};
// None without a `setup_code` secret.
Result<std::optional<ClickClackSetup>> clickclack_claim_setup_code(const ChannelSettings& settings);
// The server of a token connection: its `url`, else the setup code's.
Result<std::string> clickclack_base_url(const ChannelSettings& settings);
// The connection's setup key: hex SHA-256 of "{url}\n{setup_code}".
std::string clickclack_setup(const ChannelSettings& settings);

// One API call: the parsed 2xx answer, or the sentence for the person with the server's HTTP
// status (a rejected token never stands for the request).
Task<Result<OrderedJson, SendError>> clickclack_request(std::string base, std::string path, std::string token,
                                                        std::string method, std::optional<OrderedJson> body);

struct ClickClackBot {
  std::string id;
  std::string handle;  // ASCII lower case; empty when the server gives none
};
Task<Result<ClickClackBot>> clickclack_me(std::string base, std::string token);
Task<Result<std::string>> clickclack_workspace(std::string base, std::string token,
                                               std::optional<std::string> setting);

// What a claim gave: the token (kept as `_session`), its server and the claimed workspace.
struct ClickClackClaim {
  std::string token;
  std::string api_base;
  std::optional<std::string> workspace;
};
// Claims the code once: stores the token as `_session` and the code's hash in the state.
Task<Result<ClickClackClaim>> clickclack_claim(ChannelsState& state, std::string connection_id, ClickClackSetup setup);

// The live sessions of setup-code connections, by setup key: (API base, token).
class ClickClackSessions {
 public:
  void put(const std::string& key, std::string base, std::string token) EXCLUDES(mu_);
  std::optional<std::pair<std::string, std::string>> find(std::string_view key) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> entries_ GUARDED_BY(mu_);
};
// Kept in the channel state.
ClickClackSessions& clickclack_sessions(ChannelsState& state);

Task<Result<void>> check_clickclack_settings(ChannelSettings settings);

}  // namespace qv::channels::clickclack
