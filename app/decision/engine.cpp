/*
 * Sends decision questions to small models over HTTP and hands back the answers that pass its
 * checks. A batch is grouped by route, so items served by the same model share one request; the
 * groups run concurrently and are joined before answers are split back to their items. Requests
 * are bounded before sending, and replies are checked for shape, consistent probabilities and
 * confidence. Settings, route and key are compared again after the wait, and an answer whose basis
 * changed is dropped. Each routed item's outcome is then passed on for counting.
 */
#include "app/decision/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async/blocking.h"
#include "app/async/stop_signal.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/utf8.h"
#include "app/decision/decisions.h"
#include "app/http/http.h"

namespace qv::decision {

// ---- readers ----

namespace {

// Walks result, `answers`, key, member and returns null at the first step that is absent or of the
// wrong kind. The pointer refers into `result`, so it must not outlive it.
const OrderedJson* answer_member(const ItemResult& result, std::string_view key, const char* member) {
  if (!result || !result->is_object()) return nullptr;
  auto answers = result->find("answers");
  if (answers == result->end() || !answers->is_object()) return nullptr;
  auto answer = answers->find(std::string(key));
  if (answer == answers->end() || !answer->is_object()) return nullptr;
  auto value = answer->find(member);
  return value == answer->end() ? nullptr : &*value;
}

}  // namespace

std::optional<std::string> decision_choice_of(const ItemResult& result, std::string_view key) {
  const OrderedJson* choice = answer_member(result, key, "choice");
  if (!choice || !choice->is_string()) return std::nullopt;
  std::string value = choice->get<std::string>();
  // These two options are legal answers to a question that offers them, but they select nothing,
  // so callers see them as no choice.
  if (value == "none" || value == "needs_context") return std::nullopt;
  return value;
}

std::optional<bool> decision_answer_of(const ItemResult& result, std::string_view key) {
  const OrderedJson* p = answer_member(result, key, "noul");
  if (!p || !p->is_number()) return std::nullopt;
  // Exactly 0.5 reads as yes. An answer that is missing or not a number gives no value, which
  // callers must keep apart from a no.
  return p->get<double>() >= 0.5;
}

// The least confidence at which an answer is accepted. Only `call` looks at the key: its
// `disposition` needs 0.8 and its other keys 0.7. A purpose not listed here gets the strictest
// floor, 0.8.
double confidence_floor(std::string_view purpose, std::string_view key) {
  if (purpose == "tools" || purpose == "skills" || purpose == "browser" || purpose == "continuation") return 0.6;
  if (purpose == "companions" || purpose == "reply") return 0.7;
  if (purpose == "call") return key == "disposition" ? 0.8 : 0.7;
  return 0.8;
}

std::string decision_value_text(const OrderedJson& value) {
  if (value.is_null()) return "";
  // Strings are returned without JSON quotes; other values except null become their JSON text.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// ---- request bounds ----

namespace {

constexpr std::size_t kMaxQuestions = 32;
// Limits the summed question weights, not the number of questions: 32 yes/no questions weigh 64
// and fit, while a choice of 100 options leaves room for 14 yes/no questions (100 + 28 = 128) and
// a 15th is refused.
constexpr std::size_t kMaxWeight = 128;
constexpr std::size_t kMaxInstructions = 8'192;

// Applied to question keys, choice options and the model name in a reply, so a change here affects
// both what is sent and what is accepted.
bool valid_key(std::string_view key) { return !key.empty() && key.size() <= 200 && valid_model_id(key); }

// Nothing left once Unicode white space is trimmed from both ends.
bool blank(std::string_view text) { return trim(text).empty(); }

// The question's weight, or none when it breaks the question rules.
std::optional<std::size_t> question_weight(const OrderedJson& q) {
  if (!q.is_object()) return std::nullopt;
  // An unknown member refuses the question instead of being passed on to the provider.
  for (const auto& [member, value] : q.items())
    if (member != "type" && member != "instructions" && member != "criteria") return std::nullopt;
  auto type = q.find("type");
  auto instructions = q.find("instructions");
  if (type == q.end() || !type->is_string() || instructions == q.end() || !instructions->is_string())
    return std::nullopt;
  const auto& text = instructions->get_ref<const std::string&>();
  if (text.size() > kMaxInstructions || blank(text)) return std::nullopt;
  const auto& kind = type->get_ref<const std::string&>();
  auto criteria = q.find("criteria");
  // A yes/no question weighs 2, one for each possible answer, with or without criteria; criteria
  // may describe either side or both.
  if (kind == "noul") {
    if (criteria == q.end()) return 2;
    if (!criteria->is_object()) return std::nullopt;
    for (const auto& [member, value] : criteria->items())
      if ((member != "true" && member != "false") || !value.is_string()) return std::nullopt;
    return 2;
  }
  // A choice weighs as much as it has options. A null description is allowed, but fewer than two
  // options is not a choice.
  if (kind == "choice") {
    if (criteria == q.end() || !criteria->is_object() || criteria->size() < 2) return std::nullopt;
    for (const auto& [option, value] : criteria->items())
      if (!valid_key(option) || !(value.is_string() || value.is_null())) return std::nullopt;
    return criteria->size();
  }
  // Labels form an ordered scale from index 0, hence an array of 2 to 10 strings. The lower limit
  // also keeps n - 1 at 1 or more when the reply's score is checked.
  if (kind == "score") {
    if (criteria == q.end() || !criteria->is_array() || criteria->size() < 2 || criteria->size() > 10)
      return std::nullopt;
    for (const auto& label : *criteria)
      if (!label.is_string()) return std::nullopt;
    return criteria->size();
  }
  return std::nullopt;
}

}  // namespace

// One bad question refuses the whole set, since the set travels as a single request. The state
// must be text, an array or an object; null, numbers and booleans are refused.
bool questions_within_bounds(const OrderedJson& questions, const OrderedJson& state) {
  if (!questions.is_object() || questions.empty() || questions.size() > kMaxQuestions) return false;
  std::size_t weight = 0;
  for (const auto& [key, q] : questions.items()) {
    if (!valid_key(key)) return false;
    auto w = question_weight(q);
    if (!w) return false;
    weight += *w;
  }
  return weight <= kMaxWeight && (state.is_string() || state.is_array() || state.is_object());
}

// ---- reply check ----

namespace {

// Allowance for rounded probabilities: three options at 0.3333 sum to 0.9999 and pass, while three
// at 0.33 sum to 0.99 and fail.
constexpr double kProbabilitySlack = 0.001;
constexpr double kOutrankSlack = 0.000001;
constexpr double kScoreSlack = 0.01;

bool unit(const OrderedJson& v) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return d >= 0.0 && d <= 1.0;
}

// Demands exactly the allowed members: the first loop refuses extras, the second refuses gaps.
// Callers rely on the second when they index the answer afterwards, because a const JSON object
// must not be indexed by an absent key.
bool only_members(const OrderedJson& answer, std::initializer_list<std::string_view> allowed) {
  for (const auto& [member, value] : answer.items())
    if (std::find(allowed.begin(), allowed.end(), member) == allowed.end()) return false;
  for (auto member : allowed)
    if (!answer.contains(std::string(member))) return false;
  return true;
}

// Equal sizes plus a hit for each expected key mean the two key sets are the same, so no separate
// search for extra keys is needed.
bool check_answer_probabilities(const OrderedJson& probabilities, const std::vector<std::string>& keys) {
  if (!probabilities.is_object() || probabilities.size() != keys.size()) return false;
  double sum = 0;
  for (const auto& key : keys) {
    auto it = probabilities.find(key);
    if (it == probabilities.end() || !unit(*it)) return false;
    sum += it->get<double>();
  }
  return std::fabs(sum - 1.0) <= kProbabilitySlack;
}

// Ties pass: with 0.4, 0.4 and 0.2 either of the first two may be the choice. The slack keeps tiny
// rounding differences from counting as a higher rank.
bool option_outranks_choice(const OrderedJson& probabilities, double chosen) {
  for (const auto& [key, p] : probabilities.items())
    if (p.get<double>() > chosen + kOutrankSlack) return true;
  return false;
}

// The mean of the label indexes weighted by probability: 0.1, 0.3 and 0.6 give 0 + 0.3 + 1.2 =
// 1.5. Keys "0" to n - 1 must already be known to exist, which check_answer_probabilities
// establishes.
double expected_score(const OrderedJson& probabilities, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(i) * probabilities[std::to_string(i)].get<double>();
  return sum;
}

// The legend must repeat the question's labels under their indexes, "0" for the first, so that a
// score is not read against a different scale.
bool legend_mismatch(const OrderedJson& legend, const OrderedJson& labels) {
  if (!legend.is_object() || legend.size() != labels.size()) return true;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto it = legend.find(std::to_string(i));
    if (it == legend.end() || *it != labels[i]) return true;
  }
  return false;
}

// Requires that only_members has already confirmed `confidence`; the callers' || order ensures it.
bool confident(const OrderedJson& answer, double floor) {
  const auto& c = answer["confidence"];
  return unit(c) && c.get<double>() >= floor;
}

// Checks one answer against the question it replies to. Shape comes first, then confidence, then
// whether the numbers agree with each other; any failure rejects this answer alone.
bool answer_accepted(const OrderedJson& answer, const OrderedJson& question, double floor) {
  if (!answer.is_object()) return false;
  auto type = answer.find("type");
  const std::string kind = question.value("type", std::string());
  if (type == answer.end() || !type->is_string() || type->get_ref<const std::string&>() != kind) return false;
  if (kind == "noul") {
    if (!only_members(answer, {"type", "noul"}) || !unit(answer["noul"])) return false;
    const double p = answer["noul"].get<double>();
    // A yes/no answer carries no separate confidence, so the distance to the nearer end serves:
    // 0.15 is a no held at 0.85 and passes a floor of 0.8, while 0.6 reaches only 0.6 and fails.
    return std::max(p, 1.0 - p) >= floor;
  }
  if (kind == "choice") {
    if (!only_members(answer, {"type", "choice", "probabilities", "confidence"}) || !confident(answer, floor))
      return false;
    std::vector<std::string> options;
    for (const auto& [option, description] : question["criteria"].items()) options.push_back(option);
    const auto& probabilities = answer["probabilities"];
    if (!check_answer_probabilities(probabilities, options)) return false;
    const auto& choice = answer["choice"];
    if (!choice.is_string()) return false;
    // The choice has to be one of the offered options, because the probabilities were just shown
    // to have exactly those keys.
    auto chosen = probabilities.find(choice.get<std::string>());
    if (chosen == probabilities.end() || !unit(*chosen)) return false;
    return !option_outranks_choice(probabilities, chosen->get<double>());
  }
  if (kind == "score") {
    if (!only_members(answer, {"type", "score", "legend", "probabilities", "confidence"}) || !confident(answer, floor))
      return false;
    const auto& labels = question["criteria"];
    const std::size_t n = labels.size();
    std::vector<std::string> indexes;
    for (std::size_t i = 0; i < n; ++i) indexes.push_back(std::to_string(i));
    const auto& probabilities = answer["probabilities"];
    if (!check_answer_probabilities(probabilities, indexes)) return false;
    const auto& score = answer["score"];
    if (!score.is_number()) return false;
    const double s = score.get<double>();
    if (!std::isfinite(s) || s < 0 || s > static_cast<double>(n - 1)) return false;
    // The stated score must agree with its own probabilities: for an expected 1.5, a score of
    // 1.505 passes and 1.52 is refused.
    if (std::fabs(expected_score(probabilities, n) - s) > kScoreSlack) return false;
    return !legend_mismatch(answer["legend"], labels);
  }
  return false;
}

}  // namespace

