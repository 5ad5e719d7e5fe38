#pragma once
// The button face of /model: menus of buttons whose callback data an adapter that shows
// buttons sends back when one is pressed, and what each press answers. Pure, like the
// text face: the caller loads the choices, shows the menus and saves a switch; only
// `press_model_button` reads the store, for the presser's role.
//
// Callback data: "mb" (the provider menu), "mp:{provider}" (one provider's menu),
// "mf:{provider}:{page}:{family}" (a page of models, the family empty for all) and
// "mm:{provider}:{position}:{model id}" (a switch). Data never exceeds 64 bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/connections.h"
#include "app/channels/model_command.h"
#include "app/channels/registries.h"
#include "app/companions/companions.h"

namespace qv::channels {

inline constexpr std::size_t kMenuDataBytes = 64;
inline constexpr std::size_t kModelsPerPage = 8;
inline constexpr std::size_t kFamilyButtonsShown = 30;

using MenuButton = companions::MenuButton;

// A text with rows of buttons.
struct ButtonMenu {
  std::string text;
  std::vector<std::vector<MenuButton>> rows;
  bool operator==(const ButtonMenu&) const = default;
};

// What the menus need besides the choices: the companion and the heading line
// (`describe_companion_model`).
struct MenuContext {
  const companions::Companion* companion = nullptr;
  std::string description;
};

// The part of a model id before its first "/", when 1 to 40 bytes long; none otherwise.
std::optional<std::string> model_family(std::string_view model_id);

const ProviderModelList* find_provider_choice(const std::vector<ProviderModelList>& choices,
                                              std::string_view provider_id);

// The provider menu; with one provider, that provider's menu.
ButtonMenu model_menu_text(const MenuContext& context, const std::vector<ProviderModelList>& choices);
// One provider's menu: its families when it has 25 models or more in two families or more,
// else the first page of its models.
ButtonMenu model_menu_buttons(const MenuContext& context, const std::vector<ProviderModelList>& choices,
                              const ProviderModelList& provider);
// Page `page` (from 0; past the end: the last) of the provider's models of `family`, or of
// all its models when the family is empty.
ButtonMenu model_provider_page(const MenuContext& context, const std::vector<ProviderModelList>& choices,
                               const ProviderModelList& provider, std::size_t page, std::string_view family);
// The button of the model at `position` of the provider's list; `current` marks it.
MenuButton model_button_data(std::string_view provider_id, std::size_t position, const ModelChoice& model,
                             bool current);
// /model with an argument that several models match: a button for each of the first 16;
// none when the argument names one model or nothing (the text face answers those).
std::optional<ButtonMenu> model_matches_menu(const MenuContext& context, const std::vector<ProviderModelList>& choices,
                                             std::string_view argument);
// "This menu is out of date. Send /model again." without buttons.
ButtonMenu model_list_expired_text();

// What a press answers: a menu, or a switch for the caller to make and answer with
// `model_switch_reply` (the menu is then empty).
struct ModelMenuPress {
  ButtonMenu menu;
  std::optional<ModelSwitch> change;
};
ModelMenuPress model_menu_press(const MenuContext& context, const std::vector<ProviderModelList>& choices,
                                std::string_view data);

// A press of a menu button by `sender_id` of the connection in `chat_key`: the companion's
// answer (`ModelMenus::press`) when the sender is the connection's owner and the guard lets
// that chat use commands; none for a guest, an unknown sender, a chat without commands or
// roles that cannot be read, so only the owner switches the model, and only where /model runs.
Task<std::optional<ButtonMenu>> press_model_button(ChannelsState& state, ChannelConnection connection,
                                                   std::string sender_id, std::string chat_key, std::string data);

}  // namespace qv::channels
