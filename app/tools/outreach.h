#pragma once
// The outreach tools of a turn (`channel_contacts`, `update_contact`, `message_contacts`,
// `start_conversation`): the owner and mode gates every call passes, the contact listing
// with its filter, and the contact update. The contacts, the profiles and the sending
// belong to the outreach module, which the program hands in as services.
//
// A call from a peer thread (another companion asked) waits for the person before it
// changes a profile or writes to anyone.
//
// Thread safety: the branch takes no lock; the services must be safe to call from any thread.
// The mode, contacts and profile services read or write the stores, so they run on the
// runtime's blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/tools/dispatch.h"
#include "app/tools/ports.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::tools {

struct OutreachContact {
  std::string contact;  // "{connection id}/{chat key}"
  std::string name;
  std::string channel;
  std::string connection;
  std::string role;
  std::optional<std::int64_t> last_message_at;
  std::optional<std::string> why_not;  // none: reachable
  bool needs_template = false;
  std::vector<std::string> tags;
  std::string notes;
  std::string connection_id;
  std::string chat_key;
  std::string provider;          // the connection's provider id
  std::string conversation_key;  // where the chat's messages are stored
};

OrderedJson outreach_contact_json(const OutreachContact& contact);
// The words joined by single blanks, lower-cased; none for more than 40 characters or a comma.
std::optional<std::string> outreach_tag(std::string_view text);
// A Unicode white-space character (the White_Space property).
bool is_white_space(char32_t c);
// The text split at runs of Unicode white space, empty words left out.
std::vector<std::string> white_space_words(std::string_view text);

struct ContactProfile {
  std::vector<std::string> tags;
  std::string notes;
};

struct OutreachServices {
  // Where the store services run; null: in place (bare services in a test).
  AsyncRuntime* runtime = nullptr;
  // Null: the mode reads off.
  std::shared_ptr<const OutreachContacts> contacts;
  // Null: the sending tools cannot run in this program.
  std::shared_ptr<const OutreachSender> sending;
  // Null: every ask is refused.
  const ApprovalAsker* approvals = nullptr;
};

inline constexpr std::string_view kOutreachOwnerOnly = "Only the owner can ask you to message people first.";
inline constexpr std::string_view kOutreachOff =
    "Messages you start on your channels are off. Tell the owner they can turn them on in Quonvelli under Settings → "
    "Channels → Messages the companion starts (Ask first or On its own), then ask again. Do not send the message "
    "another way, such as typing it in an app on the screen.";

// The peer part of "{owner}:conversation#peer:{peer}", or none for other keys.
std::optional<std::string> peer_of_thread_key(std::string_view thread_key);

ToolExecutor outreach_executor(OutreachServices services);

}  // namespace qv::tools
