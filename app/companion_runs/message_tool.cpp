/*
 * Lets one companion write to another: it builds the tool definition that lists the reachable
 * companions, and it executes the call. A call checks the sender, the text, the receiver and the
 * number of waiting messages, then queues a side task that runs as the receiver in the pair's
 * thread. The waiting entry is stored under the task's id, and the sender's conversation gets its
 * marker once the task is queued. The call returns without waiting for the answer, and refusals
 * come back as JSON.
 */
#include "app/companion_runs/message_tool.h"

#include <fmt/format.h>

#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/delegate.h"
#include "app/chat/parallel_turns.h"
#include "app/companions/companions.h"
#include "app/companions/peer_messages.h"
#include "app/companion_runs/exchange.h"
#include "app/companions/settings_view.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/settings/settings.h"
#include "app/tools/tool_list.h"

namespace qv::companion_runs {

using companions::Companion;
using companions::CompanionsStore;
using companions::PeerMessage;
using companions::companion_settings;
using companions::list_companions;

namespace {

OrderedJson error(std::string_view text) {
  OrderedJson o = OrderedJson::object();
  o["error"] = text;
  return o;
}

// A failed read counts as no companions here, so the definition is left out; the executor reads
// the list itself and reports the failure.
std::vector<Companion> all_companions(const CompanionsStore& store, const settings::Shared* shared) {
  auto list = list_companions(store, companion_settings(settings::current_settings(shared)));
  return list ? std::move(*list) : std::vector<Companion>{};
}

// "- {name}: {first non-blank instruction line, 80 characters}" per other companion.
std::vector<std::string> bullet_lines(const std::vector<Companion>& companions, std::string_view current_id) {
  std::vector<std::string> lines;
  for (const auto& c : companions) {
    if (c.id == current_id) continue;
    std::string first;
    std::string_view rest = c.instructions;
    // Ends at one of the two breaks. Two blank lines followed by "Plans trips" give "Plans trips";
    // empty or all-blank instructions run out of newlines with `first` still empty, and the bullet
    // is then the bare name.
    while (!rest.empty() || first.empty()) {
      const auto nl = rest.find('\n');
      const std::string line = trim(rest.substr(0, nl));
      if (!line.empty()) {
        first = cut_chars(line, 80);
        break;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    lines.push_back(first.empty() ? fmt::format("- {}", c.name) : fmt::format("- {}: {}", c.name, first));
  }
  return lines;
}

OrderedJson string_property(std::string_view description) {
  OrderedJson p = OrderedJson::object();
  p["type"] = "string";
  p["description"] = description;
  return p;
}

std::string others_list(const std::vector<Companion>& companions, std::string_view sender_id) {
  std::string out;
  for (const auto& c : companions) {
    if (c.id == sender_id) continue;
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

}  // namespace

// Direction matters: `a7` writing to `b1` uses `b1:conversation#peer:a7`, while `b1` writing to
// `a7` uses a different thread.
std::string peer_thread_key(std::string_view receiver_id, std::string_view sender_id) {
  return fmt::format("{}:conversation{}{}", receiver_id, "#peer:", sender_id);
}

void message_companion_definition(const CompanionsStore& store, tools::ToolList& list, std::string_view companion_id,
                                  const extension::ToolFamily* family, const settings::Shared* shared) {
  // Removed before the early return, so a list that already carries the tool loses it when no
  // other companion is left.
  list.remove_named("message_companion");
  const auto lines = bullet_lines(all_companions(store, shared), companion_id);
  if (lines.empty()) return;
  std::string joined;
  for (const auto& l : lines) {
    if (!joined.empty()) joined += '\n';
    joined += l;
  }
  OrderedJson properties = OrderedJson::object();
  properties["to"] = string_property("The other companion's name, as listed.");
  properties["text"] = string_property("The message, self-contained: the other companion does not see this conversation.");
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = OrderedJson::array({"to", "text"});
  OrderedJson definition = OrderedJson::object();
  definition["name"] = "message_companion";
  definition["description"] = fmt::format(
      "Send a message to another companion of this person and get its answer. Use it when the person asks you to "
      "ask, tell or check with another companion, or when another companion clearly knows something you need. The "
      "other companion answers on its own, in its own thread with you; its answer comes back to you as a new message "
      "in a moment. After calling this, tell the person in one short line that you asked and will report back, then "
      "end your turn: do not wait, poll or answer for the other companion. The companions you can write to:\n{}",
      joined);
  definition["input_schema"] = std::move(schema);
  list.add(std::move(definition), extension::own_turn_traits(extension::ToolAbility::companions), family);
}

std::string message_companion_tool(chat::ChatApp& app, std::string_view sender_id, std::string_view run_id,
                                   const Json& input) {
  // Read afresh, since companions may have changed after the definition was built. `sender` and
  // `receiver` point into this vector, so it must stay unmodified until the function returns.
  auto listed = list_companions(*app.companion_store, companion_settings(app.shared->settings()));
  if (!listed) return error("The companions could not be read.").dump();
  const std::vector<Companion>& companions = *listed;
  const Companion* sender = nullptr;
  for (const auto& c : companions)
    if (c.id == sender_id) sender = &c;
  if (sender == nullptr) return error("This companion no longer exists.").dump();

  // The arguments come from the model, so presence and type are checked before the value is read;
  // a missing, non-string or blank `text` gives an error result.
  const Json* text_value = input.is_object() && input.contains("text") ? &input["text"] : nullptr;
  if (text_value == nullptr || !text_value->is_string() || trim(text_value->get<std::string>()).empty())
    return error("Write the message in `text`.").dump();
  // A longer message is cut, not refused. The receiver's prompt, the waiting entry and the
  // sender's marker all use this cut text.
  const std::string text = cut_chars(trim(text_value->get<std::string>()), 4'000);

  std::string to = input.is_object() && input.contains("to") && input["to"].is_string() ? input["to"].get<std::string>()
                                                                                       : std::string();
  // Trimmed before and after the at signs go: " @ Mira" becomes "@ Mira", then " Mira", then
  // "Mira".
  to = trim(to);
  while (!to.empty() && to.front() == '@') to.erase(0, 1);
  to = trim(to);
  // An exact id wins over a name. Names are compared without regard to ASCII case, and when two
  // companions share a name the first in the list is taken.
  const Companion* receiver = nullptr;
  for (const auto& c : companions)
    if (c.id == to) {
      receiver = &c;
      break;
    }
  if (receiver == nullptr)
    for (const auto& c : companions)
      if (ascii_iequals(trim(c.name), to)) {
        receiver = &c;
        break;
      }
  const std::string others = others_list(companions, sender->id);
  if (receiver == nullptr) return error(fmt::format("No companion is called that. You can write to: {}.", others)).dump();
  // The lookup covers the whole list, sender included, so writing to oneself has to be ruled out
  // separately.
  if (receiver->id == sender->id) return error(fmt::format("That is you. You can write to: {}.", others)).dump();

  // Counted per sender, across all receivers: with two waiting a third message still goes out,
  // with three waiting the next is refused.
  if (app.chat->peer_messages.waiting_from(sender->id) >= kMaxWaitingPeerMessages)
    return error("You already have messages waiting for an answer. Wait for them before writing again.").dump();

  const std::string sender_thread = sender->id + ":conversation";
  // Settled before anything is queued, because both the waiting entry and the marker need this
  // conversation id.
  auto conversation = chat::ensure_thread_conversation(*app.chat, sender_thread);
  if (!conversation) return error("This conversation could not be read.").dump();

  const std::string peer_thread = peer_thread_key(receiver->id, sender->id);
  const PeerMessage entry{sender->id, sender->name, *conversation, receiver->id, receiver->name, text};
  const std::string& n = sender->name;
  chat::SideTaskRequest request;
  // The side task runs as the receiver, with the message as its prompt. The system addition is
  // what tells the receiver that these words come from a companion and not from the person.
  request.companion_id = receiver->id;
  request.prompt = text;
  request.system_addition =
      fmt::format("\n\nAnother companion of the person, {}, is writing to you directly. In this conversation the user "
                  "messages are {}'s words, not the person's. Answer {} in one message: what it asked, briefly, in "
                  "the language it wrote in. Use your tools only when the answer needs them. Your answer goes "
                  "straight back to {}, who tells the person; it does not appear in your chat with the person. Do "
                  "not greet or say you are starting.",
                  n, n, n, n);
  request.child_key = peer_thread;
  // Outside content the sender read counts as read by the companion it passes it to, from
  // the receiver's first step on; the entry is in place before the run can end.
  const bool outside = !run_id.empty() && app.chat->threads.outside_content_seen(run_id);
  // Captures locals by reference, so it has to be called before this function returns.
  request.before_start = [&](const background::BackgroundTask& task) {
    if (outside) app.chat->threads.mark_outside_content(background::background_run_key(task.id), now_unix_ms());
    app.chat->peer_messages.insert(task.id, entry);
  };
  auto started = chat::queue_parallel_conversation_task(app, std::move(request));
  if (!started)
    return error(fmt::format("{} could not get the message: {}", receiver->name, started.error().message)).dump();
  // A run that never started waits for nothing.
  if (auto fresh = background::load_background_task(app.starts->tasks(), started->id);
      fresh && fresh->status == "failed" && fresh->detail == background::kRunnerNotStarted) {
    (void)app.chat->peer_messages.take(started->id);
    // With its entry taken out, the failed run no longer counts towards the sender's limit. The
    // comparison above has already shown that `detail` holds a value.
    return error(fmt::format("{} could not get the message: {}", receiver->name, *fresh->detail)).dump();
  }

  // Stored in the assistant role because these are the sender's own words; the `quonvelli_peer`
  // object tells it apart from an ordinary reply and links it to the task and the peer thread.
  OrderedJson marker = OrderedJson::object();
  marker["role"] = "assistant";
  marker["content"] = text;
  OrderedJson peer = OrderedJson::object();
  peer["kind"] = "sent";
  peer["peerId"] = receiver->id;
  peer["peerName"] = receiver->name;
  peer["thread"] = peer_thread;
  peer["taskId"] = started->id;
  marker["quonvelli_peer"] = std::move(peer);
  chat::save_companion_message_marker(*app.chat, sender_thread, *conversation, std::move(marker));
  // Sent after the marker is saved, so a listener that reloads the history can find it.
  app.events->emit_all("chat-history-changed", OrderedJson{{"companionId", sender->id}});
  log_line("ui  {} messaged {} (task {})", sender->name, receiver->name, started->id);

  OrderedJson result = OrderedJson::object();
  result["sent"] = true;
  result["to"] = receiver->name;
  result["next"] = fmt::format(
      "{} answers on its own and its answer comes back to you as a new message. Tell the person in one short line "
      "that you asked {} and will report back, then end your turn.",
      receiver->name, receiver->name);
  return result.dump();
}

}  // namespace qv::companion_runs
