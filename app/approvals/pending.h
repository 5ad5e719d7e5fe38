#pragma once
// Requests waiting for an answer from the island, keyed by request id: the hook relay's
// permission requests and the approval gate's cards.
//
// Created empty at start and kept until exit. The asker puts a request in, the island's
// answer takes it out; a request whose asker went away is simply removed. An acknowledgement
// reaches the asker and leaves the request waiting.
//
// Thread safety: every member may be called from any thread; one lock guards the map and is
// never held while a waiter is woken.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::approvals {

enum class AnswerKind { answer, acknowledged, released };

// What the island sent for one request: for an answer, the reply text ("allow", "deny",
// {"quonvelliDecision":...}) and an optional note the user typed.
struct PendingAnswer {
  std::string decision;
  std::string note;
  AnswerKind kind = AnswerKind::answer;
};

// What the answer commands read of a request.
struct PendingMarks {
  bool companion_action = false;  // an approval card of the gate
  bool can_remember = false;      // a hook request that may be answered "always"
  std::optional<Json> question;   // a hook question set
};

class Pending {
 public:
  using Waiter = std::function<void(PendingAnswer)>;
  // A waiter that says whether it took the answer: false once its asker stopped waiting.
  using Taker = std::function<bool(PendingAnswer)>;

  // Adds a waiting request; false (nothing added) when the id is already waiting.
  bool insert(const std::string& id, Waiter waiter);
  bool insert(const std::string& id, Waiter waiter, PendingMarks marks);
  // The same, refused (nothing added) while `limit` requests wait already: the count and the
  // insert happen under one lock, so two askers never both take the last place.
  bool insert_below(std::size_t limit, const std::string& id, Taker taker, PendingMarks marks);

  // Takes the request out and hands it the answer; false when no request has that id.
  bool resolve(const std::string& id, PendingAnswer answer);

  // Under the lock, `decide` reads the request's marks (null when no request has that id) and
  // gives the answer or a refusal; a refusal changes nothing. An answer is offered to the
  // asker after the lock is let go: true when it took it, and the request is taken out;
  // false when the asker no longer takes answers, and the request stays for its asker to
  // remove.
  Result<bool> answer_checked(const std::string& id,
                              const std::function<Result<PendingAnswer>(const PendingMarks*)>& decide);

  // Hands the request the message and leaves it waiting; false when no request has that id.
  bool acknowledge(const std::string& id);

  // Drops a request without answering it; false when no request has that id.
  bool remove(const std::string& id);

  std::optional<PendingMarks> marks(const std::string& id) const;
  bool contains(const std::string& id) const;
  std::size_t size() const;
  // True while one of the approval gate's cards waits.
  bool card_waiting() const;
  std::vector<std::string> ids() const;

 private:
  struct Entry {
    Taker waiter;
    PendingMarks marks;
  };
  mutable qv::Mutex mu_;
  std::unordered_map<std::string, Entry> waiting_ GUARDED_BY(mu_);
};

}  // namespace qv::approvals