ReplyCheck check_decision_reply(const OrderedJson& reply, const OrderedJson& questions,
                                const std::function<std::string(std::string_view)>& purpose_of) {
  ReplyCheck out;
  if (!reply.is_object()) return out;
  // Providers may wrap the reply in `data`; both forms are read the same way from here on.
  const OrderedJson& body = reply.contains("data") ? reply["data"] : reply;
  if (!body.is_object()) return out;
  auto answers = body.find("answers");
  if (answers == body.end() || !answers->is_object()) return out;
  auto model = body.find("model");
  bool well_formed = model != body.end() && model->is_string() && valid_key(model->get_ref<const std::string&>());
  // A single key that was not asked casts doubt on the whole reply, so all answers are set aside.
  // This also guarantees that `questions[key]` exists in the loop below.
  for (const auto& [key, answer] : answers->items())
    if (!questions.contains(key)) well_formed = false;
  if (!well_formed) {
    out.set_aside = *answers;
    return out;
  }
  OrderedJson accepted = OrderedJson::object();
  for (const auto& [key, answer] : answers->items()) {
    // Past the shape check, answers stand or fall separately, so one weak answer does not cost the
    // others.
    if (answer_accepted(answer, questions[key], confidence_floor(purpose_of(key), key)))
      accepted[key] = answer;
    else
      out.set_aside[key] = answer;
  }
  // The reply is rebuilt with just the model and the accepted answers; other members the provider
  // sent are dropped. With nothing accepted there is no reply at all.
  if (!accepted.empty()) {
    OrderedJson r = OrderedJson::object();
    r["model"] = *model;
    r["answers"] = std::move(accepted);
    out.reply = std::move(r);
  }
  return out;
}

