/*
 * Reads stored messages and tool results whose shape may vary: in the basic lookups a missing key
 * or a wrong JSON type gives null or none instead of an exception. The metadata, role and
 * tool-result readers build on those lookups. Tool results arrive as text, so parse_object reads
 * them first, and text that is not a JSON object counts as telling nothing. The source collectors
 * append to a list the caller owns, and recent_tool_output walks a request backwards to gather its
 * latest tool text.
 */
#include "app/chat/messages.h"

#include <algorithm>
#include <array>
#include <limits>

#include <boost/url/parse.hpp>

#include "app/core/utf8.h"
#include "app/providers/redact.h"

namespace qv::chat {

namespace {

// The pointer refers into `object`, so it holds only while that value lives and is not changed. A
// non-object gives null too, which lets callers pass any JSON value without testing it first.
const OrderedJson* find_key(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_at(const OrderedJson& object, std::string_view key) {
  const OrderedJson* v = find_key(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Unsigned values are tested first because is_number_integer is true for them as well:
// 9223372036854775808 would otherwise come out negative instead of as none. A floating-point value
// gives none even when it is whole, such as 2.0.
std::optional<std::int64_t> as_int64(const OrderedJson& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

bool has_tool_result_part(const OrderedJson& message) {
  const OrderedJson* content = find_key(message, "content");
  if (!content || !content->is_array()) return false;
  return std::any_of(content->begin(), content->end(), [](const OrderedJson& part) {
    const std::string* type = text_at(part, "type");
    return type && *type == "tool_result";
  });
}

std::optional<OrderedJson> parse_object(std::string_view text) {
  auto parsed = parse_ordered_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The text of a message's text parts: objects of type "text" or without a type.
std::string text_parts(const OrderedJson& list) {
  std::string out;
  bool first = true;
  for (const auto& part : list) {
    if (!part.is_object()) continue;
    const OrderedJson* type = find_key(part, "type");
    if (type && !(type->is_string() && type->get_ref<const std::string&>() == "text")) continue;
    const std::string* text = text_at(part, "text");
    if (!text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

// Takes an object with the three texts or a list of exactly three texts, in the order title, url,
// snippet. Empty texts are accepted; a missing one, or a fourth list element, gives none.
std::optional<Source> read_source(const OrderedJson& element) {
  if (element.is_object()) {
    const std::string* title = text_at(element, "title");
    const std::string* url = text_at(element, "url");
    const std::string* snippet = text_at(element, "snippet");
    if (!title || !url || !snippet) return std::nullopt;
    return Source{*title, *url, *snippet};
  }
  if (element.is_array() && element.size() == 3 && element[0].is_string() && element[1].is_string() &&
      element[2].is_string())
    return Source{element[0].get<std::string>(), element[1].get<std::string>(), element[2].get<std::string>()};
  return std::nullopt;
}

bool has_url(const std::vector<Source>& sources, std::string_view url) {
  return std::any_of(sources.begin(), sources.end(), [&](const Source& s) { return s.url == url; });
}

}  // namespace

bool addressed_with_at(std::string_view text) {
  const std::string trimmed = trim(text);
  return !trimmed.empty() && trimmed.front() == '@';
}

bool meta_flag(const StoredMessage& message, std::string_view key) {
  const OrderedJson* v = find_key(message, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> meta_text(const StoredMessage& message, std::string_view key) {
  const std::string* text = text_at(message, key);
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::int64_t> meta_int(const StoredMessage& message, std::string_view key) {
  const OrderedJson* v = find_key(message, key);
  if (!v) return std::nullopt;
  return as_int64(*v);
}

void strip_metadata(StoredMessage& message) {
  if (!message.is_object()) return;
  // erase returns the entry after the removed one, so only the keeping branch advances; stepping
  // on after an erase would skip a key.
  for (auto it = message.begin(); it != message.end();) {
    if (std::string_view(it.key()).starts_with(kMetadataPrefix))
      it = message.erase(it);
    else
      ++it;
  }
}

StoredMessage without_metadata(const StoredMessage& message) {
  StoredMessage copy = message;
  strip_metadata(copy);
  return copy;
}

bool is_tool_result_message(const StoredMessage& message) {
  const std::string* role = text_at(message, "role");
  if (role && *role == "tool") return true;
  return has_tool_result_part(message);
}

// The role alone does not settle it, because tool results can also travel in a role "user"
// message. One "tool_result" part is enough to refuse the message, even when text stands beside
// it.
bool is_genuine_user_message(const StoredMessage& message) {
  const std::string* role = text_at(message, "role");
  if (!role || *role != "user") return false;
  if (meta_flag(message, "quonvelli_goal_internal")) return false;
  return !has_tool_result_part(message);
}

// Unlike text_parts, this does not look at an element's type: any object with a text under "text"
// contributes. An empty text still counts as a piece, so "a", "" and "b" give two line breaks
// between a and b.
std::string content_text(const OrderedJson& content) {
  if (content.is_null()) return {};
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& element : content) {
      const std::string* text = text_at(element, "text");
      if (!text) continue;
      if (!first) out += '\n';
      out += *text;
      first = false;
    }
    return out;
  }
  return dump_json(content);
}

std::string blocks_text(const OrderedJson& blocks) {
  if (!blocks.is_array()) return {};
  // One block with the key switches the separator off for the whole list, so "Rain" and " today"
  // join as "Rain today" and not as two lines. Only the key's presence counts, whatever its value.
  const bool cited = std::any_of(blocks.begin(), blocks.end(),
                                 [](const OrderedJson& b) { return b.is_object() && b.contains("citations"); });
  std::string out;
  bool first = true;
  for (const auto& block : blocks) {
    if (!block.is_object()) continue;
    const OrderedJson* type = find_key(block, "type");
    if (type && !(type->is_string() && type->get_ref<const std::string&>() == "text")) continue;
    const std::string* text = text_at(block, "text");
    if (!text) continue;
    if (!first && !cited) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

// Plain text and JSON lists are never errors. An "error" of null is passed over and the later
// checks still run, while any other value counts, even false or an empty text. Both exit code
// spellings are tried, so 0 under one and 2 under the other is an error; a code given as text is
// ignored.
bool tool_result_is_error(std::string_view result) {
  auto object = parse_object(result);
  if (!object) return false;
  if (const OrderedJson* e = find_key(*object, "error"); e && !e->is_null()) return true;
  if (meta_flag(*object, "isError")) return true;
  for (std::string_view key : {"exit_code", "exitCode"})
    if (const OrderedJson* code = find_key(*object, key))
      if (auto n = as_int64(*code); n && *n != 0) return true;
  return meta_flag(*object, "timed_out") || meta_flag(*object, "timedOut");
}

// A denied result is also an error to tool_result_is_error, so a caller that treats the two
// differently has to ask here as well.
bool tool_result_denied(std::string_view result) {
  auto object = parse_object(result);
  if (!object) return false;
  const std::string* error = text_at(*object, "error");
  return error && *error == "denied";
}

std::optional<std::string> tool_result_diff_excerpt(std::string_view result) {
  auto object = parse_object(result);
  if (!object) return std::nullopt;
  const std::string* diff = text_at(*object, "diff");
  if (!diff) return std::nullopt;
  std::string trimmed = trim_end(*diff);
  if (trimmed.empty()) return std::nullopt;
  // The cut comes before the redaction, so the limit of 4000 applies to the diff as the tool gave
  // it and the returned text can have another length.
  return providers::redact_secrets(cut_chars(lossy_utf8(trimmed), 4000));
}

std::optional<std::string> tool_error_code(const OrderedJson& part) {
  const OrderedJson* content = find_key(part, "content");
  if (!content || !content->is_object()) return std::nullopt;
  if (const std::string* code = text_at(*content, "error_code")) return *code;
  return std::string("unavailable");
}

bool has_private_message(const std::vector<StoredMessage>& messages) {
  return std::any_of(messages.begin(), messages.end(),
                     [](const StoredMessage& m) { return meta_flag(m, "quonvelli_private"); });
}

bool gif_message_url(std::string_view url) {
  static constexpr std::array<std::string_view, 6> kHosts = {"media.giphy.com",  "media0.giphy.com",
                                                             "media1.giphy.com", "media2.giphy.com",
                                                             "media3.giphy.com", "media4.giphy.com"};
  // An absolute URI has no fragment, so a link with "#" already fails here. Scheme and host are
  // compared in lower case, and the host must match a listed name in full. The ".gif" ending is
  // case-sensitive and is tested on the path without the query, so "a.gif?x=1" passes and "a.GIF"
  // does not.
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return false;
  const auto& u = *parsed;
  if (to_lower(std::string_view(u.scheme().data(), u.scheme().size())) != "https") return false;
  if (u.has_port()) return false;
  if (u.has_userinfo() && !u.encoded_user().empty()) return false;
  const std::string host = to_lower(std::string_view(u.encoded_host().data(), u.encoded_host().size()));
  if (std::find(kHosts.begin(), kHosts.end(), host) == kHosts.end()) return false;
  const auto path = u.encoded_path();
  return std::string_view(path.data(), path.size()).ends_with(".gif");
}

OrderedJson source_json(const Source& source) {
  return OrderedJson{{"title", source.title}, {"url", source.url}, {"snippet", source.snippet}};
}

Result<std::vector<Source>> message_sources(const OrderedJson& value) {
  if (!value.is_array()) return fail("The sources are not a list.");
  std::vector<Source> sources;
  for (const auto& element : value) {
    auto source = read_source(element);
    if (!source) return fail("A source needs a title, an address and a snippet.");
    sources.push_back(std::move(*source));
  }
  return sources;
}

void add_search_sources(std::string_view result, std::vector<Source>& sources) {
  auto object = parse_object(result);
  if (!object) return;
  const OrderedJson* results = find_key(*object, "results");
  if (!results || !results->is_array()) return;
  for (const auto& element : *results) {
    auto source = read_source(element);
    // Unlike message_sources, an element that does not read is passed over and the rest are kept.
    // For a repeated URL the first title and snippet win. The limit counts what the list already
    // held: with 7 sources present, one more fits.
    if (!source || has_url(sources, source->url) || sources.size() >= kMaxTurnSources) continue;
    sources.push_back(std::move(*source));
  }
}

void add_fetch_source(std::string_view result, std::vector<Source>& sources) {
  auto object = parse_object(result);
  if (!object) return;
  const std::string* url = text_at(*object, "url");
  // A page that a search already added keeps its search title and snippet, since the URL is looked
  // up before anything is built.
  if (!url || has_url(sources, *url) || sources.size() >= kMaxTurnSources) return;
  const std::string* title = text_at(*object, "title");
  const std::string* content = text_at(*object, "content");
  sources.push_back(Source{title && !title->empty() ? *title : *url, *url,
                           content ? cut_chars(lossy_utf8(*content), 300) : std::string()});
}

// Pieces are taken from the newest back until the budget is used, then put in order. With ASCII
// pieces of 2,500 or more characters, nine use 22,500 bytes, the tenth is cut to the remaining
// 1,500, and the total of 24,000 ends the walk.
std::string recent_tool_output(const std::vector<StoredMessage>& request_messages) {
  constexpr std::size_t kBudget = 24'000;
  constexpr std::size_t kPieceChars = 2'500;
  constexpr std::size_t kLeastRoom = 200;
  constexpr std::size_t kGoOnBelow = 23'800;

  std::vector<std::string> taken;  // newest first
  std::size_t bytes = 0;
  bool stop = false;
  for (auto it = request_messages.rbegin(); it != request_messages.rend() && !stop; ++it) {
    const StoredMessage& message = *it;
    const std::string* role = text_at(message, "role");
    if (!role) continue;
    std::vector<std::string> pieces;
    if (*role == "tool") {
      const OrderedJson* content = find_key(message, "content");
      if (content && content->is_string())
        pieces.push_back(content->get<std::string>());
      else if (content && content->is_array())
        pieces.push_back(text_parts(*content));
      else
        pieces.emplace_back();
    } else if (*role == "user") {
      if (!has_tool_result_part(message)) break;  // the person's message that started this work
      // The dereference relies on the test above: has_tool_result_part is true only when "content"
      // exists and is a list.
      for (const auto& part : *find_key(message, "content")) {
        const std::string* type = text_at(part, "type");
        if (!type || *type != "tool_result") continue;
        const OrderedJson* content = find_key(part, "content");
        pieces.push_back(content ? content_text(*content) : std::string());
      }
    } else {
      continue;
    }
    // Pieces within a message are also taken backwards, so that the single reversal at the end
    // restores the order of both messages and pieces.
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
      std::string text = trim(*piece);
      if (text.empty()) continue;
      // The cut counts characters but `bytes` counts bytes, so multi-byte text can carry the total
      // past the budget. The min keeps the unsigned subtraction from wrapping round to a huge
      // remainder.
      const std::size_t remaining = kBudget - std::min(bytes, kBudget);
      if (remaining < kLeastRoom) {
        // The break leaves only the inner loop; the flag is what ends the walk over the messages.
        stop = true;
        break;
      }
      std::string part = cut_chars(lossy_utf8(text), std::min(remaining, kPieceChars));
      bytes += part.size();
      taken.push_back(std::move(part));
    }
    // Above 23,800 bytes less than kLeastRoom is left, so looking at older messages could add
    // nothing. At exactly 23,800 there is still room for one piece of 200.
    if (bytes > kGoOnBelow) break;
  }
  std::string out;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    // The separators are not counted in `bytes`, so the joined text can be longer than the
    // material taken.
    if (!out.empty()) out += "\n---\n";
    out += *it;
  }
  return out;
}

}  // namespace qv::chat
