/*
 * Plays the server side of three chat services: Home Assistant, Nextcloud Talk and the SimpleX
 * command line client. Each peer owns a GatewayPeer that calls back into it for HTTP requests,
 * socket frames or both, and the callbacks answer from scripted state. What the client sent is
 * recorded under the peer's mutex, where the test reads it. The Home Assistant and Nextcloud peers
 * also signal a condition variable, so a test can wait for a request instead of sleeping.
 */
#include "tests/support/open_channel_peers.h"

#include <algorithm>
#include <ctime>

#include "app/core/base64.h"

namespace qv::test {

namespace {

using nlohmann::json;

// The value of `name` in a request target's query, or empty.
std::string query_of(std::string_view target, std::string_view name) {
  // The value comes back undecoded. A missing key and a key without a value both give an empty
  // string.
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// Wraps the data in the envelope that the Nextcloud answers share. The status inside stays "ok"
// even when the HTTP status is an error, so a client has to go by the HTTP status.
std::string ocs(const json& data) { return json{{"ocs", {{"meta", {{"status", "ok"}}}, {"data", data}}}}.dump(); }

}  // namespace

// ---- Home Assistant -------------------------------------------------------------------------

std::string ha_state_changed(std::string_view entity, std::string_view from, std::string_view to,
                             const json& attributes) {
  // Both states carry the same attributes; only the state value differs between old and new.
  const json old_state{{"entity_id", entity}, {"state", from}, {"attributes", attributes}};
  const json new_state{{"entity_id", entity}, {"state", to}, {"attributes", attributes}};
  return json{{"id", 1},
              {"type", "event"},
              {"event",
               {{"event_type", "state_changed"},
                {"data", {{"entity_id", entity}, {"old_state", old_state}, {"new_state", new_state}}},
                {"origin", "LOCAL"}}}}
      .dump();
}

HomeAssistantPeer::HomeAssistantPeer(HomeAssistantScript script) : script_(std::move(script)) {
  GatewayOptions options;
  // The token is checked before the path, so a wrong one gets 401 everywhere and its notification
  // is not recorded.
  options.http_reply = [this](const RawRequest& r) -> std::pair<int, std::string> {
    const std::string bearer = "Bearer " + script_.token;
    if (r.header("authorization") != bearer) return {401, R"({"message":"Unauthorized"})"};
    if (r.method == "GET" && r.target == "/api/") return {200, R"({"message":"API running."})"};
    if (r.method == "POST" && r.target == "/api/services/persistent_notification/create") {
      std::lock_guard lock(mu_);
      // Recorded before the scripted status is returned, so a notification that the script refuses
      // still shows up for the test.
      notifications_.push_back({r.header("authorization").value_or(""), r.body});
      cv_.notify_all();
      return {script_.notification_status, "[]"};
    }
    return {404, "{}"};
  };
  // Follows the socket's sign-in and subscription: an auth frame gets auth_ok or the scripted
  // refusal, and a subscribe_events frame gets the result. Other types, and frames that are not
  // JSON objects, get no reply.
  auto on_frame = [this](const std::string& frame) -> std::vector<std::string> {
    const json sent = json::parse(frame, nullptr, false);
    const std::string type = sent.is_object() ? sent.value("type", "") : "";
    if (type == "auth") {
      if (sent.value("access_token", "") != script_.token) return {script_.refusal};
      return {R"({"type":"auth_ok","ha_version":"2024.6.0"})"};
    }
    if (type != "subscribe_events") return {};
    // The subscription result goes out first and the scripted events follow in the same batch, in
    // their order.
    std::vector<std::string> out{script_.subscription.value_or(R"({"id":1,"type":"result","success":true,"result":null})")};
    out.insert(out.end(), script_.events.begin(), script_.events.end());
    return out;
  };
  options.hold = script_.hold;
  // Created last, since its callbacks read script_ and may run as soon as it exists.
  gateway_ = std::make_unique<GatewayPeer>(std::vector<std::string>{script_.greeting}, on_frame, options);
}

std::string HomeAssistantPeer::base_url() const { return "http" + gateway_->url("").substr(2); }

std::vector<HomeAssistantPeer::Notification> HomeAssistantPeer::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

// Notifications that arrived before the call count as well. The result is false when fewer than n
// are there at the timeout.
bool HomeAssistantPeer::wait_for_notifications(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return notifications_.size() >= n; });
}

