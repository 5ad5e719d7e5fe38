#pragma once
// A round's request view over the turn's messages. The messages a round takes over unchanged
// stay where the turn keeps them, with their written text, size and image mark; only what a
// step makes or changes is held here. The request body then carries a null stand-in for
// every shared message and writes it from its kept text, so a round copies, measures and
// frees only what changed.
//
// Thread safety: one round's, used by one caller; it reads the turn's `SizedMessages`, which
// must stay unchanged while the view or a body built from it lives.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/providers/request_view.h"

namespace qv::chat {

class SizedMessages;

class RoundView {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const OrderedJson& operator[](std::size_t i) const {
    const Entry& e = entries_[i];
    return e.shared != nullptr ? *e.shared : e.own;
  }
  const OrderedJson& back() const { return (*this)[size() - 1]; }
  void reserve(std::size_t n) { entries_.reserve(n); }

  // Message `i` of `from`, unchanged.
  void share(const SizedMessages& from, std::size_t i);
  // A message made for this round, of `bytes` when known.
  void push_back(OrderedJson message, std::optional<std::size_t> bytes = std::nullopt);
  // Message `i` to change: a shared one is copied first and loses its kept text and size.
  OrderedJson& edit(std::size_t i);
  // Replaces message `i` with a changed one.
  void replace(std::size_t i, OrderedJson message);

  // Whether any message holds an image part (see `holds_image`).
  bool any_image() const;
  // Whether `providers::repair_pairs` would change the view.
  bool needs_pair_repair() const;

  // Every message as a list of its own, and back: for the steps that rewrite the whole view.
  // The view taken back keeps no text and no size.
  std::vector<OrderedJson> take_all();
  void adopt(std::vector<OrderedJson> messages);

  // `json_text_len` of the view as one JSON array (0 when a message cannot be measured).
  std::size_t list_bytes() const;

  // The request's "messages": a null stand-in for every message with a kept text, the
  // message itself otherwise. `texts` gets each kept text (null elsewhere) and `shared` each
  // stand-in's message (null elsewhere); both stay valid while the turn's messages do.
  OrderedJson body_messages(std::vector<const std::string*>& texts, std::vector<const OrderedJson*>& shared);

 private:
  struct Entry {
    const OrderedJson* shared = nullptr;  // the turn's message, unchanged
    OrderedJson own;                      // when not shared
    const std::string* text = nullptr;    // kept compact text of a shared message
    std::optional<std::size_t> bytes;
    bool image = false;    // known for a shared message
    bool tooling = false;  // known for a shared message
    const providers::PairIds* pairs = nullptr;  // kept ids of a shared tooling message
  };
  std::vector<Entry> entries_;
};

}  // namespace qv::chat
