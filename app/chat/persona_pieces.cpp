#include "app/chat/persona_pieces.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/core/utf8.h"

namespace qv::chat {

namespace {

constexpr std::size_t kDiscussionSlots = 7;
constexpr std::size_t kPeerThreadChars = 4'000;
constexpr std::size_t kExchangeChars = 700;

bool blank_text(const OrderedJson& value) { return !value.is_string() || trim(value.get<std::string>()).empty(); }

// A peer-thread line with something to say: the longer cut applies to it.
bool peer_thread_text(const OrderedJson& peer, const OrderedJson* content) {
  if (!peer.is_object()) return false;
  auto kind = peer.find("kind");
  if (kind == peer.end() || *kind != "thread") return false;
  return content != nullptr && !blank_text(*content);
}

struct DiscussionMarks {
  const OrderedJson* peer = nullptr;
  const OrderedJson* content = nullptr;
  bool exchange = false;
};

// The marks the discussion looks for, in one pass over the message's keys: the walk goes
// through the whole history when the thread has no such lines. The keys are compared as
// views, so one of another length costs no byte compare, and the content is looked up only
// on a marked line.
DiscussionMarks discussion_marks(const OrderedJson& message) {
  using namespace std::string_view_literals;
  DiscussionMarks marks;
  const auto& fields = message.get_ref<const OrderedJson::object_t&>();
  for (const auto& [key, value] : fields) {
    const std::string_view name = key;
    if (name == "quonvelli_peer"sv) marks.peer = &value;
    else if (name == "quonvelli_exchange"sv) marks.exchange = true;
  }
  if (marks.peer == nullptr && !marks.exchange) return marks;
  if (auto content = fields.find("content"); content != fields.end()) marks.content = &content->second;
  return marks;
}

bool takes_slot(const DiscussionMarks& marks, bool& peer) {
  peer = marks.peer != nullptr && peer_thread_text(*marks.peer, marks.content);
  return peer || marks.exchange;
}

// The places of the newest messages that take a slot, newest first: those after `from`
// found now, then those the walk before found in front of it.
DiscussionPlaces discussion_places(const std::vector<StoredMessage>& messages, std::size_t from,
                                   const DiscussionPlaces& before) {
  DiscussionPlaces out;
  for (std::size_t i = messages.size(); i-- > from && out.newest_first.size() < kDiscussionSlots;) {
    if (!messages[i].is_object()) continue;
    bool peer = false;
    if (takes_slot(discussion_marks(messages[i]), peer)) out.newest_first.push_back(i);
  }
  for (std::size_t i : before.newest_first) {
    if (out.newest_first.size() >= kDiscussionSlots) break;
    out.newest_first.push_back(i);
  }
  return out;
}

}  // namespace

std::string recent_companion_discussion(Chat& chat, std::string_view thread_key) {
  std::vector<std::string> texts;  // newest first
  // Kept between turns, so only the messages added since are walked.
  (void)read_thread_messages(chat, thread_key, [&](const ThreadHistory& history) {
    auto [before, from] = chat.discussion_walks.resume(thread_key, history);
    DiscussionPlaces places = discussion_places(history, from, before);
    for (std::size_t i : places.newest_first) {
      const DiscussionMarks marks = discussion_marks(history[i]);
      bool peer = false;
      (void)takes_slot(marks, peer);
      if (marks.content == nullptr || !marks.content->is_string()) continue;
      texts.push_back(cut_chars(marks.content->get<std::string>(), peer ? kPeerThreadChars : kExchangeChars));
    }
    chat.discussion_walks.keep(thread_key, history, std::move(places));
  });
  if (texts.empty()) return {};
  std::reverse(texts.begin(), texts.end());
  std::string out = "\nRecent user-requested companion discussion:\n";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '\n';
    out += texts[i];
  }
  return out;
}

}  // namespace qv::chat
