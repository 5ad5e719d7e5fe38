#include "app/providers/quick_chunk.h"

#include <array>

#include "app/core/json.h"

namespace qv::providers {

namespace {

// Follows only the keys where errors and the text live and keeps nothing else. It stops the
// parse to give up; a key followed twice gives up because the whole reading takes the last
// one, which a single pass cannot know in time.
class ChunkReader {
 public:
  using string_t = OrderedJson::string_t;

  explicit ChunkReader(ChunkText where) : where_(where) {}

  bool certain() const { return certain_; }
  std::string& text() { return text_; }

  bool null() { return value(Kind::null); }
  bool boolean(bool) { return value(Kind::other); }
  bool number_integer(OrderedJson::number_integer_t) { return value(Kind::other); }
  bool number_unsigned(OrderedJson::number_unsigned_t) { return value(Kind::other); }
  bool number_float(OrderedJson::number_float_t, const string_t&) { return value(Kind::other); }
  bool binary(OrderedJson::binary_t&) { return value(Kind::other); }
  bool string(string_t& v) { return value(Kind::string, &v); }
  bool start_object(std::size_t) { return value(Kind::object); }
  bool start_array(std::size_t) { return value(Kind::array); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  bool key(string_t& k) {
    if (skipped_ > 0) return true;
    Frame& frame = frames_[depth_ - 1];
    frame.next = Slot::none;
    const auto follow = [&](Slot slot, unsigned bit) {
      if (frame.seen & bit) return give_up();
      frame.seen |= bit;
      frame.next = slot;
      return true;
    };
    switch (frame.place) {
      case Place::top:
        if (k == "error") return follow(Slot::error, 1);
        if (k == "choices") return follow(Slot::choices, 2);
        if (k == "delta" && where_ == ChunkText::delta_text) return follow(Slot::delta, 4);
        return true;
      case Place::first_choice:
        if (k == "error") return follow(Slot::error, 1);
        if (k == "finish_reason") return follow(Slot::finish_reason, 2);
        if (k == "delta" && where_ == ChunkText::first_choice_delta_content) return follow(Slot::delta, 4);
        return true;
      case Place::delta:
        if (k == (where_ == ChunkText::delta_text ? "text" : "content")) return follow(Slot::content, 1);
        return true;
      default: return true;
    }
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return give_up(); }

 private:
  enum class Kind { null, string, object, array, other };
  enum class Place { top, choices, first_choice, delta, skipped };
  static constexpr std::size_t kPlaces = 4;  // top, choices, first choice, delta
  enum class Slot { none, error, choices, first_choice, finish_reason, delta, content };
  struct Frame {
    Place place = Place::top;
    Slot next = Slot::none;
    unsigned seen = 0;        // bits of the keys followed so far
    std::size_t elements = 0;  // in an array
  };

  bool give_up() {
    certain_ = false;
    return false;
  }
  bool enter(Kind kind, Place place) {
    if (kind != Kind::object && kind != Kind::array) return true;
    if (place == Place::skipped) {
      ++skipped_;
    } else {
      frames_[depth_++] = Frame{place};
    }
    return true;
  }
  bool leave() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      --depth_;
    }
    return true;
  }
  bool value(Kind kind, string_t* text = nullptr) {
    if (skipped_ > 0) return enter(kind, Place::skipped);
    if (depth_ == 0) return kind == Kind::object && !finished_ ? (finished_ = true, enter(kind, Place::top)) : give_up();
    Frame& frame = frames_[depth_ - 1];
    Slot slot = Slot::none;
    if (frame.place == Place::choices) {
      slot = frame.elements++ == 0 ? Slot::first_choice : Slot::none;
    } else {
      slot = frame.next;
      frame.next = Slot::none;
    }
    switch (slot) {
      case Slot::error: return kind == Kind::null || give_up();
      case Slot::finish_reason: return !(kind == Kind::string && *text == "error") || give_up();
      case Slot::content:
        if (kind == Kind::string) text_.assign(*text);
        return enter(kind, Place::skipped);
      case Slot::choices: return enter(kind, kind == Kind::array ? Place::choices : Place::skipped);
      case Slot::first_choice: return enter(kind, kind == Kind::object ? Place::first_choice : Place::skipped);
      case Slot::delta: return enter(kind, kind == Kind::object ? Place::delta : Place::skipped);
      case Slot::none: return enter(kind, Place::skipped);
    }
    return give_up();
  }

  const ChunkText where_;
  std::array<Frame, kPlaces> frames_{};
  std::size_t depth_ = 0;    // tracked frames open
  std::size_t skipped_ = 0;  // containers open inside one not followed
  std::string text_;
  bool certain_ = true;
  bool finished_ = false;
};

}  // namespace

bool quick_chunk_text(std::string_view data, ChunkText where, std::string& text) {
  ChunkReader reader(where);
  if (sax_parse_limited<OrderedJson>(data, reader) != SaxOutcome::parsed || !reader.certain()) return false;
  text = std::move(reader.text());
  return true;
}

}  // namespace qv::providers
