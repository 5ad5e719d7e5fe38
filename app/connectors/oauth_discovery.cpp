/*
 * Works out the OAuth settings for an MCP server from its endpoint URL. `discover_mcp_oauth`
 * drives it: an unauthenticated GET collects the challenge of a 401, which may name the resource
 * metadata; that document lists authorization servers, and the chosen server's own metadata
 * supplies the endpoints. Each step needs the checked result of the one before, so the order is
 * fixed and the first failure ends the run. The other functions parse challenge headers, build
 * candidate URLs and compare values, and keep no state between calls.
 */
#include "app/connectors/oauth_discovery.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "app/connectors/mcp_settings.h"
#include "app/connectors/oauth_callback.h"
#include "app/core/text.h"

namespace qv::connectors::oauth {
namespace {

constexpr std::string_view kMalformed = "Malformed MCP authentication challenge.";


bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

// The comma-separated items of a header value, commas inside quotes kept.
Result<std::vector<std::string_view>> split_items(std::string_view value) {
  // The items are views into `value`, so they hold only while the header text lives. `Bearer
  // realm="a,b", scope="x"` gives two items, since the first comma falls inside quotes.
  std::vector<std::string_view> items;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // A backslash escapes only inside quotes. Skipping the character after it keeps an escaped
    // quote from ending the string, which would make a later comma look like a separator.
    if (quoted && c == '\\') {
      if (i + 1 == value.size()) return fail("Invalid MCP challenge escape.");
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      items.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quoted) return fail(std::string(kMalformed));
  // The text after the last comma has no comma to trigger the push in the loop. An empty value
  // therefore yields one empty item, which `read_challenges` skips.
  items.push_back(value.substr(start));
  return items;
}

// A parameter's value: a token, or a quoted string with its escapes undone.
Result<std::string> parameter_value(std::string_view raw) {
  raw = trim_ows(raw);
  // An unquoted value is returned as it stands, even when empty; only a leading quote turns on the
  // strict reading below.
  if (raw.empty() || raw.front() != '"') return std::string(raw);
  std::string out;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      if (i + 1 == raw.size()) return fail("Invalid MCP challenge escape.");
      out += raw[++i];
    } else if (raw[i] == '"') {
      // The closing quote must be the last character, so `"a"b` is refused rather than cut to `a`.
      if (i + 1 != raw.size()) return fail("Malformed quoted MCP challenge value.");
      return out;
    } else {
      out += raw[i];
    }
  }
  // Reached when no closing quote was found, including a value that is a single quote character.
  return fail("Malformed quoted MCP challenge value.");
}

// One scheme with its parameters. They stay in a list rather than a map so that a repeated name
// survives until `bearer_parameters` can refuse it.
struct Challenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> parameters;
};

// `name=value` when the item is a parameter.
Result<std::optional<std::pair<std::string, std::string>>> read_parameter(std::string_view item) {
  const std::size_t eq = item.find('=');
  // Two layers of result: an empty optional means the item is no parameter and may be ignored,
  // while an error means it is one with a broken value and fails the whole header.
  if (eq == std::string_view::npos || eq == 0) return std::optional<std::pair<std::string, std::string>>();
  const std::string_view name = trim_ows(item.substr(0, eq));
  if (name.empty() || name.find_first_of(" \t\"") != std::string_view::npos)
    return std::optional<std::pair<std::string, std::string>>();
  auto value = parameter_value(item.substr(eq + 1));
  if (!value) return std::move(value).error();
  // Names are lower-cased, so `Scope` and `scope` count as the same parameter in the duplicate
  // checks; the value keeps its case.
  return std::optional(std::pair(ascii_lower(name), std::move(value).value()));
}

// Commas separate both challenges and the parameters within one, so each item is classified by
// what follows its first token. `Bearer realm="x"` has `realm` after the token and opens a
// challenge; `scope = "a b"` has `=` there and belongs to the challenge opened last.
Result<void> read_challenges(std::string_view value, std::vector<Challenge>& out) {
  auto items = split_items(value);
  if (!items) return std::move(items).error();
  for (std::string_view item : *items) {
    item = trim_ows(item);
    if (item.empty()) continue;
    // `find_first_of` gives npos when the item is a bare scheme such as `Bearer`; the minimum
    // turns that into the item's length, so `rest` becomes empty.
    const std::size_t token_end = std::min(item.find_first_of(" \t="), item.size());
    const std::string_view rest = trim_ows(item.substr(token_end));
    std::string_view parameter = item;
    if (rest.empty() || rest.front() != '=') {
      // A new challenge: its scheme, then perhaps its first parameter (or a token68).
      out.push_back(Challenge{ascii_lower(item.substr(0, token_end)), {}});
      if (rest.empty()) continue;
      parameter = rest;
    }
    // A parameter before any scheme has no challenge to belong to, and `out.back()` below needs a
    // non-empty list.
    if (out.empty()) return fail(std::string(kMalformed));
    auto read = read_parameter(parameter);
    if (!read) return std::move(read).error();
    if (*read) out.back().parameters.push_back(std::move(**read));
  }
  return ok();
}

