/*
 * Plays the bot API's server side for tests: the test queues updates and scripts refusals, and the
 * code under test talks to it over HTTP. The server's handler passes a request to Impl::serve,
 * which checks the token, records the call and picks the answer by method name. Updates flow from
 * the push methods through the queues to getUpdates, and accepted sendMessage calls flow back into
 * the records that the query methods copy out. The test thread and the handler share this state
 * under one mutex.
 */
#include "tests/support/telegram_peer.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "tests/support/fake_provider.h"

namespace qv::test {

using nlohmann::json;
using namespace std::chrono_literals;

struct TelegramPeer::Impl {
  std::string token;

  mutable std::mutex mu;
  // Raised before use, so the first update gets id 1001; next_message works the same way and
  // starts at 501.
  std::int64_t next_update = 1000;     // guarded by mu
  std::int64_t next_message = 500;     // guarded by mu
  // Entries stay here after delivery, until a getUpdates offset passes them.
  std::vector<json> updates;           // guarded by mu
  std::vector<json> once;              // guarded by mu; updates without a usable id
  std::set<std::int64_t> blocked;      // guarded by mu
  std::map<std::string, std::pair<int, std::string>> refused_texts;  // guarded by mu
  std::map<std::string, std::pair<int, std::string>> refused_once;   // guarded by mu
  // Keyed by the part to look for, while the two maps above are keyed by the whole text.
  std::map<std::string, std::pair<int, std::string>> refused_part_once;  // guarded by mu
  int failing_sends = 0;               // guarded by mu
  int failing_status = 0;              // guarded by mu
  std::optional<std::string> failing_description;  // guarded by mu
  bool webhook = false;                // guarded by mu
  // Changes only the id in the reply; the records keep the counter's id.
  std::optional<json> next_message_id;  // guarded by mu
  std::vector<Call> calls;             // guarded by mu
  std::vector<std::pair<std::int64_t, std::string>> sent;  // guarded by mu
  std::map<std::int64_t, std::int64_t> last_ids;          // guarded by mu
  // Last, so the server stops before the state it serves goes.
  FakeProvider server;

  static FakeReply answer(int status, json body) { return FakeProvider::json(status, body.dump()); }
  static FakeReply result(json value) { return answer(200, json{{"ok", true}, {"result", std::move(value)}}); }
  // The status appears both as the HTTP status and as error_code. Without a description the member
  // is left out, not sent empty.
  static FakeReply refusal(int status, std::optional<std::string> description) {
    json body{{"ok", false}, {"error_code", status}};
    if (description) body["description"] = *description;
    return answer(status, std::move(body));
  }

  // Holds mu from the recording to the finished reply. updates_from and send run under that lock
  // and must not take it again, as std::mutex is not recursive.
  FakeReply serve(const RecordedRequest& request) {
    const std::string prefix = "/bot" + token + "/";
    const std::string path = request.path();
    // Checked before the call is recorded, so a request with another token does not show up in
    // calls().
    if (!path.starts_with(prefix)) return refusal(401, "Unauthorized");
    const std::string method = path.substr(prefix.size());
    // With exceptions off, a bad or empty body parses to a discarded value, which becomes an empty
    // object below. ordered_json keeps the members in the order they were sent.
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(request.body, nullptr, false);
    if (body.is_discarded()) body = nlohmann::ordered_json::object();
    std::lock_guard lock(mu);
    // Recorded before the dispatch, so refused and unknown methods are listed too. send fills in
    // the message id if it accepts the message.
    calls.push_back({method, body, std::nullopt});
    if (method == "getMe")
      return result({{"id", 123456}, {"is_bot", true}, {"first_name", "Test bot"}, {"username", "test_bot"}});
    if (method == "getUpdates") return updates_from(body);
    if (method == "sendMessage") return send(body);
    if (method == "setMyCommands" || method == "answerCallbackQuery" || method == "sendChatAction" ||
        method == "editMessageReplyMarkup")
      return result(true);
    // Echoes the given id (0 if absent) without checking that such a message was sent; the edited
    // text appears only in the recorded call.
    if (method == "editMessageText") return result({{"message_id", body.value("message_id", 0)}});
    return refusal(404, "Not Found: method not found");
  }

