// Loop guard, context sizes, model limits, images by model, editing tools by model family,
// the round's output cap and time limit, and the judging of one answer.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "app/chat/loop_parts.h"
#include "app/core/code_points.h"
#include "app/providers/chat.h"
#include "app/providers/models.h"

namespace qv::chat {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast is needed because `tolower` is undefined for a negative char, which a non-ASCII byte
  // is where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

}  // namespace

// ---- Loop guard -------------------------------------------------------------------------

TurnTracker new_turn_tracker(std::chrono::steady_clock::time_point now, bool timed) {
  TurnTracker tracker;
  tracker.started = now;
  tracker.timed = timed;
  return tracker;
}

// Counts the call into the tracker first and then tests the limits, so it must run exactly once
// per tool call. The stop tests come before the reminder, so a stop wins when both apply.
GuardVerdict loop_guard_check(TurnTracker& t, std::string_view name, std::string_view arguments, bool failed,
                              std::chrono::steady_clock::time_point now) {
  // Another tool or other arguments start a new streak, which may be reminded again.
  // `consecutive_failures` is left alone here because it spans different calls.
  if (!t.last_call || t.last_call->first != name || t.last_call->second != arguments) {
    t.last_call.emplace(std::string(name), std::string(arguments));
    t.same_call_failures = 0;
    t.reminded = false;
    t.identical_streak = 1;
  } else {
    ++t.identical_streak;
  }
  // A success clears both failure counts but not `identical_streak`, so a call that keeps
  // succeeding with the same arguments still reaches the reminder.
  if (failed) {
    ++t.same_call_failures;
    ++t.consecutive_failures;
  } else {
    t.same_call_failures = 0;
    t.consecutive_failures = 0;
  }
  // The map compares with `std::less<>`, so the lookup takes the view directly and a string is
  // built only for a tool's first call. This count is not reset by a success or by calls to other
  // tools.
  auto it = t.calls_per_tool.find(name);
  if (it == t.calls_per_tool.end()) it = t.calls_per_tool.emplace(std::string(name), 0).first;
  const std::uint32_t calls = ++it->second;

  // Eight failures of one call also mean eight failures in a row overall. Testing this first gives
  // the message that names the call instead of the general one below.
  if (t.same_call_failures >= 8)
    return {GuardVerdictKind::kStop,
            fmt::format("I stopped this turn: the same `{}` call failed {} times in a row, so repeating it again would "
                        "only burn the budget. The failed steps remain in this conversation; ask me to continue with a "
                        "different approach.",
                        name, 8)};
  if (calls >= 60)
    return {GuardVerdictKind::kStop,
            fmt::format("I stopped this turn: `{}` ran {} times in it, which looks like a loop rather than progress. "
                        "What I found so far is in this conversation; ask me to continue and I will take a different "
                        "route.",
                        name, 60)};
  if (t.consecutive_failures >= 8)
    return {GuardVerdictKind::kStop,
            fmt::format("I stopped this turn: the last {} tool calls all failed. Something in the setup is probably "
                        "wrong (a missing app, a revoked token, a path that does not exist). The errors are above; "
                        "tell me how you want to proceed.",
                        8)};
  // The limit is noticed only when a call is checked; nothing here interrupts a call that is still
  // running. `now` must come from the same steady clock as `started`.
  if (t.timed && std::chrono::duration_cast<std::chrono::seconds>(now - t.started).count() >= 1200)
    return {GuardVerdictKind::kStop,
            "I stopped this turn: it ran for 20 minutes without finishing. The steps so far are in this "
            "conversation; ask me to continue from there or narrow the task."};
  // One reminder per streak: the fifth identical call gets it, and later ones pass with the
  // default continue verdict until a stop limit is met.
  if (t.identical_streak >= 5) {
    if (t.reminded) return {};
    t.reminded = true;
    // This wording needs all five calls to have failed. With one success among them the count is
    // at most 4, and the text below is used.
    if (t.same_call_failures >= 5)
      return {GuardVerdictKind::kRemind,
              fmt::format("<system-reminder> You have called `{}` with the SAME arguments {} times and it keeps failing "
                          "the same way. Repeating it will NOT work. STOP \u2014 read the actual error, then try a "
                          "DIFFERENT command, inspect more context, or step back and reconsider your plan. Do NOT issue "
                          "the same call again. </system-reminder>",
                          name, t.same_call_failures)};
    return {GuardVerdictKind::kRemind,
            fmt::format("<system-reminder> You have called `{}` with the SAME arguments {} times. You are not making "
                        "progress \u2014 you already have this result. Move on to the next concrete step instead of "
                        "repeating it. </system-reminder>",
                        name, t.identical_streak)};
  }
  return {};
}

