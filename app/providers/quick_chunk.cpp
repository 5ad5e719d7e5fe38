#include "app/providers/quick_chunk.h"

#include <simdjson.h>

namespace qv::providers {

namespace {

namespace dom = simdjson::dom;

// Chunks are small; a larger one is left to the whole reading, so no thread keeps a big buffer.
constexpr std::size_t kQuickLimit = 64 * 1024;
// Far below the whole reading's limit: a chunk nested deeper is left to it to judge.
constexpr std::size_t kQuickDepth = 64;

// One parser per thread: its buffers are kept from chunk to chunk of a stream.
dom::parser& chunk_parser() {
  thread_local dom::parser parser = [] {
    dom::parser p(kQuickLimit);
    if (p.allocate(4096, kQuickDepth) != simdjson::SUCCESS) return dom::parser(0);  // reads nothing
    return p;
  }();
  return parser;
}

// Follows only the keys where errors and the text live. A key followed twice gives up,
// because the whole reading takes the last one.
class ChunkWalk {
 public:
  explicit ChunkWalk(ChunkText where) : where_(where) {}

  bool top(dom::object object) {
    unsigned seen = 0;
    for (dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      if (key == "error") {
        if (!once(seen, 1) || !field.value.is_null()) return false;
      } else if (key == "choices") {
        if (!once(seen, 2)) return false;
        dom::array choices;
        if (field.value.get(choices) == simdjson::SUCCESS)
          for (dom::element first : choices) {
            dom::object choice;
            if (first.get(choice) == simdjson::SUCCESS && !first_choice(choice)) return false;
            break;
          }
      } else if (key == "delta" && where_ == ChunkText::delta_text) {
        if (!once(seen, 4) || !delta(field.value)) return false;
      }
    }
    return true;
  }

  std::string_view text() const { return text_; }

 private:
  static bool once(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  bool first_choice(dom::object object) {
    unsigned seen = 0;
    for (dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      if (key == "error") {
        if (!once(seen, 1) || !field.value.is_null()) return false;
      } else if (key == "finish_reason") {
        if (!once(seen, 2)) return false;
        std::string_view reason;
        if (field.value.get(reason) == simdjson::SUCCESS && reason == "error") return false;
      } else if (key == "delta" && where_ == ChunkText::first_choice_delta_content) {
        if (!once(seen, 4) || !delta(field.value)) return false;
      }
    }
    return true;
  }

  bool delta(dom::element value) {
    dom::object object;
    if (value.get(object) != simdjson::SUCCESS) return true;
    const std::string_view wanted = where_ == ChunkText::delta_text ? "text" : "content";
    bool seen = false;
    for (dom::key_value_pair field : object) {
      if (field.key != wanted) continue;
      if (seen) return false;
      seen = true;
      std::string_view text;
      if (field.value.get(text) == simdjson::SUCCESS) text_ = text;
    }
    return true;
  }

  const ChunkText where_;
  std::string_view text_;
};

// Escaped surrogates are left to the whole reading, whose rules for a lone one are its own.
bool escapes_surrogate(std::string_view data) {
  for (std::size_t at = data.find("\\u"); at != std::string_view::npos; at = data.find("\\u", at + 2))
    if (at + 2 < data.size() && (data[at + 2] == 'd' || data[at + 2] == 'D')) return true;
  return false;
}

}  // namespace

bool quick_chunk_text(std::string_view data, ChunkText where, std::string& text) {
  if (data.size() > kQuickLimit || escapes_surrogate(data)) return false;
  dom::parser& parser = chunk_parser();
  if (parser.max_depth() != kQuickDepth) return false;
  dom::element root;
  if (parser.parse(data.data(), data.size()).get(root) != simdjson::SUCCESS) return false;
  dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return false;
  ChunkWalk walk(where);
  if (!walk.top(object)) return false;
  text.assign(walk.text());
  return true;
}

}  // namespace qv::providers
