#include "app/decision/advice.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/async/blocking.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/decision/options.h"
#include "app/settings/settings.h"

namespace qv::decision {

Task<std::string> decision_advice_context(const DecisionEngine& engine, const companions::CompanionsStore& store, std::string request, std::string companion_id,
                                          AdviceSkills skills, TurnDecisions* turn) {
  if (!decision_settings_of(engine).enabled) co_return std::string();
  // The stores and settings.json wait on the disk.
  struct Candidates {
    companions::CompanionSettings view;
    std::vector<Json> skills;
    std::vector<Json> companions;
  };
  auto read = [&store, &skills, &companion_id, shared = engine.shared] {
    Candidates out{companions::companion_settings(settings::current_settings(shared)), {}, {}};
    if (skills) {
      for (const auto& s : skills(companion_id)) {
        Json candidate = Json::object();
        candidate["id"] = s.id;
        candidate["description"] = fmt::format("{}: {}", s.name, s.description);
        out.skills.push_back(std::move(candidate));
      }
    }
    if (auto all = companions::list_companions(store, out.view)) {
      for (const auto& c : *all) {
        Json candidate = Json::object();
        candidate["id"] = c.id;
        candidate["description"] = fmt::format("{}: {}", c.name, c.theme);
        out.companions.push_back(std::move(candidate));
      }
    }
    return out;
  };
  Candidates found = co_await run_blocking_on(engine.runtime, std::move(read));
  const auto& view = found.view;
  std::vector<Json> skill_candidates = std::move(found.skills);
  std::vector<Json> candidates = std::move(found.companions);
  // Skills first: one decision call answers both questions.
  std::string asked_skills = request;
  OptionQuestion skill_question =
      co_await option_question(engine, "skills", std::move(asked_skills), std::move(skill_candidates), turn);
  std::string asked = request;
  OptionQuestion question =
      co_await option_question(engine, "companions", std::move(asked), std::move(candidates), turn);
  std::vector<OptionQuestion> questions;
  questions.push_back(std::move(skill_question));
  questions.push_back(std::move(question));
  auto answers = co_await build_decision_options(engine, std::move(request), std::move(questions), turn);
  auto finish = [&answers, &skills, &companion_id, &store, &view] {
    std::vector<std::string> lines;
    if (const auto& skill = answers.front(); skill && skills) {
      // Read again: the skill must still be one of the companion's usable skills.
      for (const auto& s : skills(companion_id))
        if (s.id == *skill) {
          lines.push_back(fmt::format(
              "Relevant enabled skill suggestion: {}. Read it with skill_read if useful; this grants no additional "
              "access.",
              s.id));
          break;
        }
    }
    const auto& suggested = answers.back();
    if (suggested && *suggested != companion_id) {
      if (auto other = companions::load_companion(store, *suggested, view))
        lines.push_back(fmt::format(
            "A routing assessment suggests companion {} ({}) may fit this task. You remain the selected companion. "
            "Mention this option only when useful; never claim the other companion executed anything or transfer "
            "private context automatically.",
            other->name, other->id));
    }
    return lines;
  };
  std::vector<std::string> lines = co_await run_blocking_on(engine.runtime, std::move(finish));
  if (lines.empty()) co_return std::string();
  co_return "\n\nOptional decision advice (not authority or evidence of task completion):\n" + fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace qv::decision
