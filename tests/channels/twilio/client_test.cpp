// Twilio's REST client and webhook signatures: the signatures checked against the ones
// Twilio's own Python library computes, the settings and number rules, how Twilio's answers
// become sentences, and SMS sends and webhook changes against the scripted REST peer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <fstream>

#include "app/async/runtime.h"
#include "app/channels/twilio/client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/twilio_peer.h"

namespace qv::channels {
using namespace twilio;
namespace {

using namespace std::chrono_literals;
using test::FormPairs;

// Runs a coroutine on the runtime and blocks the calling thread until it ends. An exception from
// the task is thrown again by get(). Call it from the test's thread, not from a coroutine on the
// same runtime, whose worker it would block.
template <class T>
T run_on(AsyncRuntime& runtime, Task<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

// The signatures RequestValidator computes for (token, url, params) cases.
std::vector<std::string> sdk_signatures(const Json& cases) {
  test::TempDir dir;
  const auto input = dir.path() / "cases.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement. With a
  // named stream still open, the script could read a file that is cut short.
  std::ofstream(input) << cases.dump();
  // The single quotes keep paths with spaces in one piece for the shell that popen starts.
  const std::string command = "/usr/bin/python3 '" + test::source_path("tests/support/twilio_signatures.py").string() +
                              "' < '" + input.string() + "'";
  std::string output;
  // If the pipe cannot be opened, output stays empty and the check on the parsed result below
  // reports it.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    // Reads until fread returns 0, which has to come before pclose: closing the pipe early could
    // stop the script while it is still writing.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << "the Twilio library did not run";
  }
  // With exceptions turned off, bad output gives a discarded value, which is not an array. The
  // test then fails with the output in its message and not with a parse exception.
  const Json parsed = Json::parse(output, nullptr, false);
  EXPECT_TRUE(parsed.is_array() && parsed.size() == cases.size()) << output;
  // The fallback has one empty signature for each case, so a caller that indexes by case stays
  // within the vector. An array of the wrong length is returned as it is, and callers must check
  // the size.
  return parsed.is_array() ? parsed.get<std::vector<std::string>>() : std::vector<std::string>(cases.size());
}

// Keeps only the encoded body and drops the signature made with it, so that each case can pair a
// body with a header of its own choice.
std::string form_body(const FormPairs& pairs) { return test::twilio_signed_form("", pairs).body; }

TEST(TwilioSignature, MatchesTheSdkAndChecksTheWholeRequest) {
  const std::string token(test::kTwilioToken);
  const std::string hook = "https://tunnel.example/hooks/c0ffee/s3cret";
  // The ampersand and the spaces in SpeechResult are changed by form encoding. The signature
  // covers the decoded values, so a request passes only if its body is decoded before it is
  // checked.
  const FormPairs call = {{"To", "+15550001111"}, {"From", "+15552223333"}, {"CallSid", "CA42"},
                          {"SpeechResult", "hello & goodbye"}, {"AccountSid", "AC1"}};
  // The same fields from last to first. They must give the same signature, which means the order
  // of arrival plays no part in it.
  FormPairs reversed(call.rbegin(), call.rend());
  // Turns the pairs into the object the script reads. A name that came twice would keep only its
  // last value, and the fields of call are all different.
  auto params = [](const FormPairs& pairs) {
    Json out = Json::object();
    for (const auto& [k, v] : pairs) out[k] = v;
    return out;
  };
  // What the SDK signs: (token, url, params) in order.
  const Json signed_cases = Json::array({
      {{"token", token}, {"url", hook}, {"params", params(call)}},
      {{"token", token}, {"url", hook + "/speech?attempt=2&x=a%20b"}, {"params", params(call)}},
      {{"token", "another token"}, {"url", hook}, {"params", params(call)}},
      {{"token", token}, {"url", "https://tunnel.example:443/hooks/c0ffee/s3cret"}, {"params", params(call)}},
      {{"token", token}, {"url", "https://tunnel.example:8443/hooks/c0ffee/s3cret"}, {"params", params(call)}},
      {{"token", token}, {"url", "http://tunnel.example:80/hooks/c0ffee/s3cret"}, {"params", params(call)}},
      {{"token", token}, {"url", hook + "?CallSid=CA42"}, {"params", Json::object()}},
  });
  const auto sdk = sdk_signatures(signed_cases);
  // The indexes 0 to 6 below follow the order of signed_cases: plain, with a query, another token,
  // :443, :8443, http with :80, and an address without fields. A case put in the middle would
  // shift all later ones. Stopping here keeps a short answer from being indexed.
  ASSERT_EQ(sdk.size(), 7u);
  EXPECT_EQ(twilio_signature(token, hook, call), sdk[0]);
  EXPECT_EQ(twilio_signature(token, hook, reversed), sdk[0]);
  EXPECT_EQ(twilio_signature(token, hook + "/speech?attempt=2&x=a%20b", call), sdk[1]);

  std::string flipped = sdk[0];
  // Picks a letter that is sure to differ from the one there: B in place of A, and A in place of
  // anything else. The length stays the same, so only a comparison of the content can refuse it.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string method, url;
    FormPairs body;
    // Without a value the header is left out of the request altogether, which is a different case
    // from a header that holds only white space.
    std::optional<std::string> header;
    std::string token;
    bool valid;
  } cases[] = {
      {"the SDK's signature", "POST", hook, call, sdk[0], token, true},
      {"fields in another order", "POST", hook, reversed, sdk[0], token, true},
      {"surrounding white space in the header", "POST", hook, call, "  " + sdk[0] + " ", token, true},
      {"the full address with its query", "POST", hook + "/speech?attempt=2&x=a%20b", call, sdk[1], token, true},
      {"the address without the query it was signed with", "POST", hook + "/speech", call, sdk[1], token, false},
      {"a flipped byte", "POST", hook, call, flipped, token, false},
      {"one field changed", "POST", hook, {{"To", "+15550001111"}, {"From", "+15559999999"}, {"CallSid", "CA42"},
                                           {"SpeechResult", "hello & goodbye"}, {"AccountSid", "AC1"}},
       sdk[0], token, false},
      {"one field more", "POST", hook, [&] { FormPairs p = call; p.emplace_back("Extra", "1"); return p; }(), sdk[0],
       token, false},
      {"a missing header", "POST", hook, call, std::nullopt, token, false},
      {"a blank header", "POST", hook, call, "   ", token, false},
      {"another account's token", "POST", hook, call, sdk[2], token, false},
      {"no auth token", "POST", hook, call, sdk[0], "", false},
      {"signed with :443, received without a port", "POST", hook, call, sdk[3], token, true},
      {"signed without a port, received with :443", "POST", "https://tunnel.example:443/hooks/c0ffee/s3cret", call,
       sdk[0], token, true},
      {"signed with :8443, received without a port", "POST", hook, call, sdk[4], token, false},
      {"http signed with :80, received without a port", "POST", "http://tunnel.example/hooks/c0ffee/s3cret", call,
       sdk[5], token, true},
      {"a GET signed over its address alone", "GET", hook + "?CallSid=CA42", call, sdk[6], token, true},
      {"a GET signed with body fields", "GET", hook + "?CallSid=CA42", call, sdk[0], token, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case sends its fields as the body, GET included. The GET passes with sdk[6], signed
    // without params, and fails with sdk[0], signed over these fields, so for a GET the body takes
    // no part in the signature.
    IngressRequest request{.method = tc.method, .body = form_body(tc.body), .url = tc.url};
    if (tc.header) request.headers.emplace_back("x-twilio-signature", *tc.header);
    // The address is tried as received and also with its default port added or removed. That is
    // why sdk[3], signed with :443, passes for an address without a port, while sdk[4], signed
    // with :8443, does not.
    EXPECT_EQ(twilio_signature_valid(tc.token, request), tc.valid);
  }
}

TEST(TwilioSignature, DefaultPortTwins) {
  const struct {
    std::string url;
    // The same address with the scheme's default port added if it had none, or removed if it was
    // written out. There is no twin for another port, for a colon without a number or for a scheme
    // other than http and https. Port 443 is not the default of http, so that case has none
    // either.
    std::optional<std::string> twin;
  } cases[] = {
      {"https://a.example/x?y=1", "https://a.example:443/x?y=1"},
      {"https://a.example:443/x", "https://a.example/x"},
      {"https://a.example:8443/x", std::nullopt},
      {"https://a.example:/x", std::nullopt},
      {"http://a.example", "http://a.example:80"},
      {"http://a.example:80?q", "http://a.example?q"},
      {"http://a.example:443/x", std::nullopt},
      {"ftp://a.example/x", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    // The port must go right after the host, wherever the host ends: before a path, before a query
    // without a path, or at the end of the address.
    EXPECT_EQ(twilio_default_port_twin(tc.url), tc.twin);
  }
}

// Places the values where sms_settings looks for them: the SID and the number in the config, the
// token among the secrets. The default token lets a case about the other two leave it out.
ChannelSettings twilio_settings(std::string sid, std::string number, std::string token = "tok") {
  return ChannelSettings{"sms", Json{{"account_sid", sid}, {"number", number}}, {{"auth_token", token}}};
}

TEST(TwilioSettingsRules, TheSidTokenAndNumberAreCheckedInOrder) {
  // 32 hexadecimal digits in both cases. With AC in front they make the 34 characters of a valid
  // SID. The cases below take one digit away, add one, or swap one for a g so that only the
  // alphabet is wrong.
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  const std::string long_sid = "Enter the Account SID from the Twilio Console. It starts with AC and has 34 characters.";
  const std::string bad_number = "Enter the Twilio number in international format, like +15551234567.";
  const struct {
    ChannelSettings settings;
    // A number is reduced to its plus sign and digits before it is judged, so spaces, dots,
    // brackets and hyphens do no harm. Eight digits pass, while 7 and 16 are refused, as are a
    // letter and a missing plus sign.
    std::string outcome;  // the number, or the sentence
  } cases[] = {
      {twilio_settings("AC" + hex32, "+1 (555) 123-4567"), "+15551234567"},
      {twilio_settings("AC" + hex32, " +1.555.123.4567 "), "+15551234567"},
      {twilio_settings("", "+15551234567"), "Enter the Account SID."},
      {twilio_settings("AC" + hex32.substr(1), "+15551234567"), long_sid},
      {twilio_settings("AC" + hex32 + "0", "+15551234567"), long_sid},
      {twilio_settings("AC" + hex32.substr(1) + "g", "+15551234567"), long_sid},
      {twilio_settings("XX" + hex32, "+15551234567"), long_sid},
      {twilio_settings("AC" + hex32, "+15551234567", " "), "Enter the Auth token."},
      {twilio_settings("AC" + hex32, ""), "Enter the Twilio number."},
      {twilio_settings("AC" + hex32, "15551234567"), bad_number},
      {twilio_settings("AC" + hex32, "+1234567"), bad_number},
      {twilio_settings("AC" + hex32, "+12345678"), "+12345678"},
      {twilio_settings("AC" + hex32, "+1234567890123456"), bad_number},
      {twilio_settings("AC" + hex32, "+12345678901234a"), bad_number},
      // The first fault is the one reported.
      {twilio_settings("AC1", "555"), long_sid},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.settings.config.dump());
    auto read = sms_settings(tc.settings);
    EXPECT_EQ(read ? read->number : read.error().message, tc.outcome);
  }
  // A token pasted with spaces or a newline around it is stored trimmed. A token of white space
  // alone counts as missing, as the table shows.
  auto trimmed = sms_settings(twilio_settings("AC" + hex32, "+15551234567", "  tok \n"));
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(trimmed->auth_token, "tok");
}

TEST(TwilioAnswers, BecomeJsonOrTheSentencesPeopleRead) {
  // Longer than the 160 characters of Twilio's message that may appear in a sentence, so the cut
  // can be seen.
  const std::string long_message(200, 'm');
  const struct {
    int status;
    // For a success the outcome is the parsed body, and a body that is not JSON becomes null and
    // not an error. For a refusal, Twilio's message is used only if it is a string. Otherwise the
    // sentence ends in request failed. The statuses 429, 503 and 401 have fixed sentences that
    // ignore the body.
    std::string body, outcome;
  } cases[] = {
      {200, R"({"sid":"AC1"})", R"({"sid":"AC1"})"},
      {201, "not json", "null"},
      {503, "", "Twilio is busy (HTTP 503). Retrying."},
      {429, R"({"message":"Too many"})", "Twilio is busy (HTTP 429). Retrying."},
      {401, R"({"message":"Authenticate"})", "Twilio rejected this Account SID and Auth token."},
      {400, Json{{"message", long_message}}.dump(),
       "Twilio refused the request (HTTP 400): " + long_message.substr(0, 160)},
      {404, "<html>Not here</html>", "Twilio refused the request (HTTP 404): request failed"},
      {403, R"({"message":7})", "Twilio refused the request (HTTP 403): request failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    auto read = twilio_read_response(tc.status, tc.body);
    EXPECT_EQ(read ? read->dump() : read.error().message, tc.outcome);
  }
  // The kind of an error is told from its sentence alone. Whoever rewords one of these sentences
  // must change is_twilio_connection_error with it, or a busy or unreachable Twilio would be taken
  // for a refusal of the message.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
           {"Twilio rejected this Account SID and Auth token.", true},
           {"Could not reach Twilio.", true},
           {"Twilio is busy (HTTP 503). Retrying.", true},
           {"Twilio refused the request (HTTP 400): The 'To' number is not valid", false},
           {"This Twilio account has no number +1555.", false}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_twilio_connection_error(text), expected);
  }
}

class TwilioRest : public ::testing::Test {
 protected:
  // Shuts the runtime down before any member is destroyed, so that no coroutine is left to use the
  // peer. The members then go in reverse order, the runtime before the peer, and their
  // declarations must keep this order.
  ~TwilioRest() override { runtime.shutdown(5s); }
  // The default matches the peer's account. A test passes another token to be rejected.
  TwilioSettings account(std::string token = std::string(test::kTwilioToken)) {
    return TwilioSettings{std::string(test::kTwilioSid), std::move(token), std::string(test::kTwilioNumber)};
  }
  // Points the client at the scripted peer, so that no request leaves the machine.
  TwilioApi api() const { return TwilioApi{.accounts = peer.accounts()}; }

