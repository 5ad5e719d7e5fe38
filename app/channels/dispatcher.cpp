#include "app/channels/dispatcher.h"

#include <fmt/format.h>

#include <charconv>

#include "app/async/blocking.h"
#include "app/channels/catalog.h"
#include "app/channels/connections.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/channels/waiting_replies.h"
#include "app/core/log.h"
#include "app/core/text.h"

namespace qv::channels {

namespace {

bool signed_int64(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Error cannot_post(std::string_view provider) {
  return fail(fmt::format("{} cannot post after its reply.", channel_provider_label(provider)));
}

// The dispatcher's own checks of a provider, in the order of its settings; the target the
// sender gets, or the first failing check's sentence.
Result<std::string> checked_target(ChannelSettings& settings, std::string_view provider,
                                   const std::string& chat_key) {
  auto required_text = [&](std::string_view key, std::string_view missing) -> Result<std::string> {
    auto v = config_text(settings, key);
    if (!v) return fail(std::string(missing));
    return *v;
  };
  if (provider == "telegram") {
    std::int64_t id = 0;
    if (!signed_int64(chat_key, id)) return fail("Telegram chat identifier was invalid.");
    RETURN_IF_ERROR(required_secret(settings, "token"));
    return std::to_string(id);
  }
  if (provider == "slack") RETURN_IF_ERROR(required_secret(settings, "bot_token"));
  if (provider == "discord" || provider == "zalo" || provider == "zalo-clawbot")
    RETURN_IF_ERROR(required_secret(settings, "token"));
  if (provider == "signal") {
    RETURN_IF_ERROR(required_text("account", "Enter the phone number signal-cli is linked to."));
    ASSIGN_OR_RETURN(auto url, required_text("url", "Enter the signal-cli daemon HTTP address."));
    settings.config["url"] = without_trailing_slashes(url);
  }
  if (provider == "mattermost") {
    ASSIGN_OR_RETURN(auto url, required_text("url", "Enter the Server URL."));
    settings.config["url"] = without_trailing_slashes(url);
    RETURN_IF_ERROR(required_secret(settings, "token"));
  }
  if (provider == "bluebubbles") {
    RETURN_IF_ERROR(required_text("server", "Enter the BlueBubbles Server address."));
    RETURN_IF_ERROR(required_secret(settings, "password"));
  }
  if (provider == "matrix") RETURN_IF_ERROR(required_secret(settings, "access_token"));
  if (provider == "imessage") RETURN_IF_ERROR(required_text("command", "Enter the Command that runs imsg rpc."));
  if (provider == "yuanbao") RETURN_IF_ERROR(required_text("appId", "Enter the App ID."));
  if (provider == "photon") {
    RETURN_IF_ERROR(photon_sidecar_url(settings));
    RETURN_IF_ERROR(required_secret(settings, "token"));
  }
  return chat_key;
}

// Providers whose platform has no way to write after the reply of a request.
std::optional<std::string_view> fixed_refusal(std::string_view provider) {
  if (provider == "a2a") return "A2A agents only get replies inside their own request.";
  if (provider == "api-server") return "The API server only answers inside its own request.";
  if (provider == "voice-call") return "A phone call cannot be reached after it ends.";
  if (provider == "msgraph-webhook")
    return "Microsoft Graph notifications cannot post replies; the answer stays in the companion's thread.";
  return std::nullopt;
}

bool without_step(std::string_view provider) {
  return provider == "irc" || provider == "twitch" || provider == "simplex";
}

}  // namespace

bool is_hex32(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void WebchatOutbox::queue(std::string_view visitor, std::string text) {
  qv::MutexLock lock(mu_);
  auto it = queues_.find(visitor);
  if (it == queues_.end()) {
    if (queues_.size() >= kMaxVisitors) queues_.erase(queues_.begin());
    it = queues_.emplace(std::string(visitor), std::deque<std::string>()).first;
  }
  it->second.push_back(std::move(text));
  while (it->second.size() > kMaxTexts) it->second.pop_front();
}

std::vector<std::string> WebchatOutbox::take(std::string_view visitor) {
  qv::MutexLock lock(mu_);
  auto it = queues_.find(visitor);
  if (it == queues_.end()) return {};
  std::vector<std::string> out(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
  queues_.erase(it);
  return out;
}

std::size_t WebchatOutbox::visitors() const {
  qv::MutexLock lock(mu_);
  return queues_.size();
}

Task<Result<void>> send_channel_message(ChannelsState& state, std::string connection_id, std::string chat_key,
                                        std::string text) {
  // channels.db and the Secret Service are read on the blocking pool.
  auto find = [&state, &connection_id] { return find_channel_connection(state, connection_id); };
  auto found = co_await run_blocking_on(state.runtime(), std::move(find));
  if (!found) co_return std::move(found).error();
  if (!*found || !(*found)->enabled) co_return fail(std::string(kChannelOff));
  const ChannelConnection& connection = **found;
  const std::string& provider = connection.provider;

  if (auto refusal = fixed_refusal(provider)) co_return fail(std::string(*refusal));
  if (provider == "webchat") {
    if (!is_hex32(chat_key)) co_return fail("This web visitor is unknown.");
    state.webchat_outbox.queue(chat_key, std::move(text));
    co_return ok();
  }
  if (without_step(provider) || find_channel_provider(provider) == nullptr) co_return cannot_post(provider);

  auto read_secrets = [&state, &connection] {
    return load_channel_secrets(state.credentials(), connection.id, connection.provider, connection.config);
  };
  ChannelSettings settings = co_await run_blocking_on(state.runtime(), std::move(read_secrets));
  auto target = checked_target(settings, provider, chat_key);
  if (!target) co_return std::move(target).error();
  auto sender = state.senders.find(provider);
  // A provider whose adapter this build lacks cannot post either.
  if (sender && sender->send_from)
    co_return co_await sender->send_from(connection.id, std::move(settings), std::move(*target), std::move(text));
  if (!sender || !sender->send) {
    if (provider == "imessage") co_return fail("iMessage is not connected right now.");
    co_return cannot_post(provider);
  }
  co_return co_await sender->send(std::move(settings), std::move(*target), std::move(text));
}

bool posts_on_its_own(const ChannelsState& state, std::string_view provider) {
  if (provider == "webchat") return true;
  if (fixed_refusal(provider) || without_step(provider) || find_channel_provider(provider) == nullptr) return false;
  const auto sender = state.senders.find(provider);
  return sender && (sender->send_from || sender->send);
}

Task<void> channel_report_task(ChannelsState& state, std::string connection_id, std::string chat_key,
                               std::string text) {
  // A report is the chat's answer to the work it asked for: it waits in the outbox until it
  // is delivered, like every other reply.
  auto sent = co_await send_through_outbox(state, connection_id, std::move(chat_key), std::move(text));
  if (!sent)
    append_app_log(fmt::format("ui  a channel's background report could not be delivered: {}", sent.error().message));
  else if (*sent)
    append_app_log(fmt::format("ui  a channel's background report was delivered ({})", connection_id));
  else
    append_app_log(fmt::format("ui  a channel's background report waits behind an earlier reply ({})", connection_id));
}

}  // namespace qv::channels
