#include "app/computer_use/element_actions.h"

#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/computer_use/element_tree_context.h"
#include "app/core/utf8.h"

namespace qv::computer_use {

namespace {

using platform::ControlType;
using platform::ElementCall;

inline constexpr std::chrono::milliseconds kAfterSetValue{60};
inline constexpr std::chrono::milliseconds kAfterExpand{300};
// The element at a point and its ancestors compared with the target.
inline constexpr int kPointClimb = 12;

template <class T>
using Job = std::function<Result<T>(ElementContext&, ElementTarget&)>;

// Runs `job` on the worker with the ref's target of the latest snapshot.
template <class T>
Result<T> on_target(ElementTree& tree, std::uint32_t ref, Job<T> job) {
  auto run = [ref, job = std::move(job)](WorkerContext& context) -> Result<T> {
    auto& elements = static_cast<ElementContext&>(context);
    auto found = elements.targets.find(ref);
    if (found == elements.targets.end()) return Error(ref_not_on_capture(ref));
    return job(elements, found->second);
  };
  return tree.worker().request<T>(std::move(run));
}

std::string_view verb_of(ElementAction action) {
  switch (action) {
    case ElementAction::invoke:
      return "invoke";
    case ElementAction::toggle:
      return "toggle";
    case ElementAction::select:
      return "select";
    case ElementAction::focus:
      return "focus";
    case ElementAction::scroll_into_view:
      return "scrolling into view";
  }
  return "this action";
}

ElementCall call_of(ElementAction action) {
  switch (action) {
    case ElementAction::invoke:
      return ElementCall::invoke;
    case ElementAction::toggle:
      return ElementCall::toggle;
    case ElementAction::select:
      return ElementCall::select;
    case ElementAction::focus:
      return ElementCall::focus;
    case ElementAction::scroll_into_view:
      return ElementCall::scroll_into_view;
  }
  return ElementCall::invoke;
}

// Whether the element offers the action at all, as its properties say.
bool offers(const platform::ElementProperties& p, ElementAction action) {
  switch (action) {
    case ElementAction::invoke:
      return p.invoke_available;
    case ElementAction::toggle:
      return p.toggle_available;
    case ElementAction::select:
      return p.selection_item_available;
    case ElementAction::focus:
      return true;
    case ElementAction::scroll_into_view:
      return p.scroll_item_available;
  }
  return false;
}

std::optional<double> decimal_of(const std::string& text) {
  std::string trimmed = trim(text);
  if (trimmed.size() > 1 && trimmed.front() == '+' && trimmed[1] != '-') trimmed.erase(0, 1);
  double value = 0;
  auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  return value;
}

bool is_option_type(ControlType t) {
  return t == ControlType::list_item || t == ControlType::menu_item || t == ControlType::radio_button ||
         t == ControlType::tree_item || t == ControlType::data_item;
}

// The first found element that is an option, else the first found; none when nothing is.
platform::Accessible find_named_option(platform::AccessibleElement& root, const std::string& name) {
  auto found = root.find_named(name);
  if (!found || found->empty()) return nullptr;
  for (auto& element : *found) {
    if (is_option_type(element->properties().control_type)) return std::move(element);
  }
  return std::move(found->front());
}

}  // namespace

Result<ElementInfo> uia_resolve_ref(ElementTree& tree, std::uint32_t ref) {
  return on_target<ElementInfo>(tree, ref, [ref](ElementContext&, ElementTarget& target) -> Result<ElementInfo> {
    auto fresh = target.element->refreshed();
    if (!fresh) return Error(fmt::format("e{} ({}) is gone from the screen: capture again.", ref, target.label));
    const auto& p = (*fresh)->properties();
    ElementInfo info;
    info.label = target.label;
    info.window = target.window;
    info.rect = p.rect;
    info.is_window = target.is_window;
    info.enabled = p.enabled;
    info.offscreen = p.offscreen;
    info.focused = p.focused;
    info.password = p.password;
    info.terminal = p.terminal;
    info.invokable = p.invoke_available;
    info.toggleable = p.toggle_available;
    info.selectable = p.selection_item_available;
    info.scrollable = p.scroll_item_available;
    return info;
  });
}

Result<void> uia_element_action(ElementTree& tree, std::uint32_t ref, ElementAction action) {
  return on_target<void>(tree, ref, [action](ElementContext&, ElementTarget& target) -> Result<void> {
    auto& element = *target.element;
    if (!offers(element.properties(), action) || !element.perform(call_of(action)))
      return Error(fmt::format("{} does not support {}", target.label, verb_of(action)));
    return ok();
  });
}

Result<std::optional<std::string>> uia_check_point(ElementTree& tree, std::uint32_t ref, std::int32_t x,
                                                   std::int32_t y) {
  using Answer = std::optional<std::string>;
  return on_target<Answer>(tree, ref, [x, y](ElementContext& context, ElementTarget& target) -> Result<Answer> {
    auto at = context.accessibility->element_at(x, y);
    if (!at) return at.error();
    std::shared_ptr<platform::AccessibleElement> here = std::move(*at);
    const auto hit = here;
    for (int i = 0; i < kPointClimb && here; ++i) {
      if (here->same_element(*target.element)) return Answer();
      auto up = here->parent();
      if (!up) break;
      here = std::move(*up);
    }
    // A container of the target: a toolkit whose container hands out no child at a point
    // (GTK's notebook, three levels above the page's widget) answers with the container, which
    // holds the target and lies under it.
    std::shared_ptr<platform::AccessibleElement> container = target.element;
    for (int i = 1; i < kPointClimb; ++i) {
      auto up = container->parent();
      if (!up) break;
      container = std::move(*up);
      if (container->same_element(*hit)) return Answer();
    }
    const auto& p = hit->properties();
    std::string name = clean_label(p.name, 60);
    std::string_view role = role_name(p.control_type);
    if (name.empty()) return Answer(std::string(role));
    return Answer(fmt::format("{} \"{}\"", role, name));
  });
}

Result<std::optional<std::string>> uia_set_value(ElementTree& tree, std::uint32_t ref, const std::string& text) {
  using Answer = std::optional<std::string>;
  return on_target<Answer>(tree, ref, [text](ElementContext&, ElementTarget& target) -> Result<Answer> {
    auto& element = *target.element;
    auto fresh = element.refreshed();
    bool password = fresh ? (*fresh)->properties().password : false;
    if (password)
      return Error(fmt::format(
          "{} is a password field: the person types passwords themselves. Ask them, or use sign-in.", target.label));
    const auto& p = fresh ? (*fresh)->properties() : element.properties();
    if (p.value_available) {
      if (element.read_only()) return Error(fmt::format("{} is read-only", target.label));
      if (element.set_text(text)) {
        std::this_thread::sleep_for(kAfterSetValue);
        auto now = element.text_now();
        return Answer(now ? *now : std::string());
      }
    }
    if (auto number = decimal_of(text); number && p.range_value_available) {
      if (element.set_number(*number)) {
        auto now = element.number_now();
        return Answer(now ? fmt::format("{}", *now) : std::string());
      }
    }
    return Answer();
  });
}

Result<std::string> uia_select_option(ElementTree& tree, std::uint32_t ref, const std::string& option) {
  return on_target<std::string>(tree, ref,
                                [option](ElementContext& context, ElementTarget& target) -> Result<std::string> {
    auto& list = *target.element;
    auto fresh = list.refreshed();
    bool expands = (fresh ? (*fresh)->properties() : list.properties()).expand_state.has_value();
    if (expands) {
      (void)list.perform(ElementCall::expand);
      std::this_thread::sleep_for(kAfterExpand);
    }
    platform::Accessible found = find_named_option(list, option);
    if (!found) {
      if (auto window = context.accessibility->window_element(target.window)) found = find_named_option(**window, option);
    }
    if (!found) {
      if (expands) (void)list.perform(ElementCall::collapse);
      return Error(fmt::format("{} has no option named \"{}\": capture with the list open to see its options.",
                               target.label, option));
    }
    const auto& p = found->properties();
    bool selected = p.selection_item_available && found->perform(ElementCall::select);
    if (!selected) selected = p.invoke_available && found->perform(ElementCall::invoke);
    if (!selected)
      return Error(fmt::format("\"{}\" in {} cannot be selected through accessibility: click it instead.", option,
                               target.label));
    if (expands) {
      auto after = list.refreshed();
      if (after && (*after)->properties().expand_state == 1) (void)list.perform(ElementCall::collapse);
    }
    return fmt::format("selected \"{}\" in {}", option, target.label);
  });
}

std::optional<std::string> try_accessibility_actions(ElementTree& tree, std::uint32_t ref, const ElementInfo& info) {
  struct Attempt {
    bool offered;
    ElementAction action;
    std::string_view done;
  };
  const Attempt attempts[] = {{info.invokable, ElementAction::invoke, "pressed"},
                              {info.toggleable, ElementAction::toggle, "toggled"},
                              {info.selectable, ElementAction::select, "selected"}};
  for (const auto& attempt : attempts) {
    if (!attempt.offered) continue;
    if (uia_element_action(tree, ref, attempt.action))
      return fmt::format("{} {} [e{}] through accessibility", attempt.done, info.label, ref);
  }
  return std::nullopt;
}

}  // namespace qv::computer_use