// ---- Nextcloud Talk -------------------------------------------------------------------------

NextcloudPeer::NextcloudPeer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  GatewayOptions options;
  options.http_reply = [this](const RawRequest& r) { return answer(r); };
  gateway_ = std::make_unique<GatewayPeer>(std::vector<std::string>{}, nullptr, options);
}

// A long poll may be waiting inside answer, so closing_ is set and the waiters are woken before
// the gateway goes. The lock is released first, because a woken poll needs it to finish. Resetting
// the gateway here, and not leaving it to member destruction, keeps the mutex and the condition
// variable alive until its callbacks are done.
NextcloudPeer::~NextcloudPeer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  gateway_.reset();
}

std::string NextcloudPeer::base_url() const { return "http" + gateway_->url("").substr(2); }

void NextcloudPeer::add_room(std::string token, int type, int read_only) {
  std::lock_guard lock(mu_);
  rooms_.push_back(json{{"token", token}, {"type", type}, {"readOnly", read_only}, {"name", "room " + token}});
  // Creates the empty chat, as answer gives 404 for a token that has none.
  chats_[token];
}

// Splits the actor at the first slash: "users/ana" gives the type "users" and the id "ana".
// Without a slash the whole text serves as both. Ids rise by one across all rooms, so within a
// room a later message has the higher id, which the long poll relies on.
std::int64_t NextcloudPeer::post(std::string_view token, std::string_view actor, std::string text, json parameters,
                                 std::optional<std::int64_t> timestamp, std::string message_type) {
  const std::string who(actor);
  const std::size_t slash = who.find('/');
  std::lock_guard lock(mu_);
  const std::int64_t id = ++next_id_;
  chats_[std::string(token)].push_back(json{{"id", id},
                                            {"token", token},
                                            {"actorType", who.substr(0, slash)},
                                            {"actorId", who.substr(slash + 1)},
                                            {"actorDisplayName", who.substr(slash + 1) == "ana" ? "Ana" : ""},
                                            {"timestamp", timestamp.value_or(static_cast<std::int64_t>(std::time(nullptr)))},
                                            {"message", std::move(text)},
                                            {"messageParameters", std::move(parameters)},
                                            {"systemMessage", ""},
                                            {"messageType", std::move(message_type)}});
  // Wakes held polls, which then look for messages in their own room, and also any test in
  // wait_for_posts.
  cv_.notify_all();
  return id;
}

// The status stays in force for later polls of the room too. The notify ends a poll that is
// already being held, so the failure shows at once and not after the hold.
void NextcloudPeer::fail_polls(std::string token, int status) {
  std::lock_guard lock(mu_);
  poll_failures_[std::move(token)] = status;
  cv_.notify_all();
}

void NextcloudPeer::set_whoami(int status, std::string body) {
  std::lock_guard lock(mu_);
  whoami_ = std::pair{status, std::move(body)};
}

std::vector<NextcloudPeer::Posted> NextcloudPeer::posted() const {
  std::lock_guard lock(mu_);
  return posted_;
}

bool NextcloudPeer::wait_for_posts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return posted_.size() >= n; });
}

// Holds the full targets with their queries, in order of arrival, including requests that were
// refused.
std::vector<std::string> NextcloudPeer::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::size_t NextcloudPeer::count(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(targets_.begin(), targets_.end(), [&](const std::string& t) { return t.starts_with(prefix); }));
}

// Counts over all targets since the start, so a caller waiting for one more request has to pass
// the earlier count plus one.
bool NextcloudPeer::wait_for(std::string_view prefix, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(targets_.begin(), targets_.end(),
                                                  [&](const std::string& t) { return t.starts_with(prefix); })) >= n;
  });
}

