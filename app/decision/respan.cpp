// "respan/" models take the state as text and answer yes/no questions only: choices are
// asked one option at a time, and the answers are rebuilt into the standard shapes.
#include <string>

#include "app/decision/engine.h"

namespace qv::decision {

namespace {

// Counted after choices are split up: one choice with 33 askable options is already over the
// limit.
constexpr std::size_t kRespanQuestionLimit = 32;

// These options mean that nothing fits, so they can't be put as a yes/no question. They are left
// out of the request and get a score of 0 when the reply is rebuilt.
bool skipped_option(std::string_view option) { return option == "none" || option == "needs_context"; }

std::string criteria_text(const OrderedJson& question, const char* member, const char* fallback) {
  auto criteria = question.find("criteria");
  if (criteria == question.end() || !criteria->is_object()) return fallback;
  auto it = criteria->find(member);
  if (it == criteria->end()) return fallback;
  std::string text = decision_value_text(*it);
  return text.empty() ? std::string(fallback) : text;
}

// Gives nothing for a missing, non-numeric or out-of-range value. The negated comparison also
// turns away NaN, which `v < 0 || v > 1` would let through.
std::optional<double> unit_number(const OrderedJson& answers, const std::string& key) {
  auto answer = answers.find(key);
  if (answer == answers.end() || !answer->is_object()) return std::nullopt;
  auto p = answer->find("noul");
  if (p == answer->end() || !p->is_number()) return std::nullopt;
  const double v = p->get<double>();
  if (!(v >= 0.0 && v <= 1.0)) return std::nullopt;
  return v;
}

}  // namespace

// Text passes unchanged; other JSON is written out with an indent of two.
OrderedJson respan_state(const OrderedJson& state) {
  if (state.is_string()) return state;
  return OrderedJson(state.dump(2));
}

// A choice under the key "mode" with the options "direct", "long" and "none" becomes the questions
// "mode__direct" and "mode__long". `respan_rebuild_reply` looks the answers up under the same
// names, so the "__" form has to stay equal in both.
std::optional<OrderedJson> respan_yes_no_questions(const OrderedJson& questions) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, question] : questions.items()) {
    const std::string instructions = decision_value_text(question.value("instructions", OrderedJson()));
    auto type = question.find("type");
    if (type == question.end() || !type->is_string()) return std::nullopt;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "choice") {
      auto criteria = question.find("criteria");
      if (criteria == question.end() || !criteria->is_object()) return std::nullopt;
      for (const auto& [option, description] : criteria->items()) {
        if (skipped_option(option)) continue;
        const std::string text = decision_value_text(description);
        OrderedJson q = OrderedJson::object();
        q["type"] = "noul";
        q["instructions"] = instructions + "\n\nDoes this option describe it: " + text;
        OrderedJson c = OrderedJson::object();
        c["true"] = "Yes: " + text;
        c["false"] = "No: another option fits better, or this one does not apply";
        q["criteria"] = std::move(c);
        out[key + "__" + option] = std::move(q);
      }
    } else if (kind == "noul") {
      OrderedJson q = OrderedJson::object();
      q["type"] = "noul";
      q["instructions"] = instructions;
      OrderedJson c = OrderedJson::object();
      c["true"] = criteria_text(question, "true", "Yes");
      c["false"] = criteria_text(question, "false", "No");
      q["criteria"] = std::move(c);
      out[key] = std::move(q);
    } else {
      return std::nullopt;
    }
  }
  // Too many questions refuse the whole set; none are cut off, since a rebuild needs an answer for
  // each one.
  if (out.size() > kRespanQuestionLimit) return std::nullopt;
  return out;
}

// Takes the questions in their standard form, not the split ones, because it walks them to find
// the expected keys. One missing or invalid answer gives up the whole reply, so a caller never
// sees part of it.
std::optional<OrderedJson> respan_rebuild_reply(const OrderedJson& reply, const OrderedJson& questions) {
  if (!reply.is_object()) return std::nullopt;
  // The answers may sit at the top level or inside a "data" member.
  const OrderedJson& body = reply.contains("data") ? reply["data"] : reply;
  if (!body.is_object()) return std::nullopt;
  auto answers = body.find("answers");
  if (answers == body.end() || !answers->is_object()) return std::nullopt;
  OrderedJson rebuilt = OrderedJson::object();
  for (const auto& [key, question] : questions.items()) {
    const std::string kind = question.value("type", std::string());
    if (kind == "noul") {
      auto p = unit_number(*answers, key);
      if (!p) return std::nullopt;
      OrderedJson a = OrderedJson::object();
      a["type"] = "noul";
      a["noul"] = *p;
      rebuilt[key] = std::move(a);
    } else if (kind == "choice") {
      std::vector<std::pair<std::string, double>> yes;
      // Relies on `criteria` being an object, which `respan_yes_no_questions` has checked if it
      // accepted the same questions.
      for (const auto& [option, description] : question["criteria"].items()) {
        if (skipped_option(option)) {
          yes.emplace_back(option, 0.0);
          continue;
        }
        auto p = unit_number(*answers, key + "__" + option);
        if (!p) return std::nullopt;
        yes.emplace_back(option, *p);
      }
      if (yes.empty()) return std::nullopt;
      std::size_t best = 0;
      double sum = 0;
      for (std::size_t i = 0; i < yes.size(); ++i) {
        sum += yes[i].second;
        // The strict comparison keeps the earlier option on a tie, and the first one listed when
        // all scores are 0.
        if (yes[i].second > yes[best].second) best = i;
      }
      OrderedJson probabilities = OrderedJson::object();
      // The separate yes scores needn't add up to 1, so they are scaled: 0.6, 0.2 and a skipped 0
      // become 0.75, 0.25 and 0. If all are 0, each option gets an equal share.
      for (const auto& [option, p] : yes)
        probabilities[option] = sum > 0 ? p / sum : 1.0 / static_cast<double>(yes.size());
      OrderedJson a = OrderedJson::object();
      a["type"] = "choice";
      a["choice"] = yes[best].first;
      a["probabilities"] = std::move(probabilities);
      // The confidence is the winner's unscaled score, 0.6 in that example, not its 0.75 share.
      a["confidence"] = yes[best].second < 0 ? 0.0 : yes[best].second;
      rebuilt[key] = std::move(a);
    } else {
      return std::nullopt;
    }
  }
  OrderedJson out = OrderedJson::object();
  out["model"] = body.contains("model") ? body["model"] : OrderedJson();
  out["answers"] = std::move(rebuilt);
  return out;
}

}  // namespace qv::decision
