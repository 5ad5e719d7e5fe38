#pragma once
// What the channel core asks of a provider beyond its runner, probes and sender: the checks
// before the program writes into a chat on its own and before a typing signal, whether its
// chats can be written to after a reply at all, and what the outreach tools may do with its
// chats. Each adapter enters its provider's traits from its own folder at start (a test may
// enter an adapter's real traits beside a fake sender); a provider without an entry has none
// of them, and a second entry for a provider is refused.
//
// Thread safety: filled at start, read-only afterwards; the lock is held for one map
// operation and the traits are copied out before they are used.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels {

class ChannelsState;

// An approved message template the owner gave for a chat whose reply window has closed.
struct OutreachTemplate {
  std::string name;
  std::string language;
  std::vector<std::string> parameters;
  std::vector<std::pair<std::string, std::string>> fields;
};

// A platform that lets a message a companion starts through only within a while of the
// person's last message.
struct ReplyWindow {
  std::int64_t window_ms = 0;
  std::string sentence;  // why not, once the window has closed
  bool template_allowed = false;  // an approved template may still go
};

struct ChannelTraits {
  // ---- writing on the program's own initiative
  // Checks the connection's settings and the chat key before a send; the target the sender
  // gets (the settings may be tidied for it), or the first failing check's sentence. Empty:
  // the chat key as it is.
  std::function<Result<std::string>(ChannelSettings& settings, const std::string& chat_key)> send_target;
  // Set for a platform that has no way to write after the reply of a request: its refusal.
  std::optional<std::string> unreachable;
  // The platform has no send step after its reply.
  bool no_later_send = false;
  // Delivers the text itself, before any setting is read (the web chat's visitor outbox).
  std::function<Result<void>(ChannelsState& state, const std::string& chat_key, std::string text)> deliver;
  // The refusal when this build or this moment has no sender for the provider; empty: the
  // dispatcher's own sentence.
  std::optional<std::string> no_sender;

  // ---- replies
  // The channel answers inside the caller's request, so it takes no chat commands.
  bool answers_in_request = false;
  // The checks before each typing signal; empty: the platform shows no typing.
  std::function<Result<void>(const ChannelSettings& settings, const std::string& chat_key)> typing_check;

  // ---- outreach
  // False for a channel that only answers inside the person's own request: its chats are
  // no contacts.
  bool outreach_contacts = true;
  // Why a message cannot reach the chat now, decided by the chat key alone.
  std::function<std::optional<std::string>(std::string_view chat_key)> outreach_refusal;
  // Set for a platform with a reply window.
  std::optional<ReplyWindow> reply_window;
  // Every outreach message of the channel goes before the owner first.
  bool owner_approves_outreach = false;
  // The chat key for an address of someone new, or why they cannot be written to. Empty:
  // the channel starts no conversations.
  std::function<Task<Result<std::string>>(ChannelSettings settings, std::string to)> first_contact;
  // Sends an approved template to the chat. Empty: the channel has no message templates.
  std::function<Task<Result<void>>(ChannelsState& state, ChannelSettings settings, std::string to,
                                   OutreachTemplate form)>
      send_template;
};

class ChannelTraitsCatalogue {
 public:
  Result<void> add(std::string provider, ChannelTraits traits);
  std::optional<ChannelTraits> find(std::string_view provider) const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, ChannelTraits, std::less<>> traits_ GUARDED_BY(mu_);
};

// The trimmed configuration text under `key`, else a failure with `missing`.
Result<std::string> required_config(const ChannelSettings& settings, std::string_view key, std::string_view missing);

}  // namespace qv::channels
