/*
 * Tests requests that carry a credential from the vault: when they are refused, what is sent, and
 * that the secret is removed from what comes back. A local site echoes the authorization it
 * received, and under /forms/ followed by an index it writes the secret in the form at that index
 * of kWrittenForms. The test walks the same table, so both sides agree on the expected spelling.
 * The fixture's vault reads the fixture's own items and lock flag. The VaultRedaction tests at the
 * end call redact_vault_secret directly, with no site involved.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "app/core/base64.h"
#include "app/core/json.h"
#include "app/tools/web/authenticated_internal.h"
#include "app/tools/web/web.h"
#include "tests/support/limit_clock.h"
#include "tests/tools_web/web_fixture.h"

namespace qv::tools::web {
namespace {

using qv::test::RawReply;
using qv::test::RawRequest;
using test_support::WebSite;

constexpr std::string_view kToken = "tok-SECRET-123";

// The secret the site was sent: the bearer token, or the "account:secret" pair of Basic.
std::string sent_secret(const std::string& authorization) {
  // The offsets are the lengths of the scheme words with their space, 7 and 6. A missing header or
  // undecodable Basic data gives an empty secret.
  if (authorization.starts_with("Bearer ")) return authorization.substr(7);
  if (authorization.starts_with("Basic ")) return base64_decode(authorization.substr(6)).value_or("");
  return {};
}

std::string escaped_each(std::string_view value, const char* format) {
  std::ostringstream out;
  for (unsigned char c : value) out << fmt::format(fmt::runtime(format), static_cast<unsigned>(c));
  return out.str();
}

// The search goes on behind the inserted text, which matters when the replacement contains what is
// looked for. With "/" to "\/", "a/b" becomes "a\/b" and the next search starts at "b"; starting
// at the same place would never end. The text looked for must not be empty.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  return text;
}

// How sites write a secret back, each as a whole response body; `leak` is what no text of the
// answer may hold (the encoded secret when none is given).
struct WrittenForm {
  const char* name;
  // Plain function pointers suffice because the lambdas in the table capture nothing.
  std::string (*encode)(const std::string& secret);
  std::string (*body)(const std::string& encoded);
  std::string (*leak)(const std::string& secret) = nullptr;
};
// The text is put between the quotes without escaping. The encoders are responsible for what that
// yields, and the split forms use it to close one string and open the next.
std::string in_json(const std::string& encoded) { return R"({"echo":")" + encoded + R"("})"; }
// Puts the secret where a walk over values alone would miss it.
std::string as_key(const std::string& encoded) { return R"({")" + encoded + R"(":true})"; }
std::string in_text(const std::string& encoded) { return "you sent " + encoded + " just now"; }
// A call around an object is not JSON as a whole, although the site labels it so.
std::string in_jsonp(const std::string& encoded) { return R"(cb({"echo":")" + encoded + R"("});)"; }
// Two documents, one per line, so parsing the body as a single JSON value fails.
std::string in_ndjson(const std::string& encoded) { return "{\"n\":1}\n{\"echo\":\"" + encoded + "\"}\n"; }
std::string in_html(const std::string& encoded) { return "<p>Your key: <code>" + encoded + "</code></p>"; }
std::string json_escaped(const std::string& s) {
  // Lets the JSON library do the escaping, then cuts off the quotes that dump puts around a
  // string.
  const std::string quoted = OrderedJson(s).dump();
  return quoted.substr(1, quoted.size() - 2);
}
std::string first_half(const std::string& s) { return s.substr(0, s.size() / 2); }
// Both parts are cut at the same index, so without the inserted text they join to the original
// even for an odd length. The token of 14 bytes splits into "tok-SEC" and "RET-123".
std::string halves(const std::string& s, std::string_view between) {
  return first_half(s) + std::string(between) + s.substr(s.size() / 2);
}
// Every other character written by `format`, the rest as they are.
std::string every_other(const std::string& s, const char* format) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i)
    out += i % 2 == 0 ? escaped_each(s.substr(i, 1), format) : s.substr(i, 1);
  return out;
}
// Each byte in hex, the case of its digits alternating.
std::string mixed_case_hex(const std::string& s) {
  std::string out;
  // The case alternates per byte and not per digit: "k/" becomes "6b2F".
  for (std::size_t i = 0; i < s.size(); ++i) out += escaped_each(s.substr(i, 1), i % 2 == 0 ? "{:02x}" : "{:02X}");
  return out;
}
// The 54 filler bytes are 18 whole groups of three and take 72 characters. In lines of 76 the
// first break therefore falls after the first three bytes of the secret, and a search within
// single lines would miss it.
std::string base64_lines(const std::string& s) {
  // The secret's encoding starts four characters before the first break.
  const std::string encoded = base64_encode(std::string(54, 'x') + s);
  std::string out;
  for (std::size_t at = 0; at < encoded.size(); at += 76) out += encoded.substr(at, 76) + "\r\n";
  return out;
}
std::string named_references(const std::string& s) {
  std::string out;
  // One pass over the original characters, because a chain of replacements could escape the "&" of
  // references already written. Letters, digits and spaces stay, so the plain token changes at its
  // hyphens alone: tok&#45;SECRET&#45;123.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '/': out += "&sol;"; break;
      case '+': out += "&plus;"; break;
      case '=': out += "&equals;"; break;
      case ':': out += "&colon;"; break;
      case '-': out += "&#45;"; break;
      default: out += c;
    }
  }
  return out;
}
// The body is cut at the read limit halfway through the secret.
constexpr std::size_t kReadLimit = 350'000;
std::string cut_halfway(const std::string& encoded) {
  // For the 14-byte token the filler is 349,993 bytes long, which leaves room for exactly seven
  // bytes of the secret before the limit. The constant has to follow the reader's own limit, or
  // the cut would miss the secret.
  return std::string(kReadLimit - encoded.size() / 2, 'a') + encoded + " and more after it";
}
// The position of a row is its address on the site, so rows can be added or moved freely. In the
// rows that cut or split the secret, the whole of it never appears in one string. They name
// first_half as the leak, because a search for the full encoding would pass even with half the
// secret in view.
const WrittenForm kWrittenForms[] = {
    {"every character as \\u", [](const std::string& s) { return escaped_each(s, "\\u{:04x}"); }, in_json},
    {"every character as \\u, capital hex", [](const std::string& s) { return escaped_each(s, "\\u{:04X}"); }, in_json},
    {"PHP's \\/", [](const std::string& s) { return replaced(json_escaped(s), "/", "\\/"); }, in_json},
    {"Go's \\u0026 \\u003c \\u003e",
     [](const std::string& s) {
       return replaced(replaced(replaced(json_escaped(s), "&", "\\u0026"), "<", "\\u003c"), ">", "\\u003e");
     },
     in_json},
    {"escaped in an object key", [](const std::string& s) { return escaped_each(s, "\\u{:04x}"); }, as_key},
    {"percent-encoded", [](const std::string& s) { return escaped_each(s, "%{:02X}"); }, in_text},
    {"percent-encoded, small hex", [](const std::string& s) { return escaped_each(s, "%{:02x}"); }, in_text},
    {"percent-encoded as in a form", [](const std::string& s) {
       std::string out;
       // Letters and digits stay, a space becomes "+" and the rest is percent-encoded, a real "+"
       // included: "c+d e=f" becomes c%2Bd+e%3Df.
       for (unsigned char c : s) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : c == ' ' ? "+" : fmt::format("%{:02X}", c);
       return out;
     }, in_text},
    {"base64", [](const std::string& s) { return base64_encode(s); }, in_text},
    {"base64url", [](const std::string& s) { return base64url_encode(s); }, in_json},
    {"hex", [](const std::string& s) { return escaped_each(s, "{:02x}"); }, in_text},
    {"HEX", [](const std::string& s) { return escaped_each(s, "{:02X}"); }, in_json},
    {"JSONP, some characters as \\u", [](const std::string& s) { return every_other(s, "\\u{:04x}"); }, in_jsonp},
    {"NDJSON, some characters as \\u", [](const std::string& s) { return every_other(s, "\\u{:04X}"); }, in_ndjson},
    {"plain text, some characters as \\u", [](const std::string& s) { return every_other(s, "\\u{:04x}"); }, in_text},
    {"\\u escaped twice, JSON in a JSON string", [](const std::string& s) { return escaped_each(s, "\\\\u{:04x}"); },
     in_json},
    {"percent-encoded, hex case mixed",
     [](const std::string& s) {
       std::string out;
       for (std::size_t i = 0; i < s.size(); ++i) out += escaped_each(s.substr(i, 1), i % 2 == 0 ? "%{:02x}" : "%{:02X}");
       return out;
     },
     in_text},
    {"percent-encoded in part", [](const std::string& s) { return every_other(s, "%{:02X}"); }, in_text},
    {"percent-encoded twice", [](const std::string& s) { return escaped_each(s, "%25{:02X}"); }, in_text},
    {"base64 one byte into a longer text", [](const std::string& s) { return base64_encode("x" + s); }, in_text},
    {"base64 two bytes into a longer text", [](const std::string& s) { return base64_encode("xy" + s + "!"); }, in_json},
    {"base64url inside a JWT-like blob",
     [](const std::string& s) {
       // Base64 packs three bytes into four characters, so a secret is spelled differently at each
       // offset modulo three. The two rows above shift it by one and by two bytes. Here it follows
       // the eight bytes of {"sub":" and is again shifted by two, with more text after it, inside
       // the middle one of three dotted parts.
       return base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(R"({"sub":")" + s + R"(","n":1})") + ".c2ln";
     },
     in_json},
    {"base64 of a Basic pair", [](const std::string& s) { return base64_encode("ana:" + s); }, in_text},
    {"base64 wrapped into lines", base64_lines, in_text},
    {"hex with colons",
     [](const std::string& s) {
       // The format adds a colon after each byte, so the last one is cut off.
       std::string out = escaped_each(s, "{:02x}:");
       return out.substr(0, out.size() - 1);
     },
     in_text},
    {"hex as \\x escapes", [](const std::string& s) { return escaped_each(s, "\\x{:02x}"); }, in_text},
    {"hex, case mixed", mixed_case_hex, in_json},
    {"decimal character references", [](const std::string& s) { return escaped_each(s, "&#{};"); }, in_html},
    {"hex character references", [](const std::string& s) { return escaped_each(s, "&#x{:X};"); }, in_html},
    {"named character references", named_references, in_html},
    {"character references in a JSON string", [](const std::string& s) { return escaped_each(s, "&#{};"); }, in_json},
    {"a zero-width space inside", [](const std::string& s) { return halves(s, "\u200b"); }, in_text},
    {"a soft hyphen inside, as \\u", [](const std::string& s) { return halves(s, "\\u00ad"); }, in_json},
    {"cut at the read limit halfway through", [](const std::string& s) { return s; }, cut_halfway, first_half},
    {"split over two strings of an array", [](const std::string& s) { return halves(s, R"(",")"); },
     [](const std::string& e) { return R"({"echo":[")" + e + R"("]})"; }, first_half},
    {"split over two members", [](const std::string& s) { return halves(s, R"(","rest":")"); }, in_json, first_half},
    {"split over two strings of a script", [](const std::string& s) { return halves(s, R"(" + ")"); },
     [](const std::string& e) { return R"(var key = ")" + e + R"(";)"; }, first_half},
};

// The test's vault: its items, locked or not.
struct AuthTestVault final : VaultAccess {
  // Keeps references, not copies, so items filled in or a lock set after construction are seen at
  // once. Both must outlive the vault's use.
  AuthTestVault(const std::vector<VaultItem>& items, const bool& locked) : items(items), locked(locked) {}
  Result<void> require_unlocked() const override {
    if (locked) return fail("The vault is locked. Unlock it to continue.");
    return ok();
  }
  // Does not look at the lock, so in these tests the refusal of a locked vault can come from
  // require_unlocked alone.
  Result<VaultItem> find_item(std::string_view id) const override {
    for (const auto& item : items)
      if (item.id == id) return item;
    return fail("Vault item was not found.");
  }
  const std::vector<VaultItem>& items;
  const bool& locked;
};

// The vault's part is played in the test: this build has no vault of its own.
class AuthenticatedRequestTest : public ::testing::Test {
 protected:
  AuthenticatedRequestTest()
      : site_([](const RawRequest& r) {
          const std::string auth = r.header("authorization").value_or("");
          // The target is another host, where a followed redirect would carry the credential.
          if (r.target.starts_with("/moved")) return RawReply::redirect(302, "https://other.test/steal");
          // Takes the request and never answers, for the time limit test.
          if (r.target.starts_with("/silent")) return RawReply().stall();
          if (r.target.starts_with("/forms/")) {
            // The index follows the seven characters of "/forms/". The body is labelled as JSON
            // whatever the form is, so the label says nothing about whether HTML, script or plain
            // text has to be searched.
            const WrittenForm& form = kWrittenForms[std::stoul(r.target.substr(7))];
            return RawReply::text(200, form.body(form.encode(sent_secret(auth))), {{"Content-Type", "application/json"}});
          }
          if (r.target.starts_with("/text")) return RawReply::text(200, "plain " + auth, {{"Content-Type", "text/plain"}});
          // Other paths echo what arrived, which lets one answer prove the method, the body and
          // the credential.
          OrderedJson echo = OrderedJson::object();
          echo["saw"] = auth;
          echo["method"] = r.method;
          echo["body"] = r.body;
          return RawReply::text(200, echo.dump(), {{"Content-Type", "application/json"}});
        }) {}

  void SetUp() override {
    services_ = site_.services();
    services_.vault = std::make_shared<AuthTestVault>(items_, locked_);
    // The port belongs to the origin, so it is taken from the running site and saved with each
    // item that should match.
    const std::string origin = "https://site.test:" + std::to_string(site_.port());
    // The blank account of "token" has to count as missing, and the spaces around "ana" have to be
    // trimmed. The two odd items hold characters such as / & < > that the encodings rewrite, so
    // their forms really differ from the plain text. The items from "empty" on each exist for one
    // refusal.
    items_ = {
        {"token", "apiToken", {{"account", "  "}, {"token", std::string(kToken)}}, origin, {"token"}},
        {"login", "login", {{"username", " ana "}, {"password", "pa\"ss"}}, origin, {"password"}},
        {"odd-token", "apiToken", {{"account", ""}, {"token", "k/9&a<b>c+d e=f"}}, origin, {"token"}},
        {"odd-login", "login", {{"username", "bo"}, {"password", "p/w&<x>"}}, origin, {"password"}},
        {"empty", "apiToken", {{"account", ""}, {"token", ""}}, origin},
        {"note", "secureNote", {{"text", "x"}}, origin},
        {"no-endpoint", "apiToken", {{"token", "t"}}, std::nullopt},
        {"empty-endpoint", "apiToken", {{"token", "t"}}, ""},
        {"loose-endpoint", "apiToken", {{"token", "t"}}, "site.test/api"},
        {"plain-endpoint", "apiToken", {{"token", "t"}}, "http://site.test"},
        {"user-endpoint", "apiToken", {{"token", "t"}}, "https://ana@site.test:" + std::to_string(site_.port())},
        {"private", "apiToken", {{"token", "t"}}, "https://private.test"},
    };
  }

  Result<std::string> call(OrderedJson arguments, std::string method = "GET") {
    // The arguments stay alive in this frame until run_on has returned the finished result.
    return test_support::run_on(rt_, run_authenticated_request(services_, arguments, std::move(method)));
  }
  std::string url(std::string_view path, std::string_view host = "site.test") const { return site_.url(host, path); }
  // The site's own origin, with user information before its host.
  std::string user_url(std::string_view userinfo) const {
    // The user information must bring its own "@", as in "ana@" or ":pw@", since nothing is added
    // between it and the host.
    return "https://" + std::string(userinfo) + "site.test:" + std::to_string(site_.port()) + "/api";
  }

  AsyncRuntime rt_{2, 1};
  WebSite site_;
  WebServices services_;
  std::vector<VaultItem> items_;
  bool locked_ = false;
};

TEST_F(AuthenticatedRequestTest, RefusesBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    OrderedJson arguments;
    std::string error;
  };
  // Each row breaks one condition, and the exact message shows which check answered. An id of the
  // wrong type gets the same answer as an unknown one. Three endpoint problems have messages of
  // their own kind: none saved, saved but not a URL, and a URL that is not the exact HTTPS origin.
  const std::vector<Case> cases = {
      {"unknown item", OrderedJson{{"credential_id", "nope"}, {"url", url("/api")}}, "Vault item was not found."},
      {"id not a text", OrderedJson{{"credential_id", 7}, {"url", url("/api")}}, "Vault item was not found."},
      {"no url", OrderedJson{{"credential_id", "token"}}, "Provide a valid HTTPS API URL."},
      {"no endpoint", OrderedJson{{"credential_id", "no-endpoint"}, {"url", url("/api")}},
       "Save this credential's HTTPS API endpoint in Vault first."},
      {"empty endpoint", OrderedJson{{"credential_id", "empty-endpoint"}, {"url", url("/api")}},
       "The saved credential site is invalid."},
      {"endpoint not a url", OrderedJson{{"credential_id", "loose-endpoint"}, {"url", url("/api")}},
       "The saved credential site is invalid."},
      {"http endpoint", OrderedJson{{"credential_id", "plain-endpoint"}, {"url", url("/api")}},
       "Credentials can only be used on the exact HTTPS origin saved in Vault."},
      {"endpoint with a user name", OrderedJson{{"credential_id", "user-endpoint"}, {"url", url("/api")}},
       "Credentials can only be used on the exact HTTPS origin saved in Vault."},
      {"url with a user name", OrderedJson{{"credential_id", "token"}, {"url", user_url("ana@")}},
       "Credentials can only be used on the exact HTTPS origin saved in Vault."},
      {"url with a password", OrderedJson{{"credential_id", "token"}, {"url", user_url(":pw@")}},
       "Credentials can only be used on the exact HTTPS origin saved in Vault."},
      {"other host", OrderedJson{{"credential_id", "token"}, {"url", url("/api", "other.test")}},
       "Credentials can only be used on the exact HTTPS origin saved in Vault."},
      {"other port", OrderedJson{{"credential_id", "token"}, {"url", "https://site.test:1/api"}},
       "Credentials can only be used on the exact HTTPS origin saved in Vault."},
      {"wrong kind", OrderedJson{{"credential_id", "note"}, {"url", url("/api")}}, "Select an API token or login credential."},
      {"empty secret", OrderedJson{{"credential_id", "empty"}, {"url", url("/api")}},
       "Save this credential's token or password in Vault first."},
      {"basic without account", OrderedJson{{"credential_id", "token"}, {"url", url("/api")}, {"auth", "basic"}},
       "Basic authentication needs the Account or Username field in Vault."},
      {"scheme in capitals", OrderedJson{{"credential_id", "token"}, {"url", url("/api")}, {"auth", "Bearer"}},
       "Authentication must be basic or bearer."},
      {"private origin", OrderedJson{{"credential_id", "private"}, {"url", "https://private.test/api"}},
       "Local and private web addresses cannot be read."},
  };
  for (const auto& c : cases) {
    auto r = call(c.arguments);
    if (r.ok()) {
      // An unexpected success has no error to read, so it is reported and skipped while the
      // remaining rows still run.
      ADD_FAILURE() << c.name << ": sent, got " << *r;
      continue;
    }
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // The vault sees the change through its reference. Item and URL are good ones, so the lock is
  // the reason for this refusal.
  locked_ = true;
  auto locked = call(OrderedJson{{"credential_id", "token"}, {"url", url("/api")}});
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message, "The vault is locked. Unlock it to continue.");
  // Covers the whole table and the locked call together: a request sent before its refusal would
  // show up here.
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(AuthenticatedRequestTest, SendsTheCredentialAndRemovesEveryTraceOfIt) {
  // The token is also put into the URL, because the answer repeats the URL and has to be redacted
  // there too.
  auto bearer = call(OrderedJson{{"credential_id", "token"}, {"url", url("/api?key=" + std::string(kToken))}, {"body", {{"n", 1}}}},
                     "POST");
  ASSERT_TRUE(bearer.ok()) << bearer.error().message;
  // Compared as one string, so the order of members counts. "Bearer" vanishes along with the
  // token, because the authorization value is replaced as a whole.
  EXPECT_EQ(*bearer, R"({"url":")" + url("/api?key=[redacted]") +
                         R"(","method":"POST","status":200,"data":{"saw":"[redacted]","method":"POST","body":"{\"n\":1}"},"untrusted":true,"hint":""})");
  auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Redaction touches the answer only; the site still received the real token.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kToken));

  // No scheme is asked for, and the kind of item decides: a login goes as Basic, the API token
  // above as Bearer.
  auto basic = call(OrderedJson{{"credential_id", "login"}, {"url", url("/text")}});
  ASSERT_TRUE(basic.ok()) << basic.error().message;
  EXPECT_EQ(parse_ordered_json_or_discarded(*basic)["data"], "plain [redacted]");
  // "ana:pa\"ss" with the account trimmed.
  EXPECT_EQ(site_.requests().back().header("authorization"), "Basic YW5hOnBhInNz");
}

// What the model reads holds the secret in none of the forms a site writes it back in, for a
// token and for the Basic pair: not in the text of the result, and not in any of its strings
// once read as JSON.
TEST_F(AuthenticatedRequestTest, NoWrittenFormOfTheSecretReachesTheModel) {
  // For the login the secret is the "account:password" pair, which is what sent_secret gives the
  // site to encode. The test can then compute the very same spelling.
  const std::pair<const char*, std::string> items[] = {{"odd-token", "k/9&a<b>c+d e=f"}, {"odd-login", "bo:p/w&<x>"},
                                                       {"token", std::string(kToken)}};
  for (const auto& [item, secret] : items) {
    for (std::size_t i = 0; i < std::size(kWrittenForms); ++i) {
      const WrittenForm& form = kWrittenForms[i];
      SCOPED_TRACE(std::string(item) + ", " + form.name);
      auto r = call(OrderedJson{{"credential_id", item}, {"url", url("/forms/" + std::to_string(i))}});
      ASSERT_TRUE(r.ok()) << r.error().message;
      std::vector<std::string> shown{secret, form.encode(secret), json_escaped(secret)};
      // The raw result is searched for every form and not just the one requested, so a secret that
      // was turned from one spelling into another on the way is noticed too.
      for (const auto& f : kWrittenForms) shown.push_back(f.encode(secret));
      for (const auto& s : shown) EXPECT_EQ(r->find(s), std::string::npos) << s << " in " << *r;
      std::vector<std::string> texts;
      // Collects string values and object keys at any depth. It is a std::function because the
      // lambda has to call itself by name. The key is read for objects only, since array elements
      // have none.
      std::function<void(const Json&)> walk = [&](const Json& v) {
        if (v.is_string()) texts.push_back(v.get<std::string>());
        for (auto it = v.begin(); v.is_structured() && it != v.end(); ++it) {
          if (v.is_object()) texts.push_back(it.key());
          walk(*it);
        }
      };
      walk(Json::parse(*r));
      const std::string leak = form.leak != nullptr ? form.leak(secret) : form.encode(secret);
      for (const auto& t : texts) {
        EXPECT_EQ(t.find(secret), std::string::npos) << t;
        // Prints at most the last 300 characters, because the body cut at the limit is very long
        // and its secret sits at the end.
        EXPECT_EQ(t.find(leak), std::string::npos) << leak << " in " << t.substr(t.size() > 300 ? t.size() - 300 : 0);
      }
      // Without this, an answer that lost its content or never held the secret would pass the
      // searches above.
      EXPECT_NE(r->find("[redacted]"), std::string::npos) << *r;
    }
  }
}

TEST_F(AuthenticatedRequestTest, AnswersARedirectWithoutFollowingIt) {
  auto moved = call(OrderedJson{{"credential_id", "token"}, {"url", url("/moved")}});
  // A redirect counts as a successful answer: the caller gets the status and a hint instead of an
  // error.
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  auto answer = parse_ordered_json_or_discarded(*moved);
  EXPECT_EQ(answer["status"], 302);
  EXPECT_EQ(answer["hint"], "Redirect not followed. The credential was not forwarded.");
  // Shows that the site was asked once and not again after the redirect.
  EXPECT_EQ(site_.requests().size(), 1u);
}

// A saved site that never answers ends the request at its 20 seconds, measured on the
// client's clock, without a word of the credential.
TEST_F(AuthenticatedRequestTest, ASiteThatNeverAnswersEndsAfterTwentySeconds) {
  // The condition becomes true once the site has received the request, so the time limit is tested
  // on a request already sent and not on one still connecting.
  qv::test::LimitClock clock([this] { return !site_.requests().empty(); });
  services_.client.test.clock = &clock.time;
  auto r = call(OrderedJson{{"credential_id", "token"}, {"url", url("/silent")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Could not connect to the saved credential site.");
  ASSERT_EQ(site_.requests().size(), 1u);
  // Proves that the credential had gone out before the failure, so the plain error text above is
  // checked in a case with something to hide.
  EXPECT_EQ(site_.requests()[0].header("authorization"), "Bearer " + std::string(kToken));
  // Exactly one wait of 20,000 milliseconds: neither a second attempt nor a separate shorter limit
  // was used.
  EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(20)});
}

TEST(VaultRedaction, ReplacesPlainAndEscapedSecrets) {
  VaultItem item{"i", "login", {{"username", "u"}, {"password", "a\"b\\c"}}, "https://x.example", {"password"}};
  // The text holds the password raw, the password as JSON escapes it, and the encoded part of the
  // Basic value without its scheme word. Each is replaced, and the quotes around the escaped one
  // stay.
  EXPECT_EQ(redact_vault_secret(item, "Basic dTphImJcYw==", R"(pw a"b\c or "a\"b\\c" in dTphImJcYw==)"),
            R"(pw [redacted] or "[redacted]" in [redacted])");
}

// The value sent goes whole, then every secret field of the kind in name order, whichever
// field it is; a field that is no secret of the kind stays.
TEST(VaultRedaction, TheSecretSentThenEverySecretFieldOfTheKind) {
  // The last member names the fields that are secret. The seed ends in a line break and the text
  // below holds it twice, once with \n as an escape and once with a real line break, and both must
  // go together with that ending. The username is not listed and stays readable.
  const VaultItem login{"i",
                        "login",
                        {{"username", "ana"}, {"password", "pw-1"}, {"totp", "JBSWY3DP\n"}, {"website", "https://x.example"}},
                        "https://x.example",
                        {"password", "totp"}};
  const VaultItem token{"t", "apiToken", {{"token", "tok-9"}, {"service", "Weather"}}, "https://x.example", {"token"}};
  struct Case {
    const char* name;
    // A reference to one of the two items above, which therefore have to outlive the table.
    const VaultItem& item;
    const char* secret;
    const char* text;
    const char* redacted;
  } cases[] = {
      {"a bearer value goes whole", token, "Bearer tok-9", "saw Bearer tok-9, then tok-9", "saw [redacted], then [redacted]"},
      {"a login's one-time code seed", login, "Bearer pw-1", R"({"seed":"JBSWY3DP\n","raw":"JBSWY3DP)"
                                                              "\n\"}",
       R"({"seed":"[redacted]","raw":"[redacted]"})"},
      {"fields that are no secret stay", login, "Basic YW5hOnB3LTE=", "ana at Weather, YW5hOnB3LTE=",
       "ana at Weather, [redacted]"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_vault_secret(c.item, c.secret, c.text), c.redacted) << c.name;
}

// A secret found once the text is decoded goes with the whole of every escape that spells it,
// and what is written around it stays as it came.
TEST(VaultRedaction, ADecodedSecretGoesWithItsWholeEscapes) {
  // Decoding may take several rounds: %252D becomes %2D and then "-", and all five characters are
  // replaced. The text outside a match is not rewritten, so %41 stays %41 and does not turn into
  // "A". A reference that is not recognized, such as &dash;, does not decode to a hyphen, so that
  // text does not spell the secret.
  const VaultItem token{"t", "apiToken", {{"token", "pw-12345"}}, "https://x.example", {"token"}};
  struct Case {
    const char* name;
    const char* text;
    const char* redacted;
  } cases[] = {
      {"percent-encoded in part", "k=pw%2d12345&x=%41", "k=[redacted]&x=%41"},
      {"percent-encoded twice", "k=%70%77%252D12345", "k=[redacted]"},
      {"an escape before and after", R"(%41pw-12345A)", R"(%41[redacted]A)"},
      {"a hex reference in capitals", "(pw&#X2D;12345)", "([redacted])"},
      {"an invisible character", "pw-­12345!", "[redacted]!"},
      {"hex with separators", "70 77 2D 31 32 33 34 35 end", "[redacted] end"},
      {"an unknown reference stays", "pw&dash;12345", "pw&dash;12345"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_vault_secret(token, "Bearer pw-12345", c.text), c.redacted) << c.name;
}

// Secrets that hold or touch one another: none leaves a piece of itself in view, whatever
// the order of the fields' names, and a value found inside "[redacted]" is no secret there.
TEST(VaultRedaction, OverlappingSecretsLeaveNoPartInView) {
  // Both fields are secret, and "password" sorts before "totp". The choice of argument therefore
  // decides which value comes first in name order.
  auto login = [](std::string password, std::string totp) {
    return VaultItem{"i", "login", {{"username", "ana"}, {"password", std::move(password)}, {"totp", std::move(totp)}},
                     "https://x.example", {"password", "totp"}};
  };
  struct Case {
    const char* name;
    // Held by value, because each row builds an item of its own.
    VaultItem item;
    const char* secret;
    const char* text;
    const char* redacted;
  } cases[] = {
      {"a later field holds an earlier one", login("abc", "xabcx"), "Bearer abc", "seed xabcx", "seed [redacted]"},
      {"an earlier field holds a later one", login("zz-tok-zz", "tok"), "Bearer zz-tok-zz", "got zz-tok-zz, tok",
       "got [redacted], [redacted]"},
      {"two fields share their ends", login("pw-12", "12-zz"), "Bearer pw-12", "pair pw-12-zz", "pair [redacted]"},
      {"a secret overlaps itself", login("aa", "JBSWY3DP"), "Bearer aa", "baaab", "b[redacted]b"},
      {"the sent value holds a field's value", login("pw", "JBSWY3DP"), "Bearer pw", "echo Bearer pw", "echo [redacted]"},
      {"a value inside the replacement text", login("pw-1", "act"), "Bearer pw-1", "pw-1 act", "[redacted] [redacted]"},
      {"secrets side by side stay two", login("pw-1", "JBSWY3DP"), "Bearer pw-1", "pw-1pw-1", "[redacted][redacted]"},
  };
  // Overlapping matches merge into one mark: in "pw-12-zz" one secret covers bytes 0 to 4 and the
  // other 3 to 7, so a single mark covers 0 to 7. Replacing one after the other would leave "-zz"
  // in view. Matches that merely touch, as in "pw-1pw-1", keep a mark each. The value "act" also
  // occurs inside "[redacted]", so marks already written must not be searched again.
  for (const Case& c : cases) EXPECT_EQ(redact_vault_secret(c.item, c.secret, c.text), c.redacted) << c.name;
}

}  // namespace
}  // namespace qv::tools::web