// Runs on the gateway's side for each HTTP request. It takes a unique_lock because the POST branch
// gives the lock up early and the long poll waits on it. The target is recorded before any check,
// so a test can wait even for a request that ends in 401 or 404.
std::pair<int, std::string> NextcloudPeer::answer(const RawRequest& r) {
  std::unique_lock lock(mu_);
  targets_.push_back(r.target);
  cv_.notify_all();
  // Both the sign-in and the OCS-APIRequest header are required; a request lacking either gets the
  // same 401.
  if (r.header("authorization") != "Basic " + base64_encode(user_ + ":" + password_) ||
      r.header("OCS-APIRequest") != "true")
    return {401, ocs(json::array())};
  if (r.target == "/ocs/v2.php/cloud/user?format=json")
    return whoami_.value_or(std::pair{200, ocs(json{{"id", user_}, {"displayname", "Quon bot"}})});
  if (r.target == "/ocs/v2.php/apps/spreed/api/v4/room") {
    json rooms = json::array();
    // Each room is copied, so lastMessage is worked out anew for every answer and never stored in
    // rooms_. It holds just the newest id, or an empty array when the room has no message.
    for (json room : rooms_) {
      const auto& chat = chats_[room["token"].get<std::string>()];
      room["lastMessage"] = chat.empty() ? json::array() : json{{"id", chat.back()["id"]}};
      rooms.push_back(std::move(room));
    }
    return {200, ocs(rooms)};
  }
  constexpr std::string_view kChat = "/ocs/v2.php/apps/spreed/api/v1/chat/";
  if (!r.target.starts_with(kChat)) return {404, ocs(json::array())};
  const std::string rest = r.target.substr(kChat.size());
  const std::string token = rest.substr(0, rest.find('?'));
  // Checked before operator[], which would otherwise create a chat for an unknown token.
  if (!chats_.contains(token)) return {404, ocs(json::array())};
  auto& chat = chats_[token];
  if (r.method == "POST") {
    const json body = json::parse(r.body, nullptr, false);
    const std::string text = body.is_object() ? body.value("message", "") : "";
    posted_.push_back({token, text, r.header("authorization").value_or("")});
    // post locks the same mutex, so holding it here would deadlock. Its notify also wakes
    // wait_for_posts, for which the entry above is already in place.
    lock.unlock();
    // The client's own message joins the chat under its user name, so later polls return it and
    // the client has to recognise it as its own.
    post(token, "users/" + user_, text);
    return {201, ocs(json::object())};
  }
  // History is answered at once with at most 50 messages, whatever lastKnownMessageId says.
  if (query_of(r.target, "lookIntoFuture") == "0") {
    // Newest first, as the server gives its history.
    json newest = json::array();
    for (auto it = chat.rbegin(); it != chat.rend() && newest.size() < 50; ++it) newest.push_back(*it);
    return {200, ocs(newest)};
  }
  // From here on the request is a long poll and must carry a numeric lastKnownMessageId, as stoll
  // throws without one.
  const std::int64_t last = std::stoll(query_of(r.target, "lastKnownMessageId"));
  // Oldest first and at most 100: with ids 4 to 7 and last = 5 it gives 6 and 7. It reads the
  // chat, so it must run with mu_ held.
  auto newer = [&] {
    json out = json::array();
    for (const auto& m : chat)
      if (m["id"].get<std::int64_t>() > last && out.size() < 100) out.push_back(m);
    return out;
  };
  // Waiting releases mu_, which lets post and fail_polls change the state meanwhile. A message
  // that is already there ends the wait at once.
  cv_.wait_for(lock, hold, [&] { return closing_ || poll_failures_.contains(token) || !newer().empty(); });
  // A scripted failure comes before any new messages. When the hold runs out or the peer closes
  // with nothing new, the answer is 304 with an empty body.
  if (auto failing = poll_failures_.find(token); failing != poll_failures_.end()) return {failing->second, ocs(json::array())};
  json found = newer();
  if (found.empty()) return {304, ""};
  return {200, ocs(found)};
}

// ---- SimpleX CLI ----------------------------------------------------------------------------

