// web_fetch with a vault credential: the request goes once, without redirects, only to the
// exact HTTPS origin saved with the item, and every trace of the secret is removed from
// what comes back.
#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#include "app/tools/web/authenticated_internal.h"
#include "app/async/blocking.h"
#include "app/core/base64.h"
#include "app/core/secret_views.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/tools/web/fetch_internal.h"
#include "app/tools/web/html_text.h"

namespace qv::tools::web {
namespace {

constexpr std::size_t kBodyLimit = 350'000;

std::string base64(std::string_view plain) {
  std::string out(boost::beast::detail::base64::encoded_size(plain.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), plain.data(), plain.size()));
  return out;
}

// Ranges that overlap become one, so no part of a longer secret that holds a shorter
// one, or of two secrets that share characters, is left in view.
std::vector<TextSpan> merged(std::vector<TextSpan> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<TextSpan> out;
  for (const auto& span : spans) {
    if (!out.empty() && span.first < out.back().second)
      out.back().second = std::max(out.back().second, span.second);
    else
      out.push_back(span);
  }
  return out;
}

std::string field(const VaultItem& item, const std::string& name) {
  auto it = item.fields.find(name);
  return it == item.fields.end() ? std::string() : it->second;
}

}  // namespace

Result<void> check_vault_api_endpoint(const VaultItem& item, const http::Url& url) {
  if (!item.site) return fail("Save this credential's HTTPS API endpoint in Vault first.");
  auto saved = http::parse_web_url(*item.site);
  if (!saved) return fail("The saved credential site is invalid.");
  // A user name or password in either address would send other credentials beside the vault's.
  auto plain_https = [](const http::Url& u) { return u.scheme == "https" && u.user.empty() && u.password.empty(); };
  if (!plain_https(*saved) || !plain_https(url) || ascii_lower(url.host) != ascii_lower(saved->host) ||
      url.port_or_default() != saved->port_or_default())
    return fail("Credentials can only be used on the exact HTTPS origin saved in Vault.");
  return ok();
}

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string hex_of(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Percent-encoded as URL writers do, which differ in the bytes they keep: the unreserved ones,
// or letters and digits only, or none; with a space as "%20" or, in forms, "+"; in either case
// of hex digit.
std::vector<std::string> url_encoded(std::string_view value) {
  auto unreserved = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; };
  auto alnum = [](unsigned char c) { return std::isalnum(c) != 0; };
  auto none = [](unsigned char) { return false; };
  std::vector<std::string> out;
  for (bool upper : {true, false})
    for (const std::function<bool(unsigned char)>& keep : {std::function<bool(unsigned char)>(unreserved),
                                                           std::function<bool(unsigned char)>(alnum),
                                                           std::function<bool(unsigned char)>(none)})
      for (bool plus : {false, true}) {
        std::string encoded;
        for (unsigned char c : value) {
          if (keep(c)) encoded += static_cast<char>(c);
          else if (plus && c == ' ') encoded += '+';
          else encoded += "%" + hex_of(std::string_view(reinterpret_cast<const char*>(&c), 1), upper);
        }
        out.push_back(std::move(encoded));
      }
  return out;
}

// Every ASCII character as a JSON \u escape (bytes past ASCII kept), in either case of hex digit.
std::vector<std::string> all_escaped(std::string_view value) {
  std::vector<std::string> out;
  for (bool upper : {false, true}) {
    std::string escaped;
    for (unsigned char c : value) {
      if (c >= 0x80) {
        escaped += static_cast<char>(c);
        continue;
      }
      escaped += "\\u00" + hex_of(std::string_view(reinterpret_cast<const char*>(&c), 1), upper);
    }
    out.push_back(std::move(escaped));
  }
  return out;
}

// Every form in which a site may write `value` back: as it is; inside a JSON string, also with
// "/" as "\/" (PHP) and "&", "<", ">" as \u escapes (Go); with every character escaped;
// percent-encoded; in base64 and base64url, padded or not; and in hex.
void add_written_forms(std::vector<std::string>& forms, const std::string& value) {
  if (value.empty()) return;
  forms.push_back(value);
  const std::string quoted = dump_json(OrderedJson(value));
  const std::string json = quoted.substr(1, quoted.size() - 2);
  auto go = [](std::string text) {
    text = replace_all(std::move(text), "&", "\\u0026");
    text = replace_all(std::move(text), "<", "\\u003c");
    return replace_all(std::move(text), ">", "\\u003e");
  };
  const std::string slashed = replace_all(json, "/", "\\/");
  for (std::string form : {json, slashed, go(json), go(slashed)}) {
    forms.push_back(form);
    // The same escapes with capital hex digits.
    form = replace_all(std::move(form), "\\u003c", "\\u003C");
    forms.push_back(replace_all(std::move(form), "\\u003e", "\\u003E"));
  }
  for (auto& form : all_escaped(value)) forms.push_back(std::move(form));
  for (auto& form : url_encoded(value)) forms.push_back(std::move(form));
  const std::string b64 = base64_encode(value);
  forms.push_back(b64);
  forms.push_back(std::string(b64.substr(0, b64.find_last_not_of('=') + 1)));
  const std::string b64url = base64url_encode(value);
  forms.push_back(b64url);
  forms.push_back(b64url + std::string((4 - b64url.size() % 4) % 4, '='));
  forms.push_back(hex_of(value, false));
  forms.push_back(hex_of(value, true));
}

