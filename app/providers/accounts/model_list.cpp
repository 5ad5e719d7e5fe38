// The picker rows a signed-in account lists itself: Cursor's catalogue with its effort
// choices, and the models an OpenAI (ChatGPT) account may pick. Read with the account's
// refreshed token; any failure leaves the picker its built-in list.

#include "app/core/json_members.h"
#include "app/cursor/catalogue.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/accounts/wire.h"
#include "app/providers/models.h"

namespace qv::providers::accounts {

namespace {

Task<std::optional<std::vector<ModelEntry>>> cursor_model_list(const Accounts& accounts) {
  auto grant = co_await refresh_account_token(accounts, "cursor");
  if (!grant) co_return std::nullopt;
  const cursor::CursorService service = cursor_service(accounts);
  auto rows = co_await cursor::cursor_model_catalog(service, grant->access);
  if (rows.empty()) co_return std::nullopt;
  std::vector<ModelEntry> entries;
  for (auto& row : rows) {
    ModelEntry entry{std::move(row.id), std::move(row.name), std::nullopt};
    if (row.choice)
      entry.thinking = ThinkingView{"effort", std::move(row.choice->efforts), std::move(row.choice->default_effort)};
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

// GET {openai_api}/models: the "models" the account may list ("visibility" "list"), each
// with its "slug" and "display_name".
Task<std::optional<std::vector<ModelEntry>>> openai_account_model_list(const Accounts& accounts) {
  auto grant = co_await refresh_account_token(accounts, "openai-codex");
  if (!grant) co_return std::nullopt;
  OutboundRequest req = account_request(accounts, "GET", accounts.config.openai_api + "/models");
  req.headers = {{"Authorization", "Bearer " + grant->access}};
  auto answer = co_await fetch_answer(accounts, std::move(req));
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  const OrderedJson reply = parse_ordered_json_or_discarded(answer->body);
  if (!reply.is_object()) co_return std::nullopt;
  auto models = reply.find("models");
  if (models == reply.end() || !models->is_array()) co_return std::nullopt;
  std::vector<ModelEntry> entries;
  for (const auto& model : *models) {
    if (!model.is_object() || optional_string_member(model, "visibility") != "list") continue;
    auto slug = optional_string_member(model, "slug");
    auto name = optional_string_member(model, "display_name");
    if (!slug || !name) continue;
    entries.push_back(ModelEntry{std::move(*slug), std::move(*name), std::nullopt});
  }
  if (entries.empty()) co_return std::nullopt;
  co_return entries;
}

}  // namespace

Task<std::optional<std::vector<ModelEntry>>> account_model_list(std::shared_ptr<Accounts> accounts,
                                                                std::string provider) {
  if (!accounts) co_return std::nullopt;
  if (provider == "cursor") co_return co_await cursor_model_list(*accounts);
  if (provider == "openai-codex") co_return co_await openai_account_model_list(*accounts);
  co_return std::nullopt;
}

}  // namespace qv::providers::accounts