json simplex_direct_item(const json& contact_id, std::string_view local_name, std::string_view text,
                         std::string_view direction, std::string_view chat_type) {
  // The content type follows the direction: "directRcv" gives a received message, anything else a
  // sent one. The item id is the same in every item, so it cannot tell two items apart.
  return json{{"chatInfo",
               {{"type", chat_type},
                {"contact", {{"contactId", contact_id}, {"localDisplayName", local_name}}}}},
              {"chatItem",
               {{"chatDir", {{"type", direction}}},
                {"meta", {{"itemId", 7}}},
                {"content", {{"type", direction == "directRcv" ? "rcvMsgContent" : "sndMsgContent"},
                             {"msgContent", {{"type", "text"}, {"text", text}}}}}}}};
}

SimplexCliPeer::SimplexCliPeer(json contacts, std::vector<std::string> after_contacts)
    : contacts_(std::move(contacts)), after_contacts_(std::move(after_contacts)) {
  gateway_ = std::make_unique<GatewayPeer>(std::vector<std::string>{},
                                           [this](const std::string& frame) { return answer(frame); });
}

std::vector<SimplexCliPeer::Sent> SimplexCliPeer::sends() const {
  std::lock_guard lock(mu_);
  return sends_;
}

// The command is answered before locking, because answer_command takes mu_ itself. With
// close_after = 2 the second frame gets its reply and then the close. Frames without a reply count
// too, a value of 0 turns this off, and the count is not reset afterwards, so the close happens
// once.
std::vector<std::string> SimplexCliPeer::answer(const std::string& frame) {
  std::vector<std::string> out = answer_command(frame);
  std::lock_guard lock(mu_);
  if (close_after != 0 && ++answered_ == close_after) out.emplace_back(GatewayPeer::kClose);
  return out;
}

std::vector<std::string> SimplexCliPeer::answer_command(const std::string& frame) {
  const json sent = json::parse(frame, nullptr, false);
  if (!sent.is_object()) return {};
  const std::string corr = sent.value("corrId", "");
  const std::string cmd = sent.value("cmd", "");
  if (cmd == "/contacts") {
    std::vector<std::string> out{json{{"corrId", corr}, {"resp", {{"type", "contactsList"}, {"contacts", contacts_}}}}.dump()};
    // A "verify-" id gets the contact list alone: neither the scripted frames nor the close
    // follows it.
    if (corr.starts_with("verify-")) return out;
    // Read anew for each contact list, so a test can switch it between connections. While it is
    // false, the list is sent and the connection then closes.
    if (!*serve_events) {
      out.emplace_back(GatewayPeer::kClose);
      return out;
    }
    out.insert(out.end(), after_contacts_.begin(), after_contacts_.end());
    return out;
  }
  if (cmd.starts_with("/_send @")) {
    // "/_send @" is 8 characters long, so in "/_send @4 json [...]" the contact runs from position
    // 8 to the next space and is "4". The message list starts after " json ", which is 6
    // characters.
    const std::size_t space = cmd.find(' ', 8);
    Sent s{corr, cmd.substr(8, space - 8), ""};
    const json list = json::parse(cmd.substr(cmd.find(" json ") + 6), nullptr, false);
    // Only the first message's text is kept. A list that does not parse or is empty leaves the
    // text empty, and the send is still recorded.
    if (list.is_array() && !list.empty()) s.text = list[0]["msgContent"].value("text", "");
    {
      std::lock_guard lock(mu_);
      sends_.push_back(s);
    }
    // The client reports the sent item under the command's id: never a message to answer.
    const json item = simplex_direct_item(json(s.contact), "ana", s.text, "directSnd");
    return {json{{"corrId", corr}, {"resp", {{"type", "newChatItems"}, {"chatItems", json::array({item})}}}}.dump()};
  }
  if (cmd.starts_with("/accept ")) return {json{{"corrId", corr}, {"resp", {{"type", "acceptingContactRequest"}}}}.dump()};
  // Any other command gets an error under its own id, so a client waiting for that id is not left
  // without an answer.
  return {json{{"corrId", corr}, {"resp", {{"type", "chatCmdError"}, {"chatError", {{"type", "error"}}}}}}.dump()};
}

}  // namespace qv::test