// ---- one route ----

namespace {

// One request to one model, merged from the batch items that share its route. `purpose_of` and
// `owner` use the same keys as `questions`, and all three are written together.
struct RouteRequest {
  settings::DecisionSelection route;
  std::vector<std::size_t> items;  // positions in the batch
  std::string label;
  OrderedJson questions = OrderedJson::object();
  std::map<std::string, std::string> purpose_of;
  std::map<std::string, std::size_t> owner;  // key -> the item that gave it last
  OrderedJson state;
};

struct RouteOutcome {
  std::optional<OrderedJson> reply;
  // Failed is the starting value, so a request that ends by an exception is counted as failed
  // without further handling.
  Outcome outcome = Outcome::failed;
  std::uint64_t wait_ms = 0;
};

// Steady time does not jump when the wall clock is set, so it fits measuring a wait but not naming
// a day.
std::uint64_t steady_now(const DecisionEngine& engine) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(engine.time->steady().time_since_epoch()).count());
}

void log(const DecisionEngine& engine, std::string_view line) { engine.log->line(line); }

std::string status_text(int status) {
  std::string text = std::to_string(status);
  if (const std::string_view phrase = http::reason_phrase(status); !phrase.empty()) text += fmt::format(" {}", phrase);
  return text;
}

std::string first_chars(std::string_view text, std::size_t n) { return cut_chars(text, n); }

