/*
 * Turns a connection id and a chat key into a delivery: the connection is looked up, the
 * provider's traits may refuse or deliver the text themselves, and otherwise the stored secrets
 * are loaded and passed with the text to the sender registered for that provider. Refusals come
 * back as error results worded for the user. Background reports take another way in, through
 * queue_reply, and only their outcome is logged here. The web chat outbox is separate from both:
 * it holds texts per visitor under one mutex until they are taken.
 */
#include "app/channels/dispatcher.h"

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/channels/catalog.h"
#include "app/channels/connections.h"
#include "app/channels/registries.h"
#include "app/channels/roles.h"
#include "app/channels/secrets.h"
#include "app/channels/waiting_replies.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::channels {

namespace {

Error cannot_post(std::string_view provider) {
  return fail(fmt::format("{} cannot post after its reply.", channel_provider_label(provider)));
}

}  // namespace

// Upper-case digits fail, so an id has a single spelling and can be compared as plain text.
bool is_hex32(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Blanks around the id are forgiven and the trimmed form is returned, so callers should go on with
// the result and not with their input.
std::optional<std::string> parse_hex32(std::string_view text) {
  std::string trimmed = trim(text);
  if (!is_hex32(trimmed)) return std::nullopt;
  return trimmed;
}

// Both limits drop old content and never refuse the new text. A visitor without an entry who
// arrives when kMaxVisitors are held pushes out the container's first entry with all its texts; a
// visitor who already has an entry pushes out nobody.
void WebchatOutbox::queue(std::string_view visitor, std::string text) {
  qv::MutexLock lock(mu_);
  auto it = queues_.find(visitor);
  if (it == queues_.end()) {
    if (queues_.size() >= kMaxVisitors) queues_.erase(queues_.begin());
    it = queues_.emplace(std::string(visitor), std::deque<std::string>()).first;
  }
  // Appending before trimming means the texts that go are the ones that waited longest.
  it->second.push_back(std::move(text));
  while (it->second.size() > kMaxTexts) it->second.pop_front();
}

// Taking empties the visitor's queue under the same lock, so a text is handed out once, in the
// order it was queued. An unknown visitor gets an empty list.
std::vector<std::string> WebchatOutbox::take(std::string_view visitor) {
  qv::MutexLock lock(mu_);
  auto it = queues_.find(visitor);
  if (it == queues_.end()) return {};
  std::vector<std::string> out(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
  // The strings were moved out above, so the entry holds only husks; erasing it also frees a place
  // under kMaxVisitors.
  queues_.erase(it);
  return out;
}

std::size_t WebchatOutbox::visitors() const {
  qv::MutexLock lock(mu_);
  return queues_.size();
}

Task<SendResult> send_channel_message(ChannelsState& state, std::string connection_id, std::string chat_key,
                                      std::string text) {
  // The chat of unproven messages is written to where they came from.
  if (auto origin = unproven_chat_origin(chat_key)) chat_key = std::move(*origin);
  // channels.db and the Secret Service are read on the blocking pool.
  auto find = [&state, &connection_id] { return find_channel_connection(state, connection_id); };
  // The lambda holds references to the parameters. They live in this coroutine's frame, which
  // stays in place while the await is pending.
  auto found = co_await run_blocking_on(state.runtime(), std::move(find));
  if (!found) co_return std::move(found).error();
  // A failed lookup was returned above as its own error; a connection that does not exist and one
  // that is switched off share this answer.
  if (!*found || !(*found)->enabled) co_return fail(std::string(kChannelOff));
  const ChannelConnection& connection = **found;
  const std::string& provider = connection.provider;

  // The checks from here to the catalogue lookup need no credentials, so they come before the
  // secrets are read.
  const auto traits = state.traits.find(provider);
  if (traits && traits->facts().unreachable) co_return fail(*traits->facts().unreachable);
  if (traits && traits->delivers_itself())
    co_return plain_send_result(traits->deliver(state, chat_key, std::move(text)));
  if ((traits && traits->facts().no_later_send) || find_channel_provider(provider) == nullptr)
    co_return cannot_post(provider);

  auto read_secrets = [&state, &connection] {
    return load_channel_secrets(state.credentials(), connection.id, connection.provider, connection.config);
  };
  ChannelSettings settings = co_await run_blocking_on(state.runtime(), std::move(read_secrets));
  // Without traits the chat key itself is the target. With them, send_target checks the key
  // against the settings and may put another target in its place, or refuse.
  Result<std::string> target = chat_key;
  if (traits) target = traits->send_target(settings, chat_key);
  if (!target) co_return std::move(target).error();
  auto sender = state.senders.find(provider);
  // A provider whose adapter this build lacks cannot post either.
  if (!sender) {
    if (traits && traits->facts().no_sender) co_return fail(*traits->facts().no_sender);
    co_return cannot_post(provider);
  }
  co_return co_await sender->send(connection.id, std::move(settings), std::move(*target), std::move(text));
}

// Looks at the provider only. A true answer does not promise a delivery: the connection, its
// secrets and the chat key are checked when send_channel_message runs.
bool posts_on_its_own(const ChannelsState& state, std::string_view provider) {
  const auto traits = state.traits.find(provider);
  if (traits && traits->delivers_itself()) return true;
  if ((traits && (traits->facts().unreachable || traits->facts().no_later_send)) ||
      find_channel_provider(provider) == nullptr)
    return false;
  return state.senders.find(provider) != nullptr;
}

Task<void> channel_report_task(ChannelsState& state, std::string connection_id, std::string chat_key,
                               std::string text) {
  // A report is the chat's answer to the work it asked for: it waits in the outbox until it
  // is delivered, like every other reply.
  const QueuedReply queued = co_await queue_reply(state, connection_id, std::move(chat_key), std::move(text));
  // Any fate other than dropped or delivered means the report is still queued. A reason in `why`
  // then tells a failed attempt from a report that has not had its turn.
  if (queued.fate == QueuedReply::Fate::dropped)
    append_app_log(fmt::format("ui  a channel's background report could not be delivered: {}", queued.why));
  else if (queued.fate == QueuedReply::Fate::delivered)
    append_app_log(fmt::format("ui  a channel's background report was delivered ({})", connection_id));
  else if (!queued.why.empty())
    append_app_log(fmt::format("ui  a channel's background report not sent yet; it waits to be tried again: {}", queued.why));
  else
    append_app_log(fmt::format("ui  a channel's background report waits behind an earlier reply ({})", connection_id));
}

}  // namespace qv::channels