// An IPv6 host gets its brackets back, as its colons would otherwise run into the port. A port
// appears only if the URL holds one.
std::string origin_of(const http::Url& url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  std::string out = url.scheme + "://" + (v6 ? "[" + url.host + "]" : url.host);
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

// A root path `/` becomes empty and `/mcp/` becomes `/mcp`, so callers can append a suffix without
// doubling the slash.
std::string without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

void add_unique(std::vector<std::string>& list, std::string url) {
  if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(std::move(url));
}

// The pointer refers into `json`, so the document must outlive it and stay unchanged. Null covers
// a non-object, a missing key and a value that is not a string.
const std::string* text_member(const OrderedJson& json, const char* key) {
  if (!json.is_object()) return nullptr;
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool array_has(const OrderedJson& array, std::string_view text) {
  return std::any_of(array.begin(), array.end(),
                     [&](const OrderedJson& v) { return v.is_string() && v.get_ref<const std::string&>() == text; });
}

// Entries that are not strings are dropped without an error; the order is kept.
std::vector<std::string> texts_of(const OrderedJson& array) {
  std::vector<std::string> out;
  for (const auto& v : array)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// One GET through the public-address check; none when no response arrived.
struct Fetched {
  bool answered = false;
  int status = 0;
  std::vector<http::HttpHeader> headers;
};

Task<Result<Fetched>> probe(const OAuthNetwork& network, const http::Url& url) {
  auto client = co_await oauth_client(network, url);
  if (!client) co_return std::move(client).error();
  // Shared with the callback, which is moved away inside the request, so both sides keep the
  // record alive.
  auto seen = std::make_shared<Fetched>();
  http::HttpRequest request;
  request.url = url.text;
  request.headers = {{"accept", "application/json, text/event-stream"}};
  request.total_timeout = kOAuthRequestLimit;
  request.connect_timeout = kOAuthRequestLimit;
  request.on_head = [seen](const http::HttpResponseHead& head) {
    seen->answered = true;
    seen->status = head.status;
    seen->headers = head.headers;
    return false;  // only the head matters
  };
  // The result of `send` is not looked at: `answered` alone tells whether a head arrived, and the
  // callback stops the transfer on purpose.
  co_await (*client)->send(std::move(request));
  co_return *seen;
}

// The JSON document of the first candidate that does not answer 404.
Task<Result<std::optional<OrderedJson>>> first_document(const OAuthNetwork& network,
                                                        const std::vector<std::string>& candidates,
                                                        std::string_view no_response) {
  // The candidates are tried in order, and only a 404 moves on to the next. No response, or any
  // other error, ends the search, so a later candidate never hides a failing earlier one.
  for (const std::string& candidate : candidates) {
    auto url = http::parse_web_url(candidate);
    if (!url) co_return fail(std::string(no_response));
    auto client = co_await oauth_client(network, *url);
    if (!client) co_return std::move(client).error();
    http::HttpRequest request;
    request.url = url->text;
    request.headers = {{"accept", "application/json"}};
    request.total_timeout = kOAuthRequestLimit;
    request.connect_timeout = kOAuthRequestLimit;
    int status = 0;
    auto answer = co_await read_oauth_json(**client, std::move(request), &status);
    if (!answer) co_return fail(std::string(no_response));
    // Must come before the check of the inner result, because the body of a 404 need not be JSON
    // and its error would end the search too early.
    if (status == 404) continue;
    if (!*answer) co_return std::move(*answer).error();
    co_return std::optional<OrderedJson>(std::move(**answer));
  }
  co_return std::optional<OrderedJson>();
}

}  // namespace

// Merges the parameters of the bearer challenges in all header values; other schemes are parsed
// but ignored. Without a bearer challenge the map is empty, which is not an error.
Result<std::map<std::string, std::string>> bearer_parameters(const std::vector<std::string>& values) {
  std::vector<Challenge> challenges;
  for (const std::string& value : values) {
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
      // Plain `char` may be signed, so a byte such as 0xE9 could compare as negative; the cast
      // makes the range test hold on every platform.
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!printable) return fail("Invalid MCP authentication challenge encoding.");
    if (auto read = read_challenges(value, challenges); !read) return std::move(read).error();
  }
  std::map<std::string, std::string> out;
  for (const Challenge& challenge : challenges) {
    if (challenge.scheme != "bearer") continue;
    // Collecting each challenge by itself first separates a name repeated within one challenge
    // from one that two bearer challenges both give. Either is refused, even if the values agree,
    // so no value is picked by order.
    std::map<std::string, std::string> own;
    for (const auto& [name, value] : challenge.parameters)
      if (!own.emplace(name, value).second) return fail("Duplicate MCP authentication challenge parameter.");
    for (auto& [name, value] : own)
      if (!out.emplace(name, std::move(value)).second) return fail("Ambiguous MCP authorization challenge.");
  }
  return out;
}

std::vector<std::string> resource_metadata_candidates(const http::Url& endpoint) {
  const std::string base = origin_of(endpoint) + "/.well-known/oauth-protected-resource";
  std::vector<std::string> out{base + without_trailing_slashes(endpoint.path)};
  add_unique(out, base);
  return out;
}

// An issuer path `/t` goes after the well-known part in the first two candidates and before it in
// the third. Without a path the last two are equal, leaving two.
std::vector<std::string> authorization_metadata_candidates(const http::Url& issuer) {
  const std::string origin = origin_of(issuer);
  const std::string path = without_trailing_slashes(issuer.path);
  std::vector<std::string> out{origin + "/.well-known/oauth-authorization-server" + path};
  add_unique(out, origin + "/.well-known/openid-configuration" + path);
  add_unique(out, origin + path + "/.well-known/openid-configuration");
  return out;
}

bool resource_covers(const http::Url& resource, const http::Url& endpoint) {
  if (resource.scheme != endpoint.scheme || resource.host != endpoint.host ||
      resource.port_or_default() != endpoint.port_or_default())
    return false;
  const std::string base = without_trailing_slashes(resource.path);
  // The added slash makes the match end at a path segment: `/mcp` covers `/mcp` and `/mcp/x` but
  // not `/mcpx`. A root resource has an empty base and covers each path starting with a slash.
  return endpoint.path == base || endpoint.path.starts_with(base + "/");
}

// The order of the checks is the preference, not the order in the server's list: `none`, then
// basic, then body. A missing list counts as `none`, while a list with no known method is an
// error.
Result<std::string> choose_token_auth(const OrderedJson& metadata) {
  if (!metadata.is_object()) return std::string("none");
  auto methods = metadata.find("token_endpoint_auth_methods_supported");
  if (methods == metadata.end() || !methods->is_array()) return std::string("none");
  if (array_has(*methods, "none")) return std::string("none");
  if (array_has(*methods, "client_secret_basic")) return std::string("basic");
  if (array_has(*methods, "client_secret_post")) return std::string("body");
  return fail("The authorization server requires an unsupported client authentication method.");
}

Task<Result<Config>> discover_mcp_oauth(std::string endpoint_text, std::optional<std::string> chosen,
                                        OAuthNetwork network) {
  auto endpoint = check_mcp_url(endpoint_text, true);
  if (!endpoint) co_return std::move(endpoint).error();

  auto probed = co_await probe(network, *endpoint);
  if (!probed) co_return std::move(probed).error();
  if (!probed->answered) co_return fail("Could not inspect MCP authorization metadata.");
  std::map<std::string, std::string> parameters;
  // Only a 401 has its challenge read; after another status `parameters` stays empty and discovery
  // goes by the well-known locations.
  if (probed->status == 401) {
    std::vector<std::string> challenges;
    for (const auto& header : probed->headers)
      if (ascii_lower(header.name) == "www-authenticate") challenges.push_back(header.value);
    auto read = bearer_parameters(challenges);
    if (!read) co_return std::move(read).error();
    parameters = std::move(read).value();
  }

  std::vector<std::string> candidates;
  // A location named by the challenge becomes the only candidate, so a 404 there fails discovery
  // without trying the well-known ones.
  if (auto given = parameters.find("resource_metadata"); given != parameters.end()) {
    auto url = check_oauth_endpoint(given->second);
    if (!url) co_return std::move(url).error();
    candidates.push_back(url->text);
  } else {
    candidates = resource_metadata_candidates(*endpoint);
  }
  auto found = co_await first_document(network, candidates, "Could not retrieve MCP protected-resource metadata.");
  if (!found) co_return std::move(found).error();
  if (!*found) co_return fail("No MCP protected-resource metadata was found. Enter OAuth endpoints manually.");
  const OrderedJson resource_metadata = std::move(**found);

  // Points into `resource_metadata`, which is const and lives to the end of the coroutine, so it
  // is still valid when `config.resource` is filled.
  const std::string* resource_text = text_member(resource_metadata, "resource");
  if (resource_text == nullptr) co_return fail("MCP resource metadata is missing its resource identifier.");
  auto resource = check_oauth_endpoint(*resource_text);
  if (!resource) co_return std::move(resource).error();
  if (!resource_covers(*resource, *endpoint))
    co_return fail("The MCP metadata resource does not cover the configured server endpoint.");
  auto listed = resource_metadata.find("authorization_servers");
  if (listed == resource_metadata.end() || !listed->is_array())
    co_return fail("MCP resource metadata lists no authorization servers.");
  const std::vector<std::string> servers = texts_of(*listed);

  std::string issuer;
  if (chosen && !chosen->empty()) {
    // Compared as exact text, so a choice differing from the listed issuer by just a trailing
    // slash is refused.
    if (std::find(servers.begin(), servers.end(), *chosen) == servers.end())
      co_return fail("The selected issuer is not listed by this MCP server.");
    issuer = *chosen;
  } else if (servers.size() == 1) {
    issuer = servers.front();
  } else {
    co_return fail(fmt::format("Choose an authorization server in the issuer field: {}", fmt::join(servers, ", ")));
  }
  auto issuer_url = check_oauth_endpoint(issuer);
  if (!issuer_url) co_return std::move(issuer_url).error();
  // `first_document` takes the candidates by reference; this temporary list lives until the
  // awaited expression ends, so the call must be awaited right here.
  auto server = co_await first_document(network, authorization_metadata_candidates(*issuer_url),
                                        "Could not fetch OAuth authorization metadata.");
  if (!server) co_return std::move(server).error();
  if (!*server) co_return fail("This server publishes neither OAuth nor OpenID Connect authorization metadata.");
  const OrderedJson metadata = std::move(**server);

  const std::string* named = text_member(metadata, "issuer");
  // The document must name the very issuer it was fetched for, character by character, so that one
  // server's metadata cannot stand in for another's.
  if (named == nullptr || *named != issuer) co_return fail("OAuth metadata returned a different issuer.");
  if (auto methods = metadata.find("code_challenge_methods_supported");
      methods != metadata.end() && methods->is_array() && !array_has(*methods, "S256"))
    co_return fail("This authorization server does not support PKCE S256.");
  auto token_auth = choose_token_auth(metadata);
  if (!token_auth) co_return std::move(token_auth).error();

  auto text_or_empty = [&metadata](const char* key) {
    const std::string* text = text_member(metadata, key);
    return text == nullptr ? std::string() : *text;
  };
  Config config;
  config.authorization_url = text_or_empty("authorization_endpoint");
  config.token_url = text_or_empty("token_endpoint");
  config.registration_url = text_or_empty("registration_endpoint");
  if (auto checked = check_oauth_endpoint(config.authorization_url); !checked) co_return std::move(checked).error();
  if (auto checked = check_oauth_endpoint(config.token_url); !checked) co_return std::move(checked).error();
  // The scope asked for in the challenge takes precedence over the resource's `scopes_supported`:
  // `scope="a b"` gives the two scopes `a` and `b`. With neither present the list is left as
  // `Config` starts it.
  if (auto scope = parameters.find("scope"); scope != parameters.end()) {
    config.scopes = split_white_space(scope->second);
  } else if (auto supported = resource_metadata.find("scopes_supported");
             supported != resource_metadata.end() && supported->is_array()) {
    config.scopes = texts_of(*supported);
  }
  config.grant = "authorization_code";
  config.token_auth = std::move(token_auth).value();
  // Keeps the identifier exactly as the server wrote it, not the parsed URL's text.
  config.resource = *resource_text;
  config.issuer = issuer;
  config.redirect_port = 0;
  co_return config;
}

}  // namespace qv::connectors::oauth