struct Exchange {
  std::optional<OrderedJson> reply;
  Outcome outcome = Outcome::failed;
  bool timed_out = false;
};

// Performs the HTTP exchange and judges the reply. `r` is a reference held across suspension, so
// the caller must keep the request alive until this task ends.
Task<Exchange> post_decision_questions(const DecisionEngine& engine, const RouteRequest& r, std::string url,
                                       std::string key, std::string body) {
  Exchange out;
  if (!engine.client) co_return out;
  http::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.total_timeout = std::chrono::milliseconds(kDecisionDeadlineMs);
  req.connect_timeout = std::chrono::milliseconds(kDecisionDeadlineMs);
  req.idle_timeout = std::chrono::milliseconds(0);
  // The error text of a refusal is kept whole up to the limit; a success past it is refused.
  auto status = std::make_shared<int>(0);
  // Shared ownership, because the callbacks move away with the request while this coroutine still
  // reads the values after the send.
  auto oversized = std::make_shared<bool>(false);
  auto text = std::make_shared<std::string>();
  req.on_head = [status](const http::HttpResponseHead& head) {
    *status = head.status;
    return true;
  };
  req.on_body = [status, oversized, text](std::string_view piece) {
    // The stored text does not grow past the limit, so the subtraction below cannot wrap; once
    // full, further pieces of a refusal append nothing.
    if (text->size() + piece.size() > kDecisionBodyLimit) {
      if (*status >= 200 && *status <= 299) {
        *oversized = true;
        return false;
      }
      text->append(piece.substr(0, kDecisionBodyLimit - text->size()));
      return true;
    }
    text->append(piece);
    return true;
  };
  http::HttpResult result = co_await engine.client->send(std::move(req));
  if (!result) {
    // Returning false from on_body also surfaces as a failed send, so this flag is tested before
    // the other causes.
    if (*oversized) {
      log(engine, fmt::format("decision: {} provider answered {}", r.label, status_text(*status)));
    } else if (result.failure() == http::HttpFailure::timeout) {
      // Not logged here: the caller knows the measured wait and writes the line.
      out.timed_out = true;
    } else {
      log(engine, fmt::format("decision: {} request failed: {}", r.label, result.error().message));
    }
    co_return out;
  }
  if (*status < 200 || *status > 299) {
    log(engine,
        fmt::format("decision: {} provider answered {}: {}", r.label, status_text(*status), first_chars(*text, 500)));
    co_return out;
  }
  OrderedJson parsed = parse_ordered_json_or_discarded(*text);
  if (parsed.is_discarded()) co_return out;
  // From here the provider has answered with JSON, so anything unusable counts as set aside, not
  // failed, until an answer is accepted.
  out.outcome = Outcome::set_aside;
  // These models were asked in a converted form, so their reply is turned back into the common
  // shape before the one shared check.
  if (r.route.model.starts_with("respan/")) {
    auto rebuilt = respan_rebuild_reply(parsed, r.questions);
    if (!rebuilt) co_return out;
    parsed = std::move(*rebuilt);
  }
  auto purpose_of = [&r](std::string_view k) {
    auto it = r.purpose_of.find(std::string(k));
    return it == r.purpose_of.end() ? std::string() : it->second;
  };
  ReplyCheck checked = check_decision_reply(parsed, r.questions, purpose_of);
  if (!checked.set_aside.empty())
    log(engine, fmt::format("decision: {} answer set aside (low confidence or malformed): {}", r.label,
                            first_chars(checked.set_aside.dump(), 400)));
  if (checked.reply) {
    out.reply = std::move(checked.reply);
    out.outcome = Outcome::answered;
  }
  co_return out;
}