// What is hidden of an item: the value sent, the part after "Basic " and the "account:secret"
// pair it encodes (or the part after "Bearer "), and each secret field's value; `forms` holds
// each in every written form.
struct Secrets {
  std::vector<std::string> values;
  std::vector<std::string> forms;
};

Secrets secrets_of(const VaultItem& item, std::string_view secret) {
  Secrets s;
  s.values.emplace_back(secret);
  if (secret.starts_with("Basic ")) {
    s.values.emplace_back(secret.substr(6));
    if (auto pair = base64_decode(secret.substr(6))) s.values.push_back(*pair);
  } else if (secret.starts_with("Bearer ")) {
    s.values.emplace_back(secret.substr(7));
  }
  for (const auto& [name, value] : item.fields)  // in name order
    if (!value.empty() && item.secret_fields.contains(name)) s.values.push_back(value);
  std::erase(s.values, std::string());
  std::sort(s.values.begin(), s.values.end());
  s.values.erase(std::unique(s.values.begin(), s.values.end()), s.values.end());
  for (const auto& value : s.values) add_written_forms(s.forms, value);
  std::sort(s.forms.begin(), s.forms.end());
  s.forms.erase(std::unique(s.forms.begin(), s.forms.end()), s.forms.end());
  return s;
}

// Every place `text` writes a secret, merged: each form where it stands, and each value in any
// decoded reading.
std::vector<TextSpan> secret_spans(const Secrets& secrets, std::string_view text, bool join_quoted) {
  std::vector<TextSpan> spans = decoded_secret_spans(text, secrets.values, join_quoted);
  for (const auto& form : secrets.forms)
    for (std::size_t pos = text.find(form); pos != std::string_view::npos; pos = text.find(form, pos + 1))
      spans.emplace_back(pos, pos + form.size());
  return merged(std::move(spans));
}

// The most bytes one secret takes in any writing found: its longest form, or its longest
// decoded writing.
std::size_t longest_writing(const Secrets& s) {
  std::size_t longest = longest_secret_writing(s.values);
  for (const auto& form : s.forms) longest = std::max(longest, form.size());
  return longest;
}

// The text with every writing of the secrets replaced, all found in the text as it came, in one
// pass: a value replaced first can neither cut another in two nor be found again inside a
// "[redacted]" already written. Only the first `keep` bytes are kept, and a secret that starts
// within them goes whole.
std::string redact_forms(const Secrets& secrets, std::string_view text, bool join_quoted = false,
                         std::size_t keep = std::string_view::npos) {
  keep = std::min(keep, text.size());
  std::string out;
  std::size_t at = 0;
  for (const auto& [start, end] : secret_spans(secrets, text, join_quoted)) {
    if (start >= keep) break;
    out.append(text.substr(at, start - at));
    out += "[redacted]";
    at = end;
  }
  if (at < keep) out.append(text.substr(at, keep - at));
  return out;
}

// Every text of a parsed value, its object keys included, with the secrets hidden: what the
// site escaped is read decoded here.
void redact_strings(const Secrets& secrets, OrderedJson& value) {
  if (value.is_string()) {
    value = redact_forms(secrets, value.get<std::string>());
  } else if (value.is_array()) {
    for (auto& item : value) redact_strings(secrets, item);
  } else if (value.is_object()) {
    bool renamed = false;
    for (auto& [key, member] : value.items()) {
      redact_strings(secrets, member);
      renamed = renamed || redact_forms(secrets, key) != key;
    }
    if (!renamed) return;
    OrderedJson out = OrderedJson::object();
    for (auto& [key, member] : value.items()) out[redact_forms(secrets, key)] = std::move(member);
    value = std::move(out);
  }
}

void string_values(OrderedJson& value, std::vector<std::string*>& out) {
  if (value.is_string()) out.push_back(&value.get_ref<std::string&>());
  else if (value.is_structured())
    for (auto& member : value) string_values(member, out);
}

