#pragma once
// What the channel core asks of a provider beyond its runner, probes and sender: the checks
// before the program writes into a chat on its own and before a typing signal, whether its
// chats can be written to after a reply at all, and what the outreach tools may do with its
// chats. Each adapter enters its provider's traits (a `ChannelTraits`, or a subclass for a
// provider with checks of its own) from its own folder at start (a test may enter an
// adapter's real traits beside a fake sender); a provider without an entry has none of
// them, and a second entry for a provider is refused.
//
// Thread safety: filled at start, read-only afterwards; the lock is held for one map
// operation, and the traits are shared, never copied: they hold nothing that changes.

#include <cstdint>
#include <map>
#include <memory>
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

// The plain facts of a provider.
struct ChannelFacts {
  // ---- writing on the program's own initiative
  // Set for a platform that has no way to write after the reply of a request: its refusal.
  std::optional<std::string> unreachable;
  // The platform has no send step after its reply.
  bool no_later_send = false;
  // The refusal when this build or this moment has no sender for the provider; none: the
  // dispatcher's own sentence.
  std::optional<std::string> no_sender;

  // ---- replies
  // The channel answers inside the caller's request, so it takes no chat commands.
  bool answers_in_request = false;

  // ---- outreach
  // False for a channel that only answers inside the person's own request: its chats are
  // no contacts.
  bool outreach_contacts = true;
  // Set for a platform with a reply window.
  std::optional<ReplyWindow> reply_window;
  // Every outreach message of the channel goes before the owner first.
  bool owner_approves_outreach = false;
};

// A provider's traits: its facts, and the checks an adapter overrides from its own folder.
// Each default answers for a platform that has no such step.
class ChannelTraits {
 public:
  explicit ChannelTraits(ChannelFacts facts = {}) : facts_(std::move(facts)) {}
  virtual ~ChannelTraits() = default;

  const ChannelFacts& facts() const { return facts_; }

  // ---- writing on the program's own initiative
  // Checks the connection's settings and the chat key before a send; the target the sender
  // gets (the settings may be tidied for it), or the first failing check's sentence. By
  // default the chat key as it is.
  virtual Result<std::string> send_target(ChannelSettings& settings, const std::string& chat_key) const;
  // True: the channel delivers the text itself (`deliver`), before any setting is read (the
  // web chat's visitor outbox).
  virtual bool delivers_itself() const { return false; }
  virtual Result<void> deliver(ChannelsState& state, const std::string& chat_key, std::string text) const;

  // ---- replies
  // False: the platform shows no typing.
  virtual bool shows_typing() const { return false; }
  // The checks before each typing signal; by default none.
  virtual Result<void> typing_check(const ChannelSettings& settings, const std::string& chat_key) const;

  // ---- outreach
  // Why a message cannot reach the chat now, decided by the chat key alone; none by default,
  // and then the reply window decides.
  virtual std::optional<std::string> outreach_refusal(std::string_view chat_key) const;
  // False: the channel starts no conversations, and `first_contact` is never called.
  virtual bool starts_conversations() const { return false; }
  // The chat key for an address of someone new, or why they cannot be written to.
  virtual Task<Result<std::string>> first_contact(ChannelSettings settings, std::string to) const;
  // False: the channel has no message templates, and `send_template` is never called.
  virtual bool has_templates() const { return false; }
  // Sends an approved template to the chat.
  virtual Task<Result<void>> send_template(ChannelsState& state, ChannelSettings settings, std::string to,
                                           OutreachTemplate form) const;

 private:
  ChannelFacts facts_;
};

class ChannelTraitsCatalogue {
 public:
  Result<void> add(std::string provider, std::shared_ptr<const ChannelTraits> traits);
  // The provider's traits, or null when none are entered.
  std::shared_ptr<const ChannelTraits> find(std::string_view provider) const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, std::shared_ptr<const ChannelTraits>, std::less<>> traits_ GUARDED_BY(mu_);
};

// The trimmed configuration text under `key`, else a failure with `missing`.
Result<std::string> required_config(const ChannelSettings& settings, std::string_view key, std::string_view missing);

}  // namespace qv::channels
