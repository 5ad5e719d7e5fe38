#pragma once
// The tool catalogue of a turn's system text: the offered names, the fixed usage rules, one
// guidance section per tool family present, and the index of the selected skills.
//
// A plain function of the list and the few facts of the turn it is given.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/core/log.h"
#include "app/tools/tool_list.h"

namespace qv::tools {

inline constexpr std::size_t kSkillIndexBytes = 8'000;
inline constexpr std::size_t kPersonaRulesCapBytes = 24'000;
inline constexpr std::size_t kAlwaysOnCapBytes = 50'000;

struct CatalogContext {
  // A decision-model route for "browser" exists, and whether its model id begins "respan/".
  bool browser_route = false;
  bool browser_route_respan = false;
  std::string scratch_folder;  // named by the terminal rule of coding turns
  // Sizes of the always-on prompt, measured with `text_len_without_cr`: the persona text with
  // the shared talk rules, and the short forms with the interface contract.
  std::size_t persona_and_rules_bytes = 0;
  std::size_t short_forms_bytes = 0;
  // Where a failed prompt-budget check is written ("prompt budget: {}").
  const LogSink* log = &app_log();
};

std::string tool_catalog_prompt(const ToolList& list, const CatalogContext& context = {});

// True when `routes` (purpose -> "provider::model") sends "browser" to a model whose id
// begins with "respan/".
bool browser_route_is_respan(const std::map<std::string, std::string>& routes);

// The byte length without carriage returns.
std::size_t text_len_without_cr(std::string_view text);

}  // namespace qv::tools