// Decides whether a request may go out, sends it and classifies the end. It takes pointers because
// it is spawned on its own: both the engine and the request must live until it finishes.
Task<RouteOutcome> send_decision_request(const DecisionEngine* engine, const RouteRequest* r) {
  RouteOutcome out;
  std::optional<std::string> body;
  bool respan_failed = false;
  if (engine->catalog != nullptr && decision_model_listed(r->route, *engine->catalog) &&
      questions_within_bounds(r->questions, r->state)) {
    OrderedJson request = OrderedJson::object();
    request["model"] = r->route.model;
    if (r->route.model.starts_with("respan/")) {
      auto converted = respan_yes_no_questions(r->questions);
      if (converted) {
        request["state"] = respan_state(r->state);
        request["questions"] = std::move(*converted);
      } else {
        respan_failed = true;
      }
    } else {
      request["state"] = r->state;
      request["questions"] = r->questions;
    }
    if (!respan_failed) {
      std::string text = request.dump();
      // An oversized body leaves `body` empty, which the test below treats like any other request
      // out of bounds.
      if (text.size() <= kDecisionBodyLimit) body = std::move(text);
    }
  }
  if (!body) {
    log(*engine, fmt::format("decision: {} not sent: {}", r->label,
                             respan_failed ? "Respan models answer at most 32 yes/no questions"
                                           : "the question or state is outside the request bounds"));
    out.outcome = Outcome::not_sent;
    co_return out;
  }
  auto url = decision_endpoint(r->route.provider, engine->hosts);
  const std::string key_name = "provider-" + r->route.provider;
  std::optional<std::string> key = engine->keys != nullptr ? engine->keys->key(key_name) : std::nullopt;
  // Without an endpoint or a key nothing is sent; the outcome stays failed with a wait of 0.
  if (!url || !key || key->empty()) co_return out;
  const std::uint64_t start = steady_now(*engine);
  Exchange exchange = co_await post_decision_questions(*engine, *r, std::move(*url), *key, std::move(*body));
  const std::uint64_t end = steady_now(*engine);
  // The comparison keeps the unsigned subtraction from wrapping.
  out.wait_ms = end > start ? end - start : 0;
  if (exchange.timed_out) {
    log(*engine, fmt::format("decision: {} no answer within {} ms", r->label, out.wait_ms));
    out.outcome = Outcome::timeout;
    co_return out;
  }
  if (!exchange.reply) {
    out.outcome = exchange.outcome;
    co_return out;
  }
  // The key is read again after the wait: if it was removed or replaced meanwhile, the answer
  // obtained with the old one is discarded. `keys` cannot be null here, since it supplied the
  // first key.
  auto again = engine->keys->key(key_name);
  if (!again || *again != *key) {
    out.outcome = Outcome::failed;
    co_return out;
  }
  out.reply = std::move(exchange.reply);
  out.outcome = Outcome::answered;
  co_return out;
}

