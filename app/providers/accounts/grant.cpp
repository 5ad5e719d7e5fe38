// The stored grant of a sign-in: its JSON form and its credential entry.

#include <fmt/format.h>

#include <set>

#include "app/providers/accounts/accounts.h"
#include "app/providers/providers.h"
#include "app/settings/credentials.h"

namespace qv::providers::accounts {

namespace {

constexpr std::array<std::string_view, 8> kKeys = {"access",    "refresh",   "expires_at", "account_id",
                                                   "project_id", "client_id", "id_token",   "subject"};

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool read_optional(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Fills `grant` from the value of key `index`; false when its type is wrong.
bool read_field(std::size_t index, const Json& v, Grant& grant) {
  switch (index) {
    case 0:
      if (!v.is_string()) return false;
      grant.access = v.get<std::string>();
      return true;
    case 1:
      if (!v.is_string()) return false;
      grant.refresh = v.get<std::string>();
      return true;
    case 2:
      if (!v.is_number_unsigned()) return false;
      grant.expires_at = v.get<std::uint64_t>();
      return true;
    case 3: return read_optional(v, grant.account_id);
    case 4: return read_optional(v, grant.project_id);
    case 5: return read_optional(v, grant.client_id);
    case 6: return read_optional(v, grant.id_token);
    default: return read_optional(v, grant.subject);
  }
}

std::string entry_name(std::string_view provider) { return fmt::format("oauth-{}", provider); }

}  // namespace

std::string grant_json(const Grant& g) {
  OrderedJson j = OrderedJson::object();
  j["access"] = g.access;
  j["refresh"] = g.refresh;
  j["expires_at"] = g.expires_at;
  j["account_id"] = optional_json(g.account_id);
  j["project_id"] = optional_json(g.project_id);
  j["client_id"] = optional_json(g.client_id);
  j["id_token"] = optional_json(g.id_token);
  j["subject"] = optional_json(g.subject);
  return dump_json(j);
}

std::optional<Grant> parse_grant(std::string_view text) {
  bool duplicate = false;
  std::vector<std::set<std::string>> seen;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      if (seen.size() <= static_cast<std::size_t>(depth)) seen.resize(depth + 1);
      seen[depth].clear();
    } else if (event == Json::parse_event_t::key && depth >= 1) {
      auto& keys = seen[depth - 1];
      if (!keys.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return depth < 64;
  };
  auto parsed = parse_json(text, "grant", watch);
  if (!parsed) return std::nullopt;
  Json value = std::move(parsed).value();
  if (duplicate || value.is_discarded()) return std::nullopt;
  Grant grant;
  if (value.is_array()) {
    if (value.size() != kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (!read_field(i, value[i], grant)) return std::nullopt;
    return grant;
  }
  if (!value.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto it = value.find(std::string(kKeys[i]));
    if (it == value.end()) {
      if (i < 3) return std::nullopt;
      continue;
    }
    if (!read_field(i, *it, grant)) return std::nullopt;
  }
  return grant;
}

Result<Grant> load_oauth_grant(const settings::Credentials& credentials, std::string_view provider) {
  const std::string missing = fmt::format("Sign in to {} in Settings first.", provider);
  if (!is_account_provider(provider)) return fail(missing);
  auto stored = settings::read_chunked_credential(credentials, entry_name(provider));
  if (!stored || stored->empty()) {
    // A long sign-in saved before the chunked layout: its parts count from 1 under the same
    // count entry. Read as it is; the next save writes it chunked.
    auto older = settings::read_split_secret(credentials, entry_name(provider));
    if (older && *older && !(*older)->empty()) stored = std::move(**older);
  }
  if (!stored || stored->empty()) return fail(missing);
  auto grant = parse_grant(*stored);
  if (!grant) return fail(fmt::format("The saved {} login is invalid. Reconnect in Settings.", provider));
  return std::move(*grant);
}

Result<void> save_account_grant(const settings::Credentials& credentials, std::string_view provider, const Grant& grant) {
  if (!is_account_provider(provider)) return fail("Unknown OAuth provider.");
  return settings::store_chunked_credential(credentials, entry_name(provider), grant_json(grant));
}

}  // namespace qv::providers::accounts
