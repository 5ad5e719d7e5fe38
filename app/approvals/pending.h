#pragma once
// Hook requests waiting for an answer from the island, keyed by request id.
//
// Created empty at start and kept until exit. The hook relay puts a request in, the island's
// answer takes it out; a request whose asker went away is simply removed.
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

namespace qv::approvals {

// What the island answered for one request: the decision text ("allow", "deny", ...) and an
// optional note the user typed.
struct PendingAnswer {
  std::string decision;
  std::string note;
};

class Pending {
 public:
  using Waiter = std::function<void(PendingAnswer)>;

  // Adds a waiting request; false (nothing added) when the id is already waiting.
  bool insert(const std::string& id, Waiter waiter);

  // Takes the request out and hands it the answer; false when no request has that id.
  bool resolve(const std::string& id, PendingAnswer answer);

  // Drops a request without answering it; false when no request has that id.
  bool remove(const std::string& id);

  bool contains(const std::string& id) const;
  std::size_t size() const;
  std::vector<std::string> ids() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Waiter> waiting_;  // guarded by mu_
};

}  // namespace qv::approvals
