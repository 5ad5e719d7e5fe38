#pragma once
// A round's request view over the turn's messages. The messages a round takes over unchanged
// stay where the turn keeps them, with their written text, size and marks, held here as
// runs; only what a step makes or changes is held one by one. So a round's questions of the
// view (its size, images, tool pairs) cost as much as what changed, not the thread's length.
// The request body then carries a null stand-in for every shared message and writes it from
// its kept text, so a round copies, measures and frees only what changed.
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
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const OrderedJson& operator[](std::size_t i) const;
  const OrderedJson& back() const { return (*this)[size() - 1]; }
  void reserve(std::size_t n) { entries_.reserve(n); }

  // Message `i` of `from`, unchanged.
  void share(const SizedMessages& from, std::size_t i) { share(from, i, i + 1); }
  // Messages [first, last) of `from`, unchanged: held as one run, whatever its length.
  void share(const SizedMessages& from, std::size_t first, std::size_t last);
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
  // A run of shared messages, [first, first + count) of `from`, or one message of the
  // round's own (`from` null). What the shared ones hold was found when they were added to
  // `from`: a run is asked of it as a whole, not message by message.
  struct Entry {
    const SizedMessages* from = nullptr;
    std::size_t first = 0;
    std::size_t count = 1;
    OrderedJson own;
    std::optional<std::size_t> bytes;  // of `own`, when known
  };
  // The entry holding message `i` and the position of its first message.
  std::pair<std::size_t, std::size_t> locate(std::size_t i) const;
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
};

}  // namespace qv::chat