// ---- Context budget ---------------------------------------------------------------------

ContextBudget context_budget_for_window(std::optional<std::uint64_t> window) {
  // For 128,000 tokens, 15 percent is 19,200, which is above 16,384 and is held back. That leaves
  // 108,800 tokens, so 304,640 bytes for trimming, 435,200 for input and 80,000 for the tail.
  const std::uint64_t w = (!window || *window == 0) ? 128'000 : *window;
  std::uint64_t c = w * 15 / 100;
  // Below 7 tokens the division gives 0, so at least one token is held back.
  if (w * 15 < 100) c = 1;
  const std::uint64_t d = c > 16'384 ? c : 16'384;
  const std::uint64_t room = c > w ? 0 : w - c;
  // The 16,384 minimum applies only if it fits the window. For 8,000 tokens the room is 6,800, so
  // the plain 15 percent, 1,200, is held back instead.
  const std::uint64_t r = d < room ? d : c;
  const std::uint64_t t = std::max<std::uint64_t>(r > w ? 0 : w - r, 1);
  ContextBudget b;
  // Counts 2.8 bytes per token against 4 for the input size, so the trim threshold lies at about
  // 70 percent of `input_bytes`.
  b.trim_threshold_bytes = t * 28 / 10;
  b.input_bytes = t * 4;
  // A tenth of the input, but 400 bytes for inputs under 4,000 and never more than 4,000, which is
  // reached at 40,000 bytes of input.
  b.item_cap_bytes = b.input_bytes < 4'000 ? 400 : std::min<std::uint64_t>(b.input_bytes / 10, 4'000);
  b.tail_min_assistant = 2;
  b.tail_min_bytes = std::min<std::uint64_t>(b.input_bytes, 160'000) / 2;
  b.summary_input_bytes = b.tail_min_bytes;
  return b;
}

ContextBudget context_budget(std::string_view provider, std::string_view model, providers::ModelCache& models) {
  return context_budget_for_window(model_context_window(provider, model, models));
}

std::uint64_t json_text_len(const Json& value) { return compact_json_size(value, true).value_or(0); }

std::uint64_t json_text_len(const OrderedJson& value) { return compact_json_size(value, true).value_or(0); }

// ---- Model limits -----------------------------------------------------------------------