  FakeReply updates_from(const nlohmann::ordered_json& body) {
    if (webhook)
      return refusal(409, "Conflict: can't use getUpdates method while webhook is active; use deleteWebhook to "
                          "delete the webhook first");
    // A missing or non-integer offset counts as 0, which confirms nothing because queued ids start
    // at 1001.
    const std::int64_t offset = body.contains("offset") && body["offset"].is_number_integer() ? body["offset"].get<std::int64_t>() : 0;
    json out = json::array();
    // These go out whatever the offset is and are dropped at once, since no offset could confirm
    // them.
    for (auto& u : once) out.push_back(std::move(u));
    once.clear();
    // With 1001, 1002 and 1003 queued, offset 1002 returns 1002 and 1003 and then forgets 1001;
    // the same request again returns the same two.
    for (const auto& u : updates)
      if (u["update_id"].get<std::int64_t>() >= offset) out.push_back(u);
    // Telegram forgets what an offset confirmed.
    std::erase_if(updates, [offset](const json& u) { return u["update_id"].get<std::int64_t>() < offset; });
    FakeReply reply = result(out);
    // A short hold stands for the long poll, so an idle runner does not spin.
    if (out.empty()) reply.stall_before_head = 50ms;
    return reply;
  }

  // The checks run in a fixed order and the first match answers: blocked chat, exact text, exact
  // text once, part once, counted failure. A refusal leaves later rules unused, so a message to a
  // blocked chat does not lower failing_sends.
  FakeReply send(const nlohmann::ordered_json& body) {
    const std::int64_t chat = body.contains("chat_id") && body["chat_id"].is_number_integer() ? body["chat_id"].get<std::int64_t>() : 0;
    if (blocked.contains(chat)) return refusal(403, "Forbidden: bot was blocked by the user");
    if (auto it = refused_texts.find(body.value("text", "")); it != refused_texts.end())
      return refusal(it->second.first, it->second.second);
    if (auto it = refused_once.find(body.value("text", "")); it != refused_once.end()) {
      // Copied, not referenced, because the erase destroys the entry before the reply is built.
      const auto [status, description] = it->second;
      refused_once.erase(it);
      return refusal(status, description);
    }
    // Entries are tried in the map's key order, not the order they were added, and one message
    // uses up one entry at most.
    for (auto it = refused_part_once.begin(); it != refused_part_once.end(); ++it)
      if (body.value("text", "").find(it->first) != std::string::npos) {
        const auto [status, description] = it->second;
        refused_part_once.erase(it);
        return refusal(status, description);
      }
    if (failing_sends > 0) {
      --failing_sends;
      return refusal(failing_status, failing_description);
    }
    // Taken only once the message is accepted, so refusals leave no gaps in the ids.
    const std::int64_t id = ++next_message;
    // The last call is still this one, because serve has held the lock since adding it.
    calls.back().message_id = id;
    sent.emplace_back(chat, body.value("text", ""));
    last_ids[chat] = id;
    json given = id;
    // The exchange empties the slot, so later replies carry the counter's id again. The value may
    // be any JSON, such as a string or null.
    if (next_message_id) given = *std::exchange(next_message_id, std::nullopt);
    return result({{"message_id", given}, {"chat", {{"id", chat}, {"type", "private"}}}, {"text", body.value("text", "")}});
  }
};

TelegramPeer::TelegramPeer(std::string token) : impl_(std::make_shared<Impl>()) {
  impl_->token = std::move(token);
  // Captures a plain pointer: the server is a member of Impl, so a shared_ptr held in its handler
  // would keep Impl alive forever.
  impl_->server.set_handler([impl = impl_.get()](const RecordedRequest& r) { return impl->serve(r); });
}

TelegramPeer::~TelegramPeer() = default;

std::string TelegramPeer::base_url() const { return impl_->server.base_url(); }
const std::string& TelegramPeer::token() const { return impl_->token; }

// Without an id the update is queued exactly as given and 0 comes back, which no numbered update
// uses. Otherwise the new id replaces any update_id already in it.
std::int64_t TelegramPeer::push_update(json update, bool with_id) {
  std::lock_guard lock(impl_->mu);
  if (!with_id) {
    impl_->once.push_back(std::move(update));
    return 0;
  }
  const std::int64_t id = ++impl_->next_update;
  update["update_id"] = id;
  impl_->updates.push_back(std::move(update));
  return id;
}

// Every pushed message carries message_id 1, so tests tell them apart by update id. A first_name
// of nullopt leaves the member out.
std::int64_t TelegramPeer::push_message(std::int64_t chat_id, std::int64_t from_id, std::string text,
                                      std::string chat_type, std::optional<std::string> first_name) {
  json from{{"id", from_id}, {"is_bot", false}};
  if (first_name) from["first_name"] = *first_name;
  json message{{"message_id", 1}, {"from", std::move(from)}, {"chat", {{"id", chat_id}, {"type", chat_type}}},
               {"date", 1800000000}, {"text", std::move(text)}};
  return push_update(json{{"message", std::move(message)}});
}

// The tap's id comes from the message id (501 gives "tap-501"), so two taps on one message share
// it and differ only in update id.
std::int64_t TelegramPeer::push_tap(std::int64_t chat_id, std::int64_t from_id, std::int64_t message_id,
                                  std::string data, std::string chat_type) {
  json tap{{"id", "tap-" + std::to_string(message_id)},
           {"from", {{"id", from_id}, {"is_bot", false}, {"first_name", "Ana"}}},
           {"message", {{"message_id", message_id}, {"chat", {{"id", chat_id}, {"type", chat_type}}}}},
           {"data", std::move(data)}};
  return push_update(json{{"callback_query", std::move(tap)}});
}

void TelegramPeer::block_chat(std::int64_t chat_id) {
  std::lock_guard lock(impl_->mu);
  impl_->blocked.insert(chat_id);
}

// A second call with the same text replaces the earlier status and description.
void TelegramPeer::refuse_text(std::string text, int status, std::string description) {
  std::lock_guard lock(impl_->mu);
  impl_->refused_texts.insert_or_assign(std::move(text), std::pair{status, std::move(description)});
}

void TelegramPeer::refuse_text_once(std::string text, int status, std::string description) {
  std::lock_guard lock(impl_->mu);
  impl_->refused_once.insert_or_assign(std::move(text), std::pair{status, std::move(description)});
}

void TelegramPeer::refuse_text_with_once(std::string part, int status, std::string description) {
  std::lock_guard lock(impl_->mu);
  impl_->refused_part_once.insert_or_assign(std::move(part), std::pair{status, std::move(description)});
}

// Sets the count and does not add to it: with 3 failures left, a call with 1 leaves 1, and 0 ends
// them.
void TelegramPeer::fail_sends(int count, int status, std::optional<std::string> description) {
  std::lock_guard lock(impl_->mu);
  impl_->failing_sends = count;
  impl_->failing_status = status;
  impl_->failing_description = std::move(description);
}

void TelegramPeer::answer_next_message_id(json id) {
  std::lock_guard lock(impl_->mu);
  impl_->next_message_id = std::move(id);
}

void TelegramPeer::set_webhook(bool set) {
  std::lock_guard lock(impl_->mu);
  impl_->webhook = set;
}

std::vector<TelegramPeer::Call> TelegramPeer::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

// calls() locks and returns a copy, so the entries can be moved out of it. Taking the lock here as
// well would deadlock.
std::vector<TelegramPeer::Call> TelegramPeer::calls(std::string_view method) const {
  std::vector<Call> out;
  for (auto& c : calls())
    if (c.method == method) out.push_back(std::move(c));
  return out;
}

std::vector<std::string> TelegramPeer::texts_to(std::int64_t chat_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [chat, text] : impl_->sent)
    if (chat == chat_id) out.push_back(text);
  return out;
}

// The counter's id, even when answer_next_message_id put another value in the reply; nullopt until
// a message to the chat is accepted.
std::optional<std::int64_t> TelegramPeer::last_message_id(std::int64_t chat_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->last_ids.find(chat_id);
  if (it == impl_->last_ids.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::test
