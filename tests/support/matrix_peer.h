#pragma once
// A scripted Matrix homeserver on the loopback interface, speaking the client-server API v3
// as the channel uses it: whoami (401 M_UNKNOWN_TOKEN for any other token), /sync with
// since tokens ("s{n}", n the number of events so far; an initial sync gives the newest
// cursor and no timeline, a sync with nothing new holds briefly), joined_members (two
// members unless scripted, or a scripted refusal), PUT send (recorded, or a scripted
// failure for the n-th send; a transaction id it stored before posts nothing again) and PUT
// typing. Every request is recorded.
//
// Thread safety: every member may be called from the test thread while the server runs.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_provider.h"

namespace qv::test {

class MatrixPeer {
 public:
  explicit MatrixPeer(std::string token = "syt_test_token", std::string user_id = "@quon:example.org");
  ~MatrixPeer();
  MatrixPeer(const MatrixPeer&) = delete;
  MatrixPeer& operator=(const MatrixPeer&) = delete;

  std::string base_url() const;
  const std::string& token() const;

  // An m.text message from `sender` in the room; its event id.
  std::string push_text(std::string room, std::string sender, std::string body);
  // Several m.text messages at once: the next sync answer carries them all.
  struct TextInRoom {
    std::string room, sender, body;
  };
  void push_texts(std::vector<TextInRoom> texts);
  // Any timeline event of the room, given whole (an event id is added when it has none).
  std::string push_event(std::string room, nlohmann::json event);
  // The room's joined members (default 2), or an answer in place of them.
  void set_members(std::string room, int count);
  void refuse_members(std::string room, int status, nlohmann::json body);
  // The `n`-th send from now (1 = the next) answers `status` with the body.
  void fail_send(int n, int status, nlohmann::json body);
  // The `n`-th send from now is stored, but answered `status` as if its answer was lost.
  void lose_send_answer(int n, int status);
  // Every call answers 401 M_UNKNOWN_TOKEN from now on.
  void revoke_token();

  struct Sent {
    std::string room;  // as decoded from the path
    std::string txn;
    nlohmann::json body;
    int status = 200;   // what was answered; 200 also for a send whose answer was lost
    bool repeat = false;  // a transaction id stored before: nothing new was posted
  };
  std::vector<Sent> sends() const;
  // The bodies of the accepted sends to the room.
  std::vector<std::string> texts_to(const std::string& room) const;
  std::vector<RecordedRequest> requests() const;
  // Requests whose path starts with `prefix`.
  std::size_t count(std::string_view prefix) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::test
