#pragma once
// The last pass over a companion's final reply before it is stored: dashes used as
// punctuation go (unless the person writes with them), and a reply that holds stock phrases
// of machine-written text is rewritten by the companion's own model, kept only when the
// rewrite keeps its length, code and links and really has fewer of those phrases.
//
// Thread safety: the pattern checks are pure; `humanize_reply` runs inside the turn's task.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/result.h"

namespace qv {
class StopSignal;
}

namespace qv::chat {

// The short form of the writing rules, also appended to other model instructions.
std::string_view humanizer_short_form();

// The stock phrases of the two tables that the prose of `text` holds (openers at its start,
// the others anywhere), leaving out code, quoted lines and phrases the allowed texts use.
std::vector<std::string> find_writing_patterns(std::string_view text, const std::vector<std::string>& allowed);

// Inline code spans, web addresses and words with digits, sorted, without repeats.
std::vector<std::string> find_link_patterns(std::string_view text);

// Asks the model for a rewrite: (system text, user text) to its reply text or the failure.
using ReplyRewriter = std::function<Task<Result<std::string>>(std::string system, std::string user)>;

inline constexpr std::chrono::seconds kRewriteLimit{15};
inline constexpr std::size_t kRewriteMaxChars = 4'000;

// The pass up to the model: the reply with its dashes handled, and the phrases a rewrite is
// asked to remove (none when no rewrite is asked: nothing to remove, no rewriter, a reply too
// long or holding a fenced block). Pure.
struct HumanizeStart {
  std::string working;
  bool dashes = false;  // the person writes with dashes: the reply keeps its own
  std::vector<std::string> patterns;
  bool asks_model() const { return !patterns.empty(); }
  // What the reply becomes when no rewrite is asked; none when it stays as it came.
  std::optional<std::string> without_model(std::string_view reply) const;
};
HumanizeStart start_humanizing(std::string_view reply, const std::vector<std::string>& recent_user_texts,
                               bool can_rewrite);

// The new reply, or none when it stays as it came. `recent_user_texts` are the person's
// latest texts in the thread; a stop abandons the rewrite. Never fails.
Task<std::optional<std::string>> humanize_reply(std::string reply, std::vector<std::string> recent_user_texts,
                                                ReplyRewriter rewrite, std::shared_ptr<StopSignal> stop);
// The same from a start already made of the same reply and texts.
Task<std::optional<std::string>> humanize_reply(std::string reply, HumanizeStart start,
                                                std::vector<std::string> recent_user_texts, ReplyRewriter rewrite,
                                                std::shared_ptr<StopSignal> stop);

}  // namespace qv::chat
