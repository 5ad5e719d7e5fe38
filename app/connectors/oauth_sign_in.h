#pragma once
// Signing a saved connection in with OAuth: by the client-credentials grant at once, or by
// the authorization code with PKCE S256 in the user's browser, registering a client with the
// service first when the settings name none. The sign-in is registered while it runs; the
// loopback callback task (oauth_callback.h) ends it.
//
// Thread safety: the registries of oauth_sessions.h are the only shared state; the disk and
// credential-store steps run on the runtime's blocking pool.

#include <functional>
#include <string>
#include <string_view>

#include "app/async/runtime.h"
#include "app/async/task.h"
#include "app/connectors/oauth_callback.h"
#include "app/connectors/oauth_tokens.h"

namespace qv::connectors::oauth {

// 32 random bytes as URL-safe base64 without padding: 43 characters.
std::string random_url_token();
// The S256 code challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);

struct AuthorizationRequest {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string challenge;
};

// The settings' authorization endpoint with the request's pairs appended to its query.
Result<std::string> authorization_url(const Config& config, const AuthorizationRequest& request);

// The JSON body of a dynamic client registration for `redirect_uri`.
OrderedJson registration_body(const Config& config, std::string_view redirect_uri);

// Where the sign-in page opens.
class SignInBrowser {
 public:
  virtual ~SignInBrowser() = default;
  virtual void open(const std::string& url) const = 0;
};

struct SignInServices {
  settings::Credentials store;
  AsyncRuntime* runtime = nullptr;   // runs the callback task and the disk steps
  ipc::EventSink* events = nullptr;  // null: nothing is announced
  OAuthNetwork network;
  Clock clock;
  CallbackSleep sleep;
  // Null: the platform's default browser.
  const SignInBrowser* browser = nullptr;
};

// Starts the sign-in of connection `id`. Succeeds once the browser was asked to open (the
// callback task settles the rest) or once a client-credentials token request was settled,
// whatever its result; else the sentence why no sign-in started.
Task<Result<void>> connector_oauth_login(std::string id, SignInServices services);

}  // namespace qv::connectors::oauth