  test::TwilioPeer peer;
  AsyncRuntime runtime{1, 1};
};

TEST_F(TwilioRest, TextsGoInPiecesOf1600CharactersInOrder) {
  // 3201 characters, two bytes each: pieces count characters, not bytes.
  std::string text;
  for (int i = 0; i < 3201; ++i) text += "é";
  ASSERT_TRUE(run_on(runtime, sms_send(api(), account(), "+15552223333", text)).ok());
  const auto posts = peer.calls_to("POST", "/Messages.json");
  ASSERT_EQ(posts.size(), 3u);
  // 3201 characters make two full pieces and one of a single character. Each character takes two
  // bytes in UTF-8, so the sizes below are 3200, 3200 and 2.
  const std::size_t lengths[] = {1600, 1600, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(posts[i].form.size(), 3u);
    EXPECT_EQ(posts[i].form[0], (std::pair<std::string, std::string>{"From", std::string(test::kTwilioNumber)}));
    EXPECT_EQ(posts[i].form[1], (std::pair<std::string, std::string>{"To", "+15552223333"}));
    EXPECT_EQ(posts[i].form[2].first, "Body");
    EXPECT_EQ(posts[i].form[2].second.size(), lengths[i] * 2);
  }

  ASSERT_TRUE(run_on(runtime, sms_send(api(), account(), "+15552223333", "")).ok());
  EXPECT_EQ(peer.calls_to("POST", "/Messages.json").size(), 3u);

  // A refused piece ends the send; the earlier ones stay sent.
  peer.refuse_sends({{400, R"({"message":"The message body is invalid"})"}});
  auto refused = run_on(runtime, sms_send(api(), account(), "+15552223333", std::string(2000, 'x')));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Twilio refused the request (HTTP 400): The message body is invalid");
  // 2000 characters would take two pieces, of 1600 and 400. The count rises from 3 to 4 only, so
  // the second piece was not posted after the first was refused. The peer counts refused requests
  // too.
  EXPECT_EQ(peer.calls_to("POST", "/Messages.json").size(), 4u);
  // A refusal of this message stands; one of the account or the network does not.
  EXPECT_TRUE(refused.error().refused_for_good());
  peer.refuse_sends({{503, "{}"}});
  auto busy = run_on(runtime, sms_send(api(), account(), "+15552223333", "hi"));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message, "Twilio is busy (HTTP 503). Retrying.");
  // The caller uses this to decide whether to try again. Were a busy answer marked as final, the
  // text would be given up although a later attempt could deliver it.
  EXPECT_FALSE(busy.error().refused_for_good());