namespace {

std::optional<std::uint64_t> roster_element(std::string_view provider, std::string_view model, std::size_t index) {
  const Json& roster = providers::chat_model_roster();
  if (!roster.is_object()) return std::nullopt;
  auto rows = roster.find(std::string(provider));
  if (rows == roster.end() || !rows->is_array()) return std::nullopt;
  for (const auto& row : *rows) {
    // Element 0 of a row is the model's id, compared exactly. Malformed rows are skipped, but the
    // first matching row settles the result even if its value is absent or unusable.
    if (!row.is_array() || row.empty() || !row[0].is_string() || row[0].get_ref<const std::string&>() != model)
      continue;
    if (row.size() <= index) return std::nullopt;
    const Json& v = row[index];
    // A whole number may be stored as unsigned or signed, so both are tried. Zero and negative
    // values count as unknown.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > 0) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() > 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> model_max_output_tokens(std::string_view provider, std::string_view model) {
  return roster_element(provider, model, 4);
}

std::optional<std::uint64_t> model_context_window(std::string_view provider, std::string_view model,
                                                  providers::ModelCache& models) {
  // The roster wins over the cached list. A cached window of 0 is reported as unknown, so
  // `context_budget` then falls back to its default.
  if (auto w = roster_element(provider, model, 3)) return w;
  auto cached = models.find(provider, model);
  if (!cached || !cached->context || *cached->context == 0) return std::nullopt;
  return cached->context;
}

// Example: a limit of 64,000, a window of 200,000 and a request of 600,000 bytes. The request is
// estimated at 150,000 tokens plus 15 percent, 172,500; the window less 1 percent is 198,000; the
// cap is the remaining 25,500.
std::uint32_t output_token_cap(std::optional<std::uint64_t> output_limit, std::optional<std::uint64_t> context_window,
                               std::uint64_t request_bytes, bool max_tokens_refused, std::uint32_t floor) {
  std::uint64_t cap = 4'096;
  if (!max_tokens_refused) {
    const std::uint64_t limit = output_limit ? std::min<std::uint64_t>(*output_limit, 128'000) : 16'384;
    cap = limit;
    if (context_window) {
      const std::uint64_t w = *context_window;
      const std::uint64_t estimated = (request_bytes / 4) * 115 / 100;
      const std::uint64_t usable = w - w / 100;
      // Compared before subtracting because the values are unsigned: a request estimated above the
      // window would otherwise wrap round to a huge room.
      std::uint64_t room = usable > estimated ? usable - estimated : 0;
      room = std::max<std::uint64_t>(room, 4'096);
      cap = std::min(room, limit);
    }
  }
  cap = std::max<std::uint64_t>(cap, 4'096);
  // `floor` is applied last, so it also raises the 4,096 used after max_tokens was refused, and it
  // can exceed the estimated room.
  cap = std::max<std::uint64_t>(cap, floor);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, UINT32_MAX));
}

std::optional<std::uint64_t> body_max_tokens(const OrderedJson& body) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("max_tokens");
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t call_time_limit_secs(std::optional<std::uint64_t> max_tokens, bool hosted_web_search) {
  // 16,384 tokens give 163 + 90 = 253 seconds, raised to 300 with web search. The upper bound is
  // reached from 51,000 tokens.
  std::uint64_t secs = max_tokens ? *max_tokens / 100 + 90 : 130;
  if (hosted_web_search) secs = std::max<std::uint64_t>(secs, 300);
  return std::min<std::uint64_t>(secs, 600);
}

// ---- Images -----------------------------------------------------------------------------

void ImageRefusals::remember(std::string_view provider, std::string_view model) {
  qv::MutexLock lock(mu_);
  // The names are stored as given, without changing case, so `refused` must be asked with the same
  // spelling. A refusal under one provider does not affect the same model under another.
  refused_.insert(fmt::format("{}|{}", provider, model));
}

bool ImageRefusals::refused(std::string_view provider, std::string_view model) const {
  qv::MutexLock lock(mu_);
  return refused_.count(fmt::format("{}|{}", provider, model)) != 0;
}

// The first source that knows decides: command-line engines always accept, then a remembered
// refusal, then the cached list's flag, and only then guesses from the model's name.
bool model_accepts_images(std::string_view provider, std::string_view model, const ImageRefusals& refusals,
                          providers::ModelCache& models) {
  if (providers::is_cli_engine(provider)) return true;
  if (refusals.refused(provider, model)) return false;
  if (auto cached = models.find(provider, model); cached && cached->images) return *cached->images;

  std::string name = lower_ascii(model);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.size() >= 3 && name.compare(0, 3, "glm") == 0) {
    // A digit followed by "v" marks an image model, so "glm-4.5v" is accepted here before
    // "glm-4.5" in the text-only list below could reject it.
    for (std::size_t i = 0; i + 1 < name.size(); ++i)
      if (std::isdigit(static_cast<unsigned char>(name[i])) && name[i + 1] == 'v') return true;
  }
  // Must be tested before the text-only names, because they overlap: "deepseek-vl2" matches "-vl"
  // here and would match "deepseek" below.
  for (std::string_view v : {"-vl", "vl-", "vision", "omni", "multimodal", "-ocr", "janus", "v4.1-flash", "v4-1-flash",
                             "deepseek-flash"})
    if (contains(name, v)) return true;
  for (std::string_view t : {"deepseek", "gpt-oss", "qwq", "qwen3-coder", "qwen-coder", "qwen2.5-coder", "codestral",
                             "devstral", "kimi-k2", "minimax-m1", "minimax-m2", "glm-4.5", "glm-4.6", "glm-4.7", "glm-5",
                             "sonar", "o1-mini", "o3-mini", "command-r", "command-a", "llama-3.1", "llama-3.3",
                             "dozize-3", "dozize-4"})
    if (contains(name, t)) return false;
  // An unknown name counts as accepting images; a refusal recorded with `remember` turns later
  // answers to false.
  return true;
}

bool image_part_kind(const Json& part) {
  if (!part.is_object()) return false;
  auto t = part.find("type");
  if (t == part.end() || !t->is_string()) return false;
  const auto& s = t->get_ref<const std::string&>();
  return s == "image" || s == "image_url" || s == "input_image";
}

// ---- Tools and requests -----------------------------------------------------------------

std::optional<std::string> tool_definition_name(const OrderedJson& definition) {
  if (!definition.is_object()) return std::nullopt;
  // Two shapes are read: the name at the top level, or inside a "function" object. The top level
  // wins.
  if (auto n = definition.find("name"); n != definition.end() && n->is_string()) return n->get<std::string>();
  if (auto f = definition.find("function"); f != definition.end() && f->is_object())
    if (auto n = f->find("name"); n != f->end() && n->is_string()) return n->get<std::string>();
  return std::nullopt;
}

namespace {

// Which of a list's tools a model family is not offered.
class EditToolFilter {
 public:
  EditToolFilter(const SharedJsonList& tools, const qv::tools::ToolList* list, std::string_view model) : list_(list) {
    const std::string id = lower_ascii(model);
    // "gpt-5.1" belongs to the patch family, while "gpt-4o" and "gpt-oss-120b" do not.
    patch_family_ = contains(id, "gpt-") && !contains(id, "oss") && !contains(id, "gpt-4");
    for (const auto& d : tools)
      if (edit_of(d) == extension::FileEdit::patch_text) has_patch_text_ = true;
  }
  bool drops(const OrderedJson& d) const {
    using extension::FileEdit;
    const FileEdit edit = edit_of(d);
    // The other edit tools are dropped only if the list really has a patch tool; otherwise a
    // patch-family model would be left with no way to edit files. This is why the constructor
    // scans the whole list first.
    if ((edit == FileEdit::in_place || edit == FileEdit::whole_file) && patch_family_ && has_patch_text_) return true;
    return edit == FileEdit::patch_text && !patch_family_;
  }

 private:
  extension::FileEdit edit_of(const OrderedJson& d) const {
    auto name = tool_definition_name(d);
    return name ? qv::tools::tool_traits_of(list_, *name).edits : extension::FileEdit::none;
  }
  const qv::tools::ToolList* list_;
  bool patch_family_ = false;
  bool has_patch_text_ = false;
};

}  // namespace

void filter_edit_tools_for_model(SharedJsonList& tools, const qv::tools::ToolList* list, std::string_view model) {
  // Built from the full list before anything is removed, since each decision depends on which
  // tools are present.
  const EditToolFilter filter(tools, list, model);
  SharedJsonList kept;
  for (const auto& d : tools.shared())
    if (!filter.drops(*d)) kept.push_back(d);
  tools = std::move(kept);
}

bool edit_tools_filtered_for_model(const SharedJsonList& tools, const qv::tools::ToolList* list, std::string_view model) {
  // Uses the same filter as the function above, so the two cannot disagree about a tool.
  const EditToolFilter filter(tools, list, model);
  return std::any_of(tools.begin(), tools.end(), [&](const OrderedJson& d) { return filter.drops(d); });
}

bool is_known_anthropic_endpoint(const providers::ResolvedEngine& engine) {
  if (engine.openai_compatible()) return false;
  static constexpr std::string_view kKnown[] = {
      "https://api.anthropic.com",         "https://api.minimax.io/anthropic", "https://api.minimaxi.com/anthropic",
      "https://api.moonshot.ai/anthropic", "https://api.moonshot.cn/anthropic", "https://api.z.ai/api/anthropic",
      "https://open.bigmodel.cn/api/anthropic"};
  // Only trailing slashes are forgiven. The rest must match exactly, so a known address with an
  // extra path does not count.
  const std::string base = providers::trim_trailing_slashes(engine.base_url);
  bool known = false;
  for (auto k : kKnown)
    if (base == k) known = true;
  if (!known) return false;
  // Even at a known address, an engine that uses an account provider's key is not counted.
  return !providers::is_account_provider_key(engine.key_name);
}

std::string process_unique_id() {
  // The run counter: 1 for the first id of this run.
  static std::atomic<std::uint64_t> runs{0};
  // `fetch_add` returns the old value, hence the + 1: process 4242 gives "4242-1", then "4242-2".
  // The atomic counter keeps ids distinct between threads, the pid between processes running at
  // once.
  return fmt::format("{}-{}", static_cast<long>(::getpid()), runs.fetch_add(1) + 1);
}

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Where the line's text starts after its leading white space (any Unicode White_Space), or
// npos for a blank line.
std::size_t text_start(std::string_view line) {
  // Steps by whole code points, so a multi-byte space is skipped as one and the result never
  // points inside a character.
  for (std::size_t at = 0; at < line.size();) {
    const CodePoint c = code_point_at(line, at);
    if (!is_unicode_space(c.value)) return at;
    at += c.size;
  }
  return std::string_view::npos;
}

// One line without its "\n": dashes outside inline code become commas, except a leading list
// marker and an en dash between two digits (a range such as 10–20).
void replace_line_dashes(std::string_view line, std::string& out) {
  // Marks where this line begins in `out`, so that trimming spaces before a comma cannot reach
  // into earlier lines.
  const std::size_t line_start = out.size();
  const std::size_t lead = text_start(line);
  bool in_span = false;
  for (std::size_t i = 0; i < line.size();) {
    // The span state starts afresh on each line, so an unclosed backtick protects the text only to
    // the end of its line.
    if (line[i] == '`') {
      in_span = !in_span;
      out.push_back('`');
      ++i;
      continue;
    }
    // Both dashes take three bytes in UTF-8. `compare` shortens its range at the end of the line,
    // so it is fine with fewer bytes left.
    const bool em = line.compare(i, 3, "\u2014") == 0, en = line.compare(i, 3, "\u2013") == 0;
    if (in_span || !(em || en) || i == lead ||
        (en && i > 0 && ascii_digit(line[i - 1]) && i + 3 < line.size() && ascii_digit(line[i + 3]))) {
      // A dash that is kept is copied one byte at a time; its second and third bytes match neither
      // pattern.
      out.push_back(line[i]);
      ++i;
      continue;
    }
    while (out.size() > line_start && out.back() == ' ') out.pop_back();
    // Spaces on both sides are folded into the comma: "a — b" becomes "a, b", and a dash at the
    // end of the line leaves "a," with no space after it.
    out.push_back(',');
    i += 3;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i < line.size()) out.push_back(' ');
  }
}

}  // namespace