// No route matches nothing, so a purpose that lost its route does not pass.
bool same_route(const std::optional<settings::DecisionSelection>& a, const settings::DecisionSelection& b) {
  return a && a->provider == b.provider && a->model == b.model;
}

}  // namespace

// ---- the batch ----

settings::DecisionSettings decision_settings_of(const DecisionEngine& engine) {
  return engine.routes != nullptr ? engine.routes->routes() : settings::DecisionSettings{};
}

std::optional<settings::DecisionSelection> engine_route_for(const DecisionEngine& engine,
                                                            const settings::DecisionSettings& decisions,
                                                            std::string_view purpose) {
  if (engine.catalog == nullptr) return std::nullopt;
  return decision_route_for(decisions, *engine.catalog, purpose);
}

Task<std::vector<ItemResult>> ask_decision_batch(const DecisionEngine& engine, std::vector<DecisionItem> items,
                                                 OrderedJson state, TurnDecisions* turn) {
  // Results line up with items by position. An item without a route keeps an empty result and is
  // neither counted nor noted.
  std::vector<ItemResult> results(items.size());
  // A copy taken before sending, compared with a second one after the join.
  const settings::DecisionSettings before = decision_settings_of(engine);
  std::vector<RouteRequest> groups;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto route = engine_route_for(engine, before, items[i].purpose);
    if (!route) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const RouteRequest& g) {
      return g.route.provider == route->provider && g.route.model == route->model;
    });
    if (group == groups.end()) {
      groups.emplace_back();
      // Taken afresh because emplace_back may reallocate and invalidate the iterator from the
      // search.
      group = std::prev(groups.end());
      group->route = *route;
      group->state = state;
    }
    group->items.push_back(i);
    // The label appears in log lines: items for `tools` and `reply` on one model give
    // "tools+reply".
    if (!group->label.empty()) group->label += "+";
    group->label += items[i].purpose;
    if (items[i].questions.is_object())
      for (const auto& [key, q] : items[i].questions.items()) {
        // When two items use the same key, the later one replaces question, purpose and owner
        // together, so the answer goes to it and the earlier item gets none for that key.
        group->questions[key] = q;
        group->purpose_of[key] = items[i].purpose;
        group->owner[key] = i;
      }
  }
  if (groups.empty()) co_return results;

  // All routes are asked at once and joined here. Boost 1.81's ranged parallel group reads its
  // range after the last operation may have completed and freed it, so the join is our own:
  // the requests and their outcomes live in state each request holds until it ends.
  struct Join {
    std::vector<RouteRequest> groups;
    std::vector<RouteOutcome> outcomes;
    qv::Mutex mu;
    std::size_t left GUARDED_BY(mu) = 0;
    StopSignal done;
  };
  auto join = std::make_shared<Join>();
  // The vector is complete before the spawns and is not resized while they run; each request holds
  // a pointer to its element.
  join->groups = std::move(groups);
  join->outcomes.resize(join->groups.size());
  {
    qv::MutexLock lock(join->mu);  // before any request can answer
    join->left = join->groups.size();
  }
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t g = 0; g < join->groups.size(); ++g)
    asio::co_spawn(executor, send_decision_request(&engine, &join->groups[g]),
                   [join, g](std::exception_ptr failed, RouteOutcome sent) {
                     bool last = false;
                     {
                       qv::MutexLock lock(join->mu);
                       // On an exception the preset failed outcome stays, and the count below
                       // still drops, so the join cannot hang on a request that threw.
                       if (!failed) join->outcomes[g] = std::move(sent);
                       last = --join->left == 0;
                     }
                     // Only the request that brings the count to zero signals, and it does so
                     // after releasing the lock.
                     if (last) join->done.request();
                   });
  co_await join->done.wait();
  // Taking the state without the lock is fine here: the signal came after the last outcome was
  // stored.
  groups = std::move(join->groups);
  std::vector<RouteOutcome> outcomes = std::move(join->outcomes);

  const settings::DecisionSettings after = decision_settings_of(engine);
  const bool unchanged = after == before;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const RouteRequest& group = groups[g];
    const RouteOutcome& sent_outcome = outcomes[g];
    for (std::size_t i : group.items) {
      const DecisionItem& item = items[i];
      // Equal settings alone are not enough, since the catalogue can change by itself; the route
      // is therefore worked out again and must be the one that was asked.
      if (sent_outcome.reply && unchanged && same_route(engine_route_for(engine, after, item.purpose), group.route)) {
        OrderedJson mine = OrderedJson::object();
        // Picks this item's answers out of the shared reply. `at` finds an owner for each key,
        // because a reply with a key that was not asked was set aside earlier.
        for (const auto& [key, answer] : (*sent_outcome.reply)["answers"].items())
          if (group.owner.at(key) == i) mine[key] = answer;
        if (!mine.empty()) {
          OrderedJson r = OrderedJson::object();
          r["model"] = (*sent_outcome.reply)["model"];
          r["answers"] = std::move(mine);
          results[i] = std::move(r);
        }
      }
      // The route's outcome is refined for each item: if two items share a reply and only the
      // first has an accepted answer, the first counts as answered and the second as set aside.
      // Both carry the full shared wait.
      Outcome outcome = sent_outcome.outcome;
      if (results[i]) outcome = Outcome::answered;
      else if (sent_outcome.reply) outcome = Outcome::set_aside;
      count_decision_outcome(engine, item.purpose, outcome, sent_outcome.wait_ms);
      if (turn) turn->note(item.purpose, group.route.model, outcome == Outcome::answered);
    }
  }
  co_return results;
}

