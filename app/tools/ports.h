#pragma once
// The services the tools take from the areas that own them. Each is a small interface here;
// the owning area implements it and hands it to the family it builds. A family made by hand
// (tests) may leave a port null: the answer of each null is given at its slot.
//
// Thread safety: many turns call a port at once; an implementation guards its own state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/tools/dispatch.h"

namespace qv::tools {

struct OutreachContact;
struct ContactProfile;

// The companion's contact directory on its channels. The reads and writes touch the stores,
// so the outreach tools run them on the blocking pool.
class OutreachContacts {
 public:
  virtual ~OutreachContacts() = default;
  // "off", "ask" or "on".
  virtual std::string mode(std::string_view companion_id) const = 0;
  virtual Result<std::vector<OutreachContact>> contacts(std::string_view companion_id) const = 0;
  // The profile after the call's changes, or why they are refused.
  virtual Result<ContactProfile> update_contact(ContactProfile current, const OrderedJson& arguments) const = 0;
  virtual Result<void> save_profile(std::string_view connection_id, std::string_view chat_key,
                                    const ContactProfile& profile) const = 0;
};

// The messages the companion starts on its channels.
class OutreachSender {
 public:
  virtual ~OutreachSender() = default;
  virtual Task<ToolResult> message_contacts(const ToolCallInput& call, std::vector<OutreachContact> contacts,
                                            std::string mode) const = 0;
  virtual Task<ToolResult> start_conversation(const ToolCallInput& call) const = 0;
};

// The background tasks as a busy bot computer names its holder.
class BackgroundTaskTitles {
 public:
  virtual ~BackgroundTaskTitles() = default;
  // None when it cannot be read. The read waits on the tasks' store.
  virtual Task<std::optional<std::string>> title(std::string task_id) const = 0;
};

// The sign-ins on the bots' computers.
class BotSignIns {
 public:
  virtual ~BotSignIns() = default;
  // The sign-in form open on a bot's computer, if any.
  virtual std::optional<PendingSignIn> pending() const = 0;
  // A device answer without the secrets recently typed for the bot.
  virtual std::string hide_secret_values(std::string_view bot_id, std::string text) const = 0;
};

// The runs that read content from outside the conversation: the mark arms the approval guard
// for the run and every run it came from.
class OutsideContentMarks {
 public:
  virtual ~OutsideContentMarks() = default;
  virtual void mark(std::string_view run_id) const = 0;
};

// Where an MCP App's card of a connector call is kept with the reply.
class McpAppCards {
 public:
  virtual ~McpAppCards() = default;
  // Off the I/O threads: the chat store waits on the disk.
  virtual Task<Result<void>> attach(const ToolCallInput& call, OrderedJson card) const = 0;
};

}  // namespace qv::tools