std::string replace_dashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_fence = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    const std::string_view line = text.substr(start, end - start);
    const std::size_t lead = text_start(line);
    // A fence line may be indented and may carry a language name. It is copied unchanged, and if
    // the fence is never closed, all the text after it is too.
    if (lead != std::string_view::npos && line.compare(lead, 3, "```") == 0) {
      in_fence = !in_fence;
      out.append(line);
    } else if (in_fence) {
      out.append(line);
    } else {
      replace_line_dashes(line, out);
    }
    if (newline == std::string_view::npos) break;
    out.push_back('\n');
    start = newline + 1;
  }
  return out;
}

std::size_t withhold_images(OrderedJson& value, const std::string& replacement) {
  std::size_t count = 0;
  if (value.is_array()) {
    for (auto& element : value) {
      // `image_part_kind` takes a `Json`, so each object element is converted, and thereby copied,
      // for the test.
      if (element.is_object() && image_part_kind(Json(element))) {
        OrderedJson text = OrderedJson::object();
        text["type"] = "text";
        text["text"] = replacement;
        // Replaced in place, so the other parts keep their positions in the list.
        element = std::move(text);
        ++count;
      } else {
        count += withhold_images(element, replacement);
      }
    }
  } else if (value.is_object()) {
    // Nesting is followed through arrays and "content" only, which is how an image inside a tool
    // result is reached. An object passed in directly is searched but not itself replaced.
    if (auto c = value.find("content"); c != value.end()) count += withhold_images(*c, replacement);
  }
  return count;
}

// Follows the same path as `withhold_images`, through arrays and "content", but changes nothing
// and stops at the first image.
bool holds_image(const OrderedJson& value) {
  if (value.is_array()) {
    for (const auto& e : value) {
      if (e.is_object()) {
        const auto t = e.value("type", std::string());
        if (t == "image" || t == "image_url" || t == "input_image") return true;
      }
      if (holds_image(e)) return true;
    }
    return false;
  }
  if (value.is_object())
    if (auto c = value.find("content"); c != value.end()) return holds_image(*c);
  return false;
}

}  // namespace qv::chat
