#include "app/tools/outreach.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/core/code_points.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"

namespace qv::tools {
namespace {

constexpr std::string_view kPeerMark = "#peer:";
constexpr std::string_view kConversation = ":conversation";
constexpr std::size_t kListed = 100;

ToolResult json_result(const OrderedJson& value) { return ToolResult{value.dump(), std::nullopt}; }

const OrderedJson* member(const OrderedJson& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

std::string string_arg(const OrderedJson& arguments, std::string_view key) {
  const OrderedJson* v = member(arguments, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The code point at `i` and its length in bytes; an invalid byte reads as itself.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  if (n == 1) return {b, 1};
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// The owner's conversation, or a peer thread of it, in either direction between the
// companion and the other companion.
struct ThreadOrigin {
  bool allowed = false;
  bool peer = false;
};

ThreadOrigin origin_of(std::string_view thread_key, std::string_view companion_id) {
  const std::string own = fmt::format("{}{}", companion_id, kConversation);
  if (thread_key == own) return {true, false};
  auto peer = peer_of_thread_key(thread_key);
  if (!peer) return {};
  const std::string_view owner = thread_key.substr(0, thread_key.find(kPeerMark));
  if (owner == own || *peer == companion_id) return {true, true};
  return {};
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

ToolResult list_contacts(const ToolCallInput& call, const std::vector<OutreachContact>& contacts) {
  const std::string query = to_lower(trim(string_arg(call.arguments, "query")));
  std::vector<std::string> wanted;
  if (const OrderedJson* tags = member(call.arguments, "tags"); tags != nullptr && tags->is_array())
    for (const auto& item : *tags)
      if (item.is_string())
        if (auto tag = outreach_tag(item.get_ref<const std::string&>())) wanted.push_back(std::move(*tag));
  const OrderedJson* reachable = member(call.arguments, "reachable_only");
  const bool reachable_only = reachable != nullptr && reachable->is_boolean() && reachable->get<bool>();
  OrderedJson listed = OrderedJson::array();
  std::size_t total = 0;
  for (const OutreachContact& c : contacts) {
    if (!query.empty()) {
      bool hit = false;
      for (const std::string* text : {&c.name, &c.channel, &c.connection, &c.notes, &c.chat_key})
        hit = hit || contains(to_lower(*text), query);
      for (const std::string& tag : c.tags) hit = hit || contains(to_lower(tag), query);
      if (!hit) continue;
    }
    const bool has_all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& tag) {
      return std::find(c.tags.begin(), c.tags.end(), tag) != c.tags.end();
    });
    if (!has_all) continue;
    if (reachable_only && c.why_not) continue;
    ++total;
    if (listed.size() < kListed) listed.push_back(outreach_contact_json(c));
  }
  OrderedJson out = OrderedJson::object();
  out["contacts"] = std::move(listed);
  out["total"] = total;
  return json_result(out);
}

// Another companion asked for this: the person decides, whatever the approval policy says.
Task<std::optional<std::string>> ask_for_peer(const OutreachServices& s, const ToolCallInput& call) {
  if (s.approvals == nullptr) co_return std::string(kApprovalUnavailable);
  ApprovalAsk ask;
  ask.label = call.name;
  ask.detail = call.arguments;
  ask.call = &call;
  approvals::ApprovalRequest request;
  request.tool = call.name;
  request.title = "Reach people on your channels";
  request.detail = with_visible_direction_controls(
      fmt::format("Another companion asked for {}.\n\n{}", call.name, cut_chars(call.arguments.dump(), 1500)));
  request.action_class = approvals::ActionClass::kNetworkWrite;
  ask.request = std::move(request);
  ask.always_ask = true;
  co_return co_await s.approvals->ask(ask);
}

Task<ToolResult> update_contact(const OutreachServices& s, const ToolCallInput& call,
                                const std::vector<OutreachContact>& contacts, bool peer) {
  const std::string key = trim(string_arg(call.arguments, "contact"));
  auto found = std::find_if(contacts.begin(), contacts.end(), [&](const OutreachContact& c) { return c.contact == key; });
  if (found == contacts.end()) co_return error_result("Not one of your contacts. Use channel_contacts.");
  auto changed = s.contacts->update_contact(ContactProfile{found->tags, found->notes}, call.arguments);
  if (!changed) co_return error_result(changed.error().message);
  if (peer) {
    auto refused = co_await ask_for_peer(s, call);
    if (refused) co_return error_result(*refused);
  }
  auto save = [&s, &found, &changed] { return s.contacts->save_profile(found->connection_id, found->chat_key, *changed); };
  if (auto saved = co_await run_blocking_on(s.runtime, std::move(save)); !saved)
    co_return error_result(saved.error().message);
  if (call.context->events != nullptr) call.context->events->emit_to("settings", "channel-outreach-changed", OrderedJson());
  OrderedJson out = OrderedJson::object();
  out["contact"] = found->contact;
  out["name"] = found->name;
  out["tags"] = changed->tags;
  out["notes"] = changed->notes;
  out["report"] = "Tell the owner what happened in the language of their request.";
  co_return json_result(out);
}

Task<ToolResult> run_outreach(const OutreachServices& s, const ToolCallInput& call) {
  const ThreadOrigin origin = origin_of(call.context->thread_key, call.context->companion_id);
  if (!origin.allowed) co_return error_result(kOutreachOwnerOnly);
  auto read_mode = [&s, &call] { return s.contacts ? s.contacts->mode(call.context->companion_id) : std::string("off"); };
  const std::string mode = co_await run_blocking_on(s.runtime, std::move(read_mode));
  if (mode != "ask" && mode != "on") co_return error_result(kOutreachOff);
  // The sending tools put every call a peer asked for on their own card, with its summary.
  if (call.name == "start_conversation") {
    if (!s.sending) co_return error_result(not_available_text(call.name));
    co_return co_await s.sending->start_conversation(call);
  }
  auto read_contacts = [&s, &call] { return s.contacts->contacts(call.context->companion_id); };
  auto contacts = co_await run_blocking_on(s.runtime, std::move(read_contacts));
  if (!contacts) co_return error_result(contacts.error().message);
  if (call.name == "channel_contacts") {
    if (origin.peer) {
      auto refused = co_await ask_for_peer(s, call);
      if (refused) co_return error_result(*refused);
    }
    co_return list_contacts(call, *contacts);
  }
  if (call.name == "update_contact") co_return co_await update_contact(s, call, *contacts, origin.peer);
  if (!s.sending) co_return error_result(not_available_text(call.name));
  co_return co_await s.sending->message_contacts(call, std::move(*contacts), mode);
}

}  // namespace

std::optional<std::string> peer_of_thread_key(std::string_view thread_key) {
  const auto mark = thread_key.find(kPeerMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view owner = thread_key.substr(0, mark);
  const std::string_view peer = thread_key.substr(mark + kPeerMark.size());
  if (!owner.ends_with(kConversation) || owner.size() == kConversation.size()) return std::nullopt;
  if (peer.empty() || peer.find('#') != std::string_view::npos) return std::nullopt;
  return std::string(peer);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string> white_space_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = code_point_at(text, i);
    if (is_white_space(c)) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.append(text.substr(i, n));
    }
    i += n;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::optional<std::string> outreach_tag(std::string_view text) {
  std::string out;
  for (const std::string& word : white_space_words(text)) out += (out.empty() ? "" : " ") + word;
  out = to_lower(out);
  if (out.empty() || utf8_length(out) > 40 || out.find(',') != std::string::npos) return std::nullopt;
  return out;
}

OrderedJson outreach_contact_json(const OutreachContact& c) {
  OrderedJson o = OrderedJson::object();
  o["contact"] = c.contact;
  o["name"] = c.name;
  o["channel"] = c.channel;
  o["connection"] = c.connection;
  o["role"] = c.role;
  o["lastMessageAt"] = c.last_message_at ? OrderedJson(*c.last_message_at) : OrderedJson(nullptr);
  o["reachable"] = !c.why_not.has_value();
  if (c.why_not) o["whyNot"] = *c.why_not;
  if (c.needs_template) o["needsTemplate"] = true;
  if (!c.tags.empty()) o["tags"] = c.tags;
  if (!c.notes.empty()) o["notes"] = c.notes;
  return o;
}

ToolExecutor outreach_executor(OutreachServices services) {
  auto shared = std::make_shared<const OutreachServices>(std::move(services));
  return [shared](const ToolCallInput& call) -> Task<ToolResult> { co_return co_await run_outreach(*shared, call); };
}

}  // namespace qv::tools
