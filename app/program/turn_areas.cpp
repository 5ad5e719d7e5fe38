/*
 * Adds the turn observers and turn engines to the chat commands' state, with each area's part
 * found through the state registry. Both functions look up ChatCommandsState first and succeed
 * without doing anything when it is absent. A state that is registered only after these calls is
 * missed without an error, so registration has to come first; a failing add ends the install and
 * is returned.
 */
#include "app/program/turn_areas.h"

#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/turn_engine.h"
#include "app/checkins/island.h"
#include "app/checkins/reply_ready.h"
#include "app/companions/store.h"
#include "app/decision/engine.h"
#include "app/decision/turn_advice.h"
#include "app/program/skills_wiring.h"
#include "app/settings/settings.h"
#include "app/skills/store.h"

namespace qv::program {

Result<void> install_turn_observers(ipc::StateRegistry& state) {
  auto* commands = state.find<chat::ChatCommandsState>();
  if (commands == nullptr) return ok();
  extension::TurnObservers& chain = commands->observers;
  auto* chat = state.find<chat::Chat>();
  auto* shared = state.find<settings::Shared>();

  // One line per observer; the order is the order of every hook.
  if (const auto* engine = state.find<decision::DecisionEngine>()) {
    auto* library = state.find<skills::SkillLibrary>();
    // The companions' store is looked up only beside a skill library; without the library the
    // observer gets a null store and an empty AdviceSkills.
    const auto* store = library != nullptr ? state.find<companions::CompanionsStore>() : nullptr;
    if (auto r = chain.add(decision::turn_advice_observer(*engine, store, library != nullptr ? advice_skills(*library)
                                                                                             : decision::AdviceSkills{}));
        !r)
      return r;
  }
  if (auto* checkins = state.find<checkins::CheckinServices>(); checkins != nullptr && chat != nullptr && shared)
    if (auto r = chain.add(checkins::reply_ready_observer(*checkins, *shared, *chat)); !r) return r;
  return ok();
}

Result<void> install_turn_engines(ipc::StateRegistry& state) {
  auto* commands = state.find<chat::ChatCommandsState>();
  if (commands == nullptr) return ok();
  chat::TurnEngines& engines = commands->engines;
  // One line per engine.
  if (auto r = engines.add(chat::provider_rounds_engine()); !r) return r;
  return ok();
}

}  // namespace qv::program
