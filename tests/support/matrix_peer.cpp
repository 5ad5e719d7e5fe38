/*
 * Answers the HTTP requests of a Matrix client from state that the test scripts and reads back.
 * The public methods and the request handler meet in Impl, whose one mutex guards the changing
 * state, so a test can script the next answer while requests come in. Pushed events go into a
 * single list for all rooms, and a sync cursor is a position in that list. Sends are numbered as
 * they arrive, and the scripted failures and lost answers are looked up by that number.
 */
#include "tests/support/matrix_peer.h"

#include <chrono>
#include <map>
#include <mutex>

namespace qv::test {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Turns "%21" into "!" and leaves "+" as it is. An escape cut off at the end of the text is copied
// unchanged, and the two characters after any other "%" must be hex digits, as stoi throws when it
// finds none.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Tells a missing key (nullopt) from a key with no value (an empty string), which lets sync see
// whether a cursor was sent at all. Keys are compared undecoded and the first match wins.
std::optional<std::string> query_of(const std::string& target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

struct MatrixPeer::Impl {
  std::string token;
  std::string user_id;

  mutable std::mutex mu;
  // Append only: the cursor "s3" means the first three entries were seen, so removing or
  // reordering entries would shift the cursors already handed out.
  std::vector<std::pair<std::string, json>> events;             // guarded by mu
  std::map<std::string, int> members;                           // guarded by mu
  std::map<std::string, std::pair<int, json>> member_refusals;  // guarded by mu
  std::map<int, std::pair<int, json>> send_failures;            // guarded by mu; by send number
  std::map<int, int> lost_answers;                              // guarded by mu; by send number
  std::map<std::string, std::string> stored_txns;               // guarded by mu; txn -> event id
  int sends_seen = 0;                                           // guarded by mu
  bool revoked = false;                                         // guarded by mu
  int next_event = 1;                                           // guarded by mu
  std::vector<Sent> sent;                                       // guarded by mu
  // Last, so the server stops before the state it serves goes.
  FakeProvider server;

  static FakeReply answer(int status, const json& body) { return FakeProvider::json(status, body.dump()); }

  // Holds mu for the whole request, so the answer comes from one consistent state and the helpers
  // called from here must not lock again. The token check comes first, so a revoked token gets 401
  // on unknown paths too.
  FakeReply serve(const RecordedRequest& request) {
    const std::string path = request.path();
    std::lock_guard lock(mu);
    if (revoked || request.header("authorization") != "Bearer " + token)
      return answer(401, {{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "Invalid access token passed."}});
    if (path == "/_matrix/client/v3/account/whoami") return answer(200, {{"user_id", user_id}});
    if (path == "/_matrix/client/v3/sync") return sync(request.target);
    const std::string rooms = "/_matrix/client/v3/rooms/";
    if (!path.starts_with(rooms)) return answer(404, {{"errcode", "M_UNRECOGNIZED"}, {"error", "Unrecognized request"}});
    // For ".../rooms/!a%3Ab/joined_members" the room becomes "!a:b" and rest ends as
    // "/joined_members". With no slash after the room, the min keeps remove_prefix within bounds,
    // rest becomes empty and the request falls through to 404.
    std::string_view rest = std::string_view(path).substr(rooms.size());
    const std::string room = percent_decode(rest.substr(0, rest.find('/')));
    rest.remove_prefix(std::min(rest.size(), rest.find('/')));
    if (rest == "/joined_members") {
      if (auto it = member_refusals.find(room); it != member_refusals.end())
        return answer(it->second.first, it->second.second);
      // The contains check keeps operator[] from inserting a zero for a room that was not
      // scripted. The first member is the peer's own user, so a count of 2 gives that user and
      // "@member1:example.org".
      const int n = members.contains(room) ? members[room] : 2;
      json joined = json::object();
      for (int i = 0; i < n; ++i) joined[i == 0 ? user_id : "@member" + std::to_string(i) + ":example.org"] = json::object();
      return answer(200, {{"joined", joined}});
    }
    if (rest.starts_with("/send/m.room.message/") && request.method == "PUT") {
      // Repeats count too, so a retry uses up a send number that fail_send or lose_send_answer may
      // have been aimed at.
      ++sends_seen;
      // 21 is the length of "/send/m.room.message/"; what follows is the transaction id, kept
      // undecoded. A body that is not JSON becomes a discarded value instead of throwing.
      Sent s{room, std::string(rest.substr(21)), json::parse(request.body, nullptr, false), 200};
      // A transaction id seen before is a retry: the homeserver answers with its first event.
      if (auto it = stored_txns.find(s.txn); it != stored_txns.end()) {
        s.repeat = true;
        sent.push_back(s);
        return answer(200, {{"event_id", it->second}});
      }
      // The transaction id is not stored here, so a retry with the same id counts as a new send
      // and can succeed.
      if (auto it = send_failures.find(sends_seen); it != send_failures.end()) {
        s.status = it->second.first;
        sent.push_back(s);
        return answer(it->second.first, it->second.second);
      }
      // Recorded and stored before the lost answer is looked up: the client sees an error, yet its
      // retry with the same id gets this event id back and posts nothing new.
      sent.push_back(s);
      const std::string event_id = "$sent" + std::to_string(sends_seen);
      stored_txns[s.txn] = event_id;
      if (auto it = lost_answers.find(sends_seen); it != lost_answers.end())
        return answer(it->second, {{"errcode", "M_UNKNOWN"}, {"error", "Bad gateway"}});
      return answer(200, {{"event_id", event_id}});
    }
    if (rest.starts_with("/typing/") && request.method == "PUT") return answer(200, json::object());
    return answer(404, {{"errcode", "M_UNRECOGNIZED"}, {"error", "Unrecognized request"}});
  }

  // Runs with mu already held by serve. With three events and since "s1", it returns the events at
  // positions 1 and 2 and the new cursor "s3".
  FakeReply sync(const std::string& target) {
    const auto since = query_of(target, "since");
    const std::size_t total = events.size();
    nlohmann::ordered_json body{{"next_batch", "s" + std::to_string(total)}};
    if (!since) return FakeProvider::json(200, body.dump());
    // A cursor that does not start with "s" reads from the first event. One at or past the end
    // yields no events.
    const std::size_t from = since->starts_with("s") ? std::stoul(since->substr(1)) : 0;
    // Rooms in the order of their first new event, as a homeserver need not sort them.
    nlohmann::ordered_json join = nlohmann::ordered_json::object();
    // The ordered type keeps rooms in insertion order where plain json would sort them by key. The
    // events are stored as plain json, so each goes through text to change type.
    for (std::size_t i = from; i < total; ++i) join[events[i].first]["timeline"]["events"].push_back(nlohmann::ordered_json::parse(events[i].second.dump()));
    if (!join.empty()) body["rooms"] = {{"join", join}};
    FakeReply reply = FakeProvider::json(200, body.dump());
    // A short hold stands for the long poll, so an idle runner does not spin.
    if (join.empty()) reply.stall_before_head = 50ms;
    return reply;
  }
};

// The handler captures a plain pointer because the server lives inside Impl: a shared pointer held
// there would keep Impl alive forever. Token and user id are set first, so the handler never sees
// them empty.
MatrixPeer::MatrixPeer(std::string token, std::string user_id) : impl_(std::make_shared<Impl>()) {
  impl_->token = std::move(token);
  impl_->user_id = std::move(user_id);
  impl_->server.set_handler([impl = impl_.get()](const RecordedRequest& r) { return impl->serve(r); });
}

MatrixPeer::~MatrixPeer() = default;

std::string MatrixPeer::base_url() const { return impl_->server.base_url(); }
const std::string& MatrixPeer::token() const { return impl_->token; }

// Takes no lock itself, since push_event locks the same non-recursive mutex.
std::string MatrixPeer::push_text(std::string room, std::string sender, std::string body) {
  return push_event(std::move(room), json{{"type", "m.room.message"}, {"sender", std::move(sender)},
                                          {"content", {{"msgtype", "m.text"}, {"body", std::move(body)}}}});
}

// An event that brings its own id leaves the "$event1", "$event2" counter alone. An id that is not
// a string is stored as given, but the caller gets an empty string.
std::string MatrixPeer::push_event(std::string room, json event) {
  std::lock_guard lock(impl_->mu);
  if (!event.contains("event_id")) event["event_id"] = "$event" + std::to_string(impl_->next_event++);
  const std::string id = event["event_id"].is_string() ? event["event_id"].get<std::string>() : "";
  impl_->events.emplace_back(std::move(room), std::move(event));
  return id;
}

// One lock covers the whole batch, so no sync can see only part of it.
void MatrixPeer::push_texts(std::vector<TextInRoom> texts) {
  std::lock_guard lock(impl_->mu);
  for (auto& t : texts) {
    json event{{"type", "m.room.message"}, {"sender", std::move(t.sender)},
               {"content", {{"msgtype", "m.text"}, {"body", std::move(t.body)}}},
               {"event_id", "$event" + std::to_string(impl_->next_event++)}};
    impl_->events.emplace_back(std::move(t.room), std::move(event));
  }
}

void MatrixPeer::set_members(std::string room, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->members[std::move(room)] = count;
}

void MatrixPeer::refuse_members(std::string room, int status, json body) {
  std::lock_guard lock(impl_->mu);
  impl_->member_refusals[std::move(room)] = {status, std::move(body)};
}

// Turns the relative number into an absolute one: after three sends, n = 1 is stored under 4.
// Scripting the same send again replaces the earlier answer.
void MatrixPeer::fail_send(int n, int status, json body) {
  std::lock_guard lock(impl_->mu);
  impl_->send_failures[impl_->sends_seen + n] = {status, std::move(body)};
}

void MatrixPeer::lose_send_answer(int n, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->lost_answers[impl_->sends_seen + n] = status;
}

void MatrixPeer::revoke_token() {
  std::lock_guard lock(impl_->mu);
  impl_->revoked = true;
}

std::vector<MatrixPeer::Sent> MatrixPeer::sends() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sent;
}

// Includes sends whose answer was lost, as they are recorded with status 200. Retries are left
// out, so each posted message appears once.
std::vector<std::string> MatrixPeer::texts_to(const std::string& room) const {
  std::vector<std::string> out;
  for (const auto& s : sends())
    if (s.room == room && s.status == 200 && !s.repeat && s.body.is_object()) out.push_back(s.body.value("body", ""));
  return out;
}

std::vector<RecordedRequest> MatrixPeer::requests() const { return impl_->server.requests(); }

std::size_t MatrixPeer::count(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& r : requests())
    if (r.path().starts_with(prefix)) ++n;
  return n;
}

}  // namespace qv::test