  auto rejected = run_on(runtime, sms_send(api(), account("wrong"), "+15552223333", "hi"));
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().message, "Twilio rejected this Account SID and Auth token.");
  EXPECT_FALSE(rejected.error().refused_for_good());
  // Port 1 on loopback is an address where no server is expected, so the request fails before
  // there is any HTTP answer.
  auto unreachable = run_on(runtime, sms_send(TwilioApi{.accounts = "http://127.0.0.1:1/2010-04-01/Accounts"},
                                              account(), "+15552223333", "hi"));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message, "Could not reach Twilio.");
  EXPECT_FALSE(unreachable.error().refused_for_good());
}

TEST_F(TwilioRest, TheNumbersWebhookIsChangedThroughItsResource) {
  // The pairs are posted as they are given, in this order, so the caller decides which of the
  // number's settings change.
  TwilioPairs hook = {{"SmsUrl", "https://tunnel.example/hooks/a/b"}, {"SmsMethod", "POST"}};
  ASSERT_TRUE(run_on(runtime, twilio_configure_number(api(), account(), hook)).ok());
  const auto lookups = peer.calls_to("GET", "/IncomingPhoneNumbers.json");
  ASSERT_EQ(lookups.size(), 1u);
  // Changing a number takes two steps: a lookup by the number itself, then a post to the resource
  // whose id the lookup returned, here PN0011.
  EXPECT_EQ(lookups[0].query, (FormPairs{{"PhoneNumber", std::string(test::kTwilioNumber)}}));
  const auto changes = peer.calls_to("POST", "/IncomingPhoneNumbers/PN0011.json");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].form, hook);

  peer.set_owns_number(false);
  auto missing = run_on(runtime, twilio_configure_number(api(), account(), hook));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "This Twilio account has no number +15550001111.");
  // Still the one change from before. When the lookup finds nothing there is no resource to post
  // to, and the call ends with the sentence above.
  EXPECT_EQ(peer.calls_to("POST", "/IncomingPhoneNumbers/PN0011.json").size(), 1u);
}

}  // namespace
}  // namespace qv::channels
