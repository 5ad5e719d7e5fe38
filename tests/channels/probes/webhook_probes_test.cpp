// The checks of Teams, Microsoft Graph, Google Chat and WhatsApp Cloud connections against
// their real host names, served from loopback over TLS with a test authority: what each
// sends, what the token caches keep, and how each answer becomes a pass or a sentence.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/googlechat/token.h"
#include "app/channels/msgraph/graph.h"
#include "app/channels/msteams/token.h"
#include "app/channels/probes/webhook_probes.h"
#include "app/channels/whatsapp_cloud/cloud_api.h"
#include "app/core/base64.h"
#include "app/core/clock.h"
#include "app/http/url.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace googlechat;
using namespace msgraph;
using namespace msteams;
using namespace whatsapp_cloud;
namespace {

using namespace std::chrono_literals;

std::string outcome(const Result<void>& r) { return r ? std::string() : r.error().message; }

// The form's fields as sent, each value percent-decoded.
std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> fields;
  for (std::size_t start = 0; start <= body.size();) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, end - start);
    const auto eq = pair.find('=');
    if (eq != std::string::npos) {
      std::string value;
      for (std::size_t i = eq + 1; i < pair.size(); ++i) {
        if (pair[i] == '%' && i + 2 < pair.size()) {
          value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          value += pair[i];
        }
      }
      fields[pair.substr(0, eq)] = value;
    }
    start = end + 1;
  }
  return fields;
}

class WebhookProbes : public ::testing::Test {
 protected:
  ~WebhookProbes() override { runtime.shutdown(5s); }

  // One server for every host named; `answer` sees each request.
  void serve(std::vector<std::string> hosts, std::function<test::RawReply(const test::RawRequest&)> answer) {
    auto served = test::serve_hosts(ca, hosts, std::move(answer));
    server = std::move(served.server);
    options = std::move(served.options);
  }
  void serve(std::vector<std::string> hosts, int status, std::string body) {
    serve(std::move(hosts), [status, body](const test::RawRequest&) {
      return test::RawReply::text(status, body, {{"Content-Type", "application/json"}});
    });
  }
  template <class Body>
  auto run(Body body) {
    return asio::co_spawn(runtime.executor(), body(), asio::use_future).get();
  }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000h;
  AccessTokenCache tokens{[this] { return now; }};
  test::TestCa ca;
  std::unique_ptr<test::RawHttpServer> server;
  http::HttpClientOptions options;
  AsyncRuntime runtime{1, 1};
};

ChannelSettings teams(std::string app_id, std::string tenant = "") {
  OrderedJson config = {{"app_id", app_id}};
  if (!tenant.empty()) config["tenant_id"] = tenant;
  return ChannelSettings{"msteams", config, {{"app_password", "s3cret&=+"}}};
}

TEST_F(WebhookProbes, TeamsAsksTheBotFrameworkTenantForATokenAndJudgesTheAnswer) {
  const struct {
    int status;
    std::string body, expected;
  } cases[] = {
      {200, R"({"token_type":"Bearer","expires_in":3599,"access_token":"eyJ0"})", ""},
      {400, R"({"error":"invalid_client"})", "Microsoft rejected this App ID, App password or Tenant ID."},
      {401, "", "Microsoft rejected this App ID, App password or Tenant ID."},
      {503, "busy", "Microsoft sign-in answered HTTP 503."},
      {200, R"({"access_token":7})", "Microsoft sign-in returned no token."},
      {200, "not json", "Microsoft sign-in returned no token."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    AccessTokenCache fresh;
    serve({"login.microsoftonline.com"}, tc.status, tc.body);
    EXPECT_EQ(outcome(run([&] { return check_msteams_settings(teams("0000-abcd"), fresh, options); })), tc.expected);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/botframework.com/oauth2/v2.0/token");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body,
              "grant_type=client_credentials&client_id=0000-abcd&client_secret=s3cret%26%3D%2B&scope="
              "https%3A%2F%2Fapi.botframework.com%2F.default");
  }
}