namespace {

// Clock and purpose are taken by value because this task outlives the call that spawned it. The
// lambda may refer to them, as they stay in the coroutine's frame until the blocking work returns.
Task<void> record_on_pool(AsyncRuntime& runtime, DecisionStats& stats, Clock clock, std::string purpose,
                          Outcome outcome, std::uint64_t wait_ms) {
  auto count = [&stats, &clock, &purpose, outcome, wait_ms] {
    record_decision_outcome(stats, purpose, outcome, wait_ms, clock);
  };
  co_await runtime.run_blocking(std::move(count));
}

}  // namespace

void count_decision_outcome(const DecisionEngine& engine, std::string purpose, Outcome outcome,
                            std::uint64_t wait_ms) {
  if (engine.stats == nullptr) return;
  // With no runtime to hand the work to, the record is written on the calling thread, which waits
  // for the file.
  if (engine.runtime == nullptr) {
    record_decision_outcome(*engine.stats, purpose, outcome, wait_ms, engine.clock);
    return;
  }
  // The file is synced on every record: the caller's answer does not wait for the disk. The
  // record is a task of the runtime's group, which the program's end waits for.
  engine.runtime->spawn(record_on_pool(*engine.runtime, *engine.stats, engine.clock, std::move(purpose), outcome, wait_ms),
                        "decision statistics");
}

// A batch of one, so a single question set follows the same route, recheck and counting rules.
// `results[0]` exists even when nothing was asked, because results are sized by the items.
Task<ItemResult> ask_decision_model(const DecisionEngine& engine, std::string purpose, OrderedJson questions,
                                    OrderedJson state, TurnDecisions* turn) {
  std::vector<DecisionItem> items(1);
  items[0].purpose = std::move(purpose);
  items[0].questions = std::move(questions);
  auto results = co_await ask_decision_batch(engine, std::move(items), std::move(state), turn);
  co_return std::move(results[0]);
}

}  // namespace qv::decision
