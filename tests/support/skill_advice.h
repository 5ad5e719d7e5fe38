#pragma once
// What the end-to-end tests of a turn's decision advice share: two planning skills of Quon's,
// the decision model routed for skills and companions, and its answer choosing a skill.
// Call inside the program home's APPDATA and LOCALAPPDATA.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "app/core/json.h"
#include "app/settings/settings.h"
#include "app/skills/store.h"

namespace qv::test {

// Saves "trip-plans" and "garden-care" for Quon and gives their ids in that order (empty,
// with the test failed, when the store refuses them).
inline std::pair<std::string, std::string> seed_planning_skills() {
  std::pair<std::string, std::string> ids;
  auto skills = skills::skills_schema();
  EXPECT_TRUE(skills.ok()) << skills.error().message;
  if (!skills) return ids;
  for (const std::string name : {"trip-plans", "garden-care"}) {
    skills::Skill s;
    s.content = "---\nname: " + name + "\ndescription: Use when planning " + name + ".\n---\nList the steps.\n";
    s.companion_ids = {"quon"};
    auto saved = skills::validate_and_save_skill(*skills, s);
    EXPECT_TRUE(saved.ok()) << saved.error().message;
    if (saved) (ids.first.empty() ? ids.first : ids.second) = saved->id;
  }
  return ids;
}

// The decision model answers the skills and companions questions of a turn.
inline void route_advice_to_decision_model() {
  settings::Settings s = settings::load_settings();
  s.decision_models.enabled = true;
  s.decision_models.active = {{"openrouter", "morph/reflex"}};
  s.decision_models.routes = {{"skills", "openrouter::morph/reflex"}, {"companions", "openrouter::morph/reflex"}};
  EXPECT_TRUE(settings::write_settings(s).ok());
}

// The decision model's answer: `chosen` fits, the other skill hardly.
inline std::string skill_advice_reply(const std::string& chosen, const std::string& other) {
  OrderedJson probabilities = OrderedJson::object();
  probabilities[chosen] = 0.9;
  probabilities[other] = 0.1;
  OrderedJson answers = OrderedJson::object();
  answers["skills_fits"] = {{"type", "noul"}, {"noul", 0.9}};
  answers["skills"] = {{"type", "choice"}, {"choice", chosen}, {"probabilities", probabilities}, {"confidence", 0.9}};
  answers["companions_fits"] = {{"type", "noul"}, {"noul", 0.9}};
  OrderedJson reply = OrderedJson::object();
  reply["model"] = "morph/reflex";
  reply["answers"] = std::move(answers);
  return reply.dump();
}

}  // namespace qv::test