TEST_F(WebhookProbes, TeamsRefusesABadAppIdOrTenantBeforeAnyRequest) {
  serve({"login.microsoftonline.com"}, 200, R"({"access_token":"t"})");
  const struct {
    ChannelSettings settings;
    std::string expected;
  } cases[] = {
      {ChannelSettings{"msteams", OrderedJson::object(), {{"app_password", "x"}}}, "Enter the App ID."},
      {teams("  "), "Enter the App ID."},
      {teams("0000 abcd"), "The App ID is a GUID from the Azure Bot's Configuration page."},
      {ChannelSettings{"msteams", {{"app_id", "abc"}}, {}}, "Enter the App password."},
      {teams("abc", "contoso_tenant"), "The Tenant ID is a GUID or a domain such as contoso.onmicrosoft.com."},
      {teams("abc", "evil.example/x?"), "The Tenant ID is a GUID or a domain such as contoso.onmicrosoft.com."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    EXPECT_EQ(outcome(run([&] { return check_msteams_settings(tc.settings, tokens, options); })), tc.expected);
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(WebhookProbes, ATeamsTokenIsKeptPerTenantAndAppUntilFiveMinutesBeforeItExpires) {
  int issued = 0;
  serve({"login.microsoftonline.com"}, [&issued](const test::RawRequest&) {
    return test::RawReply::text(200, fmt::format(R"({{"access_token":"t{}","expires_in":3600}})", ++issued));
  });
  const auto token = [&](ChannelSettings settings) {
    auto got = run([&] { return msteams_token(settings, tokens, options); });
    return got ? *got : got.error().message;
  };
  EXPECT_EQ(token(teams("app")), "t1");
  now += 3299s;  // 301 s left: still good
  EXPECT_EQ(token(teams("app")), "t1");
  EXPECT_EQ(token(teams("app", "contoso.onmicrosoft.com")), "t2");  // another tenant, its own token
  now += 1s;  // 300 s left: fetched again
  EXPECT_EQ(token(teams("app")), "t3");
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/contoso.onmicrosoft.com/oauth2/v2.0/token");
  tokens.forget("msteams");
  EXPECT_EQ(token(teams("app")), "t4");
}

ChannelSettings graph(std::string resource) {
  return ChannelSettings{"msgraph-webhook",
                         {{"tenant_id", "7f1e-tenant"}, {"client_id", "c1d2"}, {"resource", std::move(resource)}},
                         {{"client_secret", "sh+h"}}};
}

TEST_F(WebhookProbes, GraphSignsInThenReadsTheWatchedResourceOnce) {
  std::atomic<int> read_status{200};
  std::string read_body = "{}";
  serve({"login.microsoftonline.com", "graph.microsoft.com"}, [&](const test::RawRequest& r) {
    if (r.target.ends_with("/oauth2/v2.0/token")) return test::RawReply::text(200, R"({"access_token":"gt"})");
    return test::RawReply::text(read_status, read_body, {{"Content-Type", "application/json"}});
  });
  const struct {
    std::string resource;
    int status;
    std::string body, target, expected;
  } cases[] = {
      {" /users/me@example.com/mailFolders/inbox/messages ", 200, R"({"value":[]})",
       "/v1.0/users/me@example.com/mailFolders/inbox/messages?$top=1", ""},
      {"chats/19:abc/messages?$filter=x", 200, "{}", "/v1.0/chats/19:abc/messages?$filter=x&$top=1", ""},
      {"users/x/messages", 401, "{}", "/v1.0/users/x/messages?$top=1",
       "Microsoft rejected this Tenant ID, Client ID or Client secret."},
      {"users/x/messages", 403, R"({"error":{"code":"Forbidden","message":"Access is denied."}})",
       "/v1.0/users/x/messages?$top=1",
       "The app may not read this resource. Grant the application permission with admin consent (Access is denied.)."},
      {"users/x/messages", 404, "<html/>", "/v1.0/users/x/messages?$top=1",
       "Microsoft Graph does not know this resource (request failed)."},
      {"users/x/messages", 429, R"({"error":{"message":")" + std::string(250, 'm') + R"("}})",
       "/v1.0/users/x/messages?$top=1", "Microsoft Graph answered HTTP 429: " + std::string(200, 'm')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.resource + " " + std::to_string(tc.status));
    read_status = tc.status;
    read_body = tc.body;
    const std::size_t before = server->requests().size();
    EXPECT_EQ(outcome(run([&] { return check_msgraph_settings(graph(tc.resource), options); })), tc.expected);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), before + 2);
    const auto& sign_in = requests[before];
    EXPECT_EQ(sign_in.target, "/7f1e-tenant/oauth2/v2.0/token");
    EXPECT_EQ(sign_in.body, "grant_type=client_credentials&client_id=c1d2&client_secret=sh%2Bh&scope="
                            "https%3A%2F%2Fgraph.microsoft.com%2F.default");
    const auto& read = requests[before + 1];
    EXPECT_EQ(read.method, "GET");
    EXPECT_EQ(read.target, tc.target);
    EXPECT_EQ(read.header("Authorization"), "Bearer gt");
    EXPECT_EQ(read.header("Prefer"), "outlook.body-content-type=\"text\"");
  }
}

TEST_F(WebhookProbes, GraphRefusesItsSettingsInOrderBeforeAnyRequest) {
  serve({"login.microsoftonline.com", "graph.microsoft.com"}, 200, "{}");
  const std::string path_sentence =
      "Enter the Resource as a Microsoft Graph path, such as /users/you@contoso.com/mailFolders/inbox/messages.";
  auto no_tenant = graph("users/x/messages");
  no_tenant.config.erase("tenant_id");
  auto bad_client = graph("users/x/messages");
  bad_client.config["client_id"] = "c1/../d2";
  auto no_secret = graph("users/x/messages");
  no_secret.secrets.clear();
  const struct {
    ChannelSettings settings;
    std::string expected;
  } cases[] = {
      {graph(" "), "Enter the Resource to watch."},
      {graph("///"), path_sentence},
      {graph("https://graph.microsoft.com/v1.0/me"), path_sentence},
      {graph("users/../admin"), path_sentence},
      {graph("users/x#y"), path_sentence},
      {graph("users\\x"), path_sentence},
      {graph("users/x\u00a0y"), path_sentence},
      {no_tenant, "Enter the Tenant ID."},
      {bad_client, "The Client ID is a GUID from the app registration's Overview page."},
      {no_secret, "Enter the Client secret."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    EXPECT_EQ(outcome(run([&] { return check_msgraph_settings(tc.settings, options); })), tc.expected);
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(graph_resource_path("//chats/1/messages/", false), "chats/1/messages/");
  EXPECT_EQ(graph_resource_path("chats/1/messages?$top=2", false), std::nullopt);
}

// A service-account key file as Google gives it, with a fresh RSA key.
struct ServiceAccount {
  ServiceAccount() {
    EVP_PKEY* made = EVP_RSA_gen(2048);
    key.reset(made);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, made, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
  }
  std::string file(std::string email, bool with_key_id = true, std::string private_key = "") const {
    OrderedJson json = {{"type", "service_account"},
                        {"project_id", "quon-chat"},
                        {"client_email", std::move(email)},
                        {"private_key", private_key.empty() ? pem : private_key}};
    if (with_key_id) json["private_key_id"] = "kid-1";
    return json.dump();
  }
  // Whether the assertion is signed by this key.
  bool signed_here(std::string_view assertion) const {
    const auto dot = assertion.rfind('.');
    const auto signature = base64url_decode(assertion.substr(dot + 1));
    if (!signature) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool good = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                                       reinterpret_cast<const unsigned char*>(assertion.data()), dot) == 1;
    EVP_MD_CTX_free(context);
    return good;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string pem;
};

const ServiceAccount& service_account() {
  static const ServiceAccount account;
  return account;
}

ChannelSettings google_chat(std::string key_file, std::string project = "") {
  OrderedJson config = OrderedJson::object();
  if (!project.empty()) config["project_number"] = project;
  return ChannelSettings{"googlechat", config, {{"service_account", std::move(key_file)}}};
}

// The JSON of one part of a JWT.
OrderedJson jwt_part(std::string_view assertion, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = assertion.find('.', start) + 1;
  const auto end = assertion.find('.', start);
  return OrderedJson::parse(base64url_decode(assertion.substr(start, end - start)).value_or("null"));
}

TEST_F(WebhookProbes, GoogleChatSignsAnAssertionWithTheKeyAndExchangesIt) {
  const auto& account = service_account();
  serve({"oauth2.googleapis.com"}, 200, R"({"access_token":"ya29.x","expires_in":3599,"token_type":"Bearer"})");
  const auto before = now_unix_ms() / 1000;
  EXPECT_EQ(outcome(run([&] { return check_googlechat_settings(google_chat(account.file("bot@quon.iam.example.com"), "1234"), tokens, options); })), "");
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/token");
  auto fields = form_fields(requests[0].body);
  EXPECT_EQ(fields["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  const std::string assertion = fields["assertion"];
  EXPECT_TRUE(account.signed_here(assertion));
  EXPECT_EQ(jwt_part(assertion, 0).dump(), R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})");
  const OrderedJson claims = jwt_part(assertion, 1);
  EXPECT_EQ(claims["iss"], "bot@quon.iam.example.com");
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/chat.bot");
  EXPECT_EQ(claims["aud"], "https://oauth2.googleapis.com/token");
  EXPECT_GE(claims["iat"].get<std::uint64_t>(), before);
  EXPECT_EQ(claims["exp"].get<std::uint64_t>(), claims["iat"].get<std::uint64_t>() + 3600);
  std::vector<std::string> order;
  for (auto it = claims.begin(); it != claims.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"iss", "scope", "aud", "iat", "exp"}));

  // Escaped line breaks sign alike; a key without an id gives a two-member header.
  std::string escaped = account.pem;
  for (auto at = escaped.find('\n'); at != std::string::npos; at = escaped.find('\n', at + 2)) escaped.replace(at, 1, "\\n");
  EXPECT_EQ(outcome(run([&] { return check_googlechat_settings(google_chat(account.file("other@quon.iam.example.com", false, escaped)), tokens, options); })), "");
  const std::string second = form_fields(server->requests().at(1).body)["assertion"];
  EXPECT_TRUE(account.signed_here(second));
  EXPECT_EQ(jwt_part(second, 0).dump(), R"({"alg":"RS256","typ":"JWT"})");
}

TEST_F(WebhookProbes, GoogleChatNamesWhatIsWrongWithThePastedKeyOrTheAnswer) {
  const auto& account = service_account();
  std::atomic<int> status{200};
  std::string body;
  serve({"oauth2.googleapis.com"}, [&](const test::RawRequest&) { return test::RawReply::text(status, body); });
  const std::string no_key = R"({"type":"service_account","client_email":"bot@x.example","private_key":"none"})";
  const std::string pem_body_not_base64 =
      R"({"type":"service_account","client_email":"b@x","private_key":"-----BEGIN PRIVATE KEY-----\n!!!\n-----END PRIVATE KEY-----\n"})";
  const std::string not_rsa =
      R"({"type":"service_account","client_email":"b@x","private_key":"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"})";
  const struct {
    ChannelSettings settings;
    int status;
    std::string body, expected;
    bool sent;
  } cases[] = {
      {ChannelSettings{"googlechat", OrderedJson::object(), {}}, 200, "", "Enter the Service account key.", false},
      {google_chat("{\"type\":"), 200, "", "Paste the whole service account JSON key file.", false},
      {google_chat(R"({"type":"authorized_user","client_email":"x"})"), 200, "",
       "This JSON is not a service account key. Create a key under IAM → Service accounts → Keys.", false},
      {google_chat("[1]"), 200, "", "This JSON is not a service account key. Create a key under IAM → Service accounts → Keys.", false},
      {google_chat(account.file("no-at-sign")), 200, "", "The service account key has no client_email.", false},
      {google_chat(no_key), 200, "", "The service account key has no private_key.", false},
      {google_chat(pem_body_not_base64), 200, "", "The private key is not a PEM key.", false},
      {google_chat(not_rsa), 200, "", "The private key is not a PKCS#8 RSA key.", false},
      {google_chat(account.file("a@x.example"), "12-34"), 200, "",
       "The Project number is the numeric id on the Google Cloud dashboard, not the project id.", false},
      {google_chat(account.file("b@x.example")), 400, R"({"error":"invalid_grant"})", "Google rejected this service account key.", true},
      {google_chat(account.file("c@x.example")), 401, "", "Google rejected this service account key.", true},
      {google_chat(account.file("d@x.example")), 403, "", "Google sign-in answered HTTP 403.", true},
      {google_chat(account.file("e@x.example")), 200, R"({"token_type":"Bearer"})", "Google sign-in returned no token.", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    status = tc.status;
    body = tc.body;
    const std::size_t before = server->requests().size();
    EXPECT_EQ(outcome(run([&] { return check_googlechat_settings(tc.settings, tokens, options); })), tc.expected);
    EXPECT_EQ(server->requests().size(), before + (tc.sent ? 1 : 0));
  }
}

TEST_F(WebhookProbes, AGoogleChatTokenIsSharedPerServiceAccountUntilFiveMinutesBeforeItExpires) {
  const auto& account = service_account();
  int issued = 0;
  bool with_lifetime = true;
  serve({"oauth2.googleapis.com"}, [&](const test::RawRequest&) {
    ++issued;
    return test::RawReply::text(200, with_lifetime ? fmt::format(R"({{"access_token":"g{}","expires_in":600}})", issued)
                                                   : fmt::format(R"({{"access_token":"g{}"}})", issued));
  });
  const auto token = [&](std::string email) {
    auto got = run([&] { return googlechat_token(google_chat(account.file(email)), tokens, options); });
    return got ? *got : got.error().message;
  };
  EXPECT_EQ(token("bot@x.example"), "g1");
  EXPECT_EQ(token("bot@x.example"), "g1");  // a second connection of the same account
  now += 299s;                              // 301 s left
  EXPECT_EQ(token("bot@x.example"), "g1");
  now += 1s;  // 300 s left
  with_lifetime = false;
  EXPECT_EQ(token("bot@x.example"), "g2");
  now += 3299s;  // kept for 3600 s when the answer gives no lifetime
  EXPECT_EQ(token("bot@x.example"), "g2");
  now += 1s;
  EXPECT_EQ(token("bot@x.example"), "g3");
  EXPECT_EQ(issued, 3);
}

ChannelSettings whatsapp(std::string phone_id) {
  return ChannelSettings{"whatsapp-cloud",
                         {{"phone_number_id", std::move(phone_id)}},
                         {{"access_token", "EAAG"}, {"app_secret", "as"}, {"verify_token", "vt"}}};
}

TEST_F(WebhookProbes, WhatsAppCloudReadsTheNumberWithItsToken) {
  const struct {
    int status;
    std::string body, expected;
  } cases[] = {
      {200, R"({"display_phone_number":"+55 11 4000-0000","id":"1098"})", ""},
      {200, R"({"id":"1098"})", ""},
      {400, R"({"error":{"message":"Unsupported get request.","code":100}})",
       "Meta does not accept this Phone number ID for this token (Unsupported get request.)."},
      {403, R"({"error":{"message":"No permission","code":100}})", "WhatsApp refused the request (Meta error 100: No permission)."},
      {400, R"({"error":{"message":"Token expired","code":190}})", "Meta rejected this access token."},
      {400, R"({"error":{"message":"x","code":131047}})",
       "WhatsApp only allows a free reply within 24 hours of the person's last message (Meta error 131047)."},
      {401, "not json", "Meta rejected this access token."},
      {500, "<html>oops</html>", "WhatsApp answered HTTP 500."},
      {400, R"({"error":{"message":")" + std::string(300, 'q') + R"(","code":33}})",
       "WhatsApp refused the request (Meta error 33: " + std::string(160, 'q') + ")."},
      {418, R"({"error":{"message":"no code here"}})", "WhatsApp answered HTTP 418."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    serve({"graph.facebook.com"}, tc.status, tc.body);
    EXPECT_EQ(outcome(run([&] { return check_whatsapp_cloud_settings(whatsapp(" 1098 "), options); })), tc.expected);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v24.0/1098?fields=display_phone_number");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer EAAG");
  }
  serve({"graph.facebook.com"}, 200, R"({"id":"1098"})");
  auto got = run([&] { return whatsapp_cloud_check_number("1098", "EAAG", 15s, options); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "1098");  // no display number: the id itself
}

TEST_F(WebhookProbes, WhatsAppCloudAsksForTheNumberIdAndThenEachSecretInOrder) {
  serve({"graph.facebook.com"}, 200, "{}");
  const auto without = [](std::string key) {
    auto s = whatsapp("1098");
    s.secrets.erase(key);
    return s;
  };
  const struct {
    ChannelSettings settings;
    std::string expected;
  } cases[] = {
      {whatsapp(""), "Enter the Phone number ID."},
      {whatsapp("+55 11 4000"), "The Phone number ID is the number shown under WhatsApp → API Setup, not the phone number itself."},
      {without("access_token"), "Enter the Access token."},
      {without("app_secret"), "Enter the App secret."},
      {without("verify_token"), "Enter the Verify token."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    EXPECT_EQ(outcome(run([&] { return check_whatsapp_cloud_settings(tc.settings, options); })), tc.expected);
  }
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace qv::channels