// A secret split over the string values that follow one another (the keys between them left
// out) is hidden in each of its parts.
void redact_split_strings(const Secrets& secrets, OrderedJson& value) {
  std::vector<std::string*> parts;
  string_values(value, parts);
  std::string joined;
  std::vector<std::size_t> starts;
  for (const std::string* part : parts) {
    starts.push_back(joined.size());
    joined += *part;
  }
  const std::vector<TextSpan> spans = secret_spans(secrets, joined, false);
  if (spans.empty()) return;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t begin = starts[i], end = begin + parts[i]->size();
    std::string out;
    std::size_t at = begin;
    for (const auto& [a, b] : spans) {
      if (b <= begin || a >= end) continue;
      out.append(joined, at, std::max(a, begin) - at);
      out += "[redacted]";
      at = std::min(b, end);
    }
    if (at == begin) continue;
    out.append(joined, at, end - at);
    *parts[i] = std::move(out);
  }
}

}  // namespace

std::string redact_vault_secret(const VaultItem& item, std::string_view secret, std::string text) {
  return redact_forms(secrets_of(item, secret), text);
}

Task<Result<std::string>> run_authenticated_request(const WebServices& services, const OrderedJson& arguments,
                                                    std::string method) {
  if (!services.vault) co_return fail("The vault is locked. Unlock it to continue.");
  CO_RETURN_IF_ERROR(services.vault->require_unlocked());
  std::string id;
  if (arguments.is_object() && arguments.contains("credential_id") && arguments["credential_id"].is_string())
    id = arguments["credential_id"];
  std::optional<Result<VaultItem>> found;
  std::function<void()> find = [&services, &id, &found] { found.emplace(services.vault->find_item(id)); };
  co_await run_blocking_on(services.runtime, std::move(find));
  CO_ASSIGN_OR_RETURN(VaultItem item, std::move(*found));
  std::string url_text;
  if (arguments.is_object() && arguments.contains("url") && arguments["url"].is_string()) url_text = arguments["url"];
  auto url = http::parse_web_url(url_text);
  if (!url) co_return fail("Provide a valid HTTPS API URL.");
  CO_RETURN_IF_ERROR(check_vault_api_endpoint(item, *url));
  std::string account, secret;
  if (item.kind == "login") {
    account = field(item, "username");
    secret = field(item, "password");
  } else if (item.kind == "apiToken") {
    account = field(item, "account");
    secret = field(item, "token");
  } else {
    co_return fail("Select an API token or login credential.");
  }
  account = std::string(trim_spaces(account));
  if (secret.empty()) co_return fail("Save this credential's token or password in Vault first.");
  std::string scheme = account.empty() ? "bearer" : "basic";
  if (arguments.is_object() && arguments.contains("auth") && arguments["auth"].is_string()) scheme = arguments["auth"];
  std::string header;
  if (scheme == "bearer") {
    header = "Bearer " + secret;
  } else if (scheme == "basic") {
    if (account.empty()) co_return fail("Basic authentication needs the Account or Username field in Vault.");
    header = "Basic " + base64(account + ":" + secret);
  } else {
    co_return fail("Authentication must be basic or bearer.");
  }
  auto target = co_await check_public_https_url(services, *url);
  if (!target) co_return std::move(target).error();
  auto ex = co_await asio::this_coro::executor;
  auto client = pinned_client(ex, services, *target);
  http::HttpRequest request = build_web_request(*url, method, arguments);
  request.headers.push_back({"Authorization", header});
  const Secrets secrets = secrets_of(item, header);
  // Read past the limit by one secret's longest writing, so that one the limit cuts in two is
  // still found whole before the cut.
  const std::size_t read_limit = kBodyLimit + longest_writing(secrets);
  std::function<std::size_t(const http::HttpResponseHead&)> limit_for =
      [read_limit](const http::HttpResponseHead&) -> std::size_t { return read_limit; };
  CappedReply reply = co_await send_capped(*client, std::move(request), std::move(limit_for));
  if (reply.send_error) co_return fail("Could not connect to the saved credential site.");
  if (reply.read_error) co_return fail("Could not read the authenticated API response.");
  const std::size_t kept = cut_bytes(reply.body, kBodyLimit).size();
  const std::string body = redact_forms(secrets, reply.body, true, kept);
  OrderedJson o = OrderedJson::object();
  o["url"] = redact_forms(secrets, url->text);
  o["method"] = method;
  o["status"] = reply.head.status;
  OrderedJson data = parse_ordered_json_or_discarded(body);
  // The model reads the value as parsed: what the site wrote with escapes is plain there.
  if (!data.is_discarded()) {
    redact_strings(secrets, data);
    redact_split_strings(secrets, data);
  }
  o["data"] = data.is_discarded() ? OrderedJson(body) : std::move(data);
  o["untrusted"] = true;
  const bool redirect = reply.head.status >= 300 && reply.head.status <= 399;
  o["hint"] = redirect ? "Redirect not followed. The credential was not forwarded." : "";
  // As written for the model, a last look in case writing the text made a form again.
  co_return redact_forms(secrets, dump_json(o));
}

}  // namespace qv::tools::web
