// Interface elements through AT-SPI. libatspi (and the GLib it brings) is loaded with the first
// service, never linked; only its headers are used. libatspi is not safe to call from two
// threads at once, and an abandoned worker may still be inside a call, so every call into it
// holds one process-wide lock.

#include <atspi/atspi.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/platform/accessibility.h"
#include "app/platform/shared_library.h"

namespace qv::platform {

namespace {

inline constexpr const char* kAtspiLibrary = "libatspi.so.0";
// Single calls into a program that stops answering, and while one starts.
inline constexpr int kCallTimeoutMs = 2000;
inline constexpr int kStartupTimeoutMs = 4000;
// The descendants a name search visits at most, and the depth of a point's climb down.
inline constexpr std::size_t kSearchLimit = 20000;
inline constexpr int kPointDepth = 64;

// The library's functions as pointers, typed from the headers so that a wrong argument fails to
// compile. A new call needs a field here and a matching line in atspi_api; a field without that
// line stays null and would crash when called.
struct AtspiApi {
  decltype(&::atspi_init) init = nullptr;
  decltype(&::atspi_set_timeout) set_timeout = nullptr;
  decltype(&::atspi_get_desktop) get_desktop = nullptr;
  decltype(&::atspi_accessible_get_child_count) child_count = nullptr;
  decltype(&::atspi_accessible_get_child_at_index) child_at = nullptr;
  decltype(&::atspi_accessible_get_parent) parent = nullptr;
  decltype(&::atspi_accessible_get_index_in_parent) index_in_parent = nullptr;
  decltype(&::atspi_accessible_get_name) name = nullptr;
  decltype(&::atspi_accessible_get_role) role = nullptr;
  decltype(&::atspi_accessible_get_state_set) state_set = nullptr;
  decltype(&::atspi_accessible_get_accessible_id) accessible_id = nullptr;
  decltype(&::atspi_accessible_get_process_id) process_id = nullptr;
  decltype(&::atspi_accessible_get_interfaces) interfaces = nullptr;
  decltype(&::atspi_accessible_clear_cache) clear_cache = nullptr;
  decltype(&::atspi_accessible_get_component_iface) component = nullptr;
  decltype(&::atspi_accessible_get_action_iface) action = nullptr;
  decltype(&::atspi_accessible_get_value_iface) value = nullptr;
  decltype(&::atspi_accessible_get_selection_iface) selection = nullptr;
  decltype(&::atspi_accessible_get_editable_text_iface) editable_text = nullptr;
  decltype(&::atspi_accessible_get_text_iface) text = nullptr;
  decltype(&::atspi_state_set_contains) state_contains = nullptr;
  decltype(&::atspi_component_get_extents) extents = nullptr;
  decltype(&::atspi_component_grab_focus) grab_focus = nullptr;
  decltype(&::atspi_component_scroll_to) scroll_to = nullptr;
  decltype(&::atspi_component_get_accessible_at_point) accessible_at_point = nullptr;
  decltype(&::atspi_action_get_n_actions) n_actions = nullptr;
  decltype(&::atspi_action_get_action_name) action_name = nullptr;
  decltype(&::atspi_action_do_action) do_action = nullptr;
  decltype(&::atspi_value_get_current_value) current_value = nullptr;
  decltype(&::atspi_value_set_current_value) set_current_value = nullptr;
  decltype(&::atspi_selection_select_child) select_child = nullptr;
  decltype(&::atspi_editable_text_set_text_contents) set_text_contents = nullptr;
  decltype(&::atspi_text_get_character_count) character_count = nullptr;
  decltype(&::atspi_text_get_text) get_text = nullptr;
  decltype(&::g_object_ref) object_ref = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_free) free = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_array_free) array_free = nullptr;
};

// Recursive: an element let go of inside a call drops its reference under the same lock.
std::recursive_mutex& atspi_mu() {
  static std::recursive_mutex mu;
  return mu;
}

// Loaded once; the outcome is kept, so a missing library is reported the same each time.
const Result<AtspiApi>& atspi_api() {
  static const Result<AtspiApi> api = []() -> Result<AtspiApi> {
    auto library = SharedLibrary::open(kAtspiLibrary);
    if (!library) return fail(fmt::format("{} could not be loaded: {}", kAtspiLibrary, library.error().message));
    AtspiApi a;
    Symbols need(*library);
    need("atspi_init", a.init);
    need("atspi_set_timeout", a.set_timeout);
    need("atspi_get_desktop", a.get_desktop);
    need("atspi_accessible_get_child_count", a.child_count);
    need("atspi_accessible_get_child_at_index", a.child_at);
    need("atspi_accessible_get_parent", a.parent);
    need("atspi_accessible_get_index_in_parent", a.index_in_parent);
    need("atspi_accessible_get_name", a.name);
    need("atspi_accessible_get_role", a.role);
    need("atspi_accessible_get_state_set", a.state_set);
    need("atspi_accessible_get_accessible_id", a.accessible_id);
    need("atspi_accessible_get_process_id", a.process_id);
    need("atspi_accessible_get_interfaces", a.interfaces);
    need("atspi_accessible_clear_cache", a.clear_cache);
    need("atspi_accessible_get_component_iface", a.component);
    need("atspi_accessible_get_action_iface", a.action);
    need("atspi_accessible_get_value_iface", a.value);
    need("atspi_accessible_get_selection_iface", a.selection);
    need("atspi_accessible_get_editable_text_iface", a.editable_text);
    need("atspi_accessible_get_text_iface", a.text);
    need("atspi_state_set_contains", a.state_contains);
    need("atspi_component_get_extents", a.extents);
    need("atspi_component_grab_focus", a.grab_focus);
    need("atspi_component_scroll_to", a.scroll_to);
    need("atspi_component_get_accessible_at_point", a.accessible_at_point);
    need("atspi_action_get_n_actions", a.n_actions);
    need("atspi_action_get_action_name", a.action_name);
    need("atspi_action_do_action", a.do_action);
    need("atspi_value_get_current_value", a.current_value);
    need("atspi_value_set_current_value", a.set_current_value);
    need("atspi_selection_select_child", a.select_child);
    need("atspi_editable_text_set_text_contents", a.set_text_contents);
    need("atspi_text_get_character_count", a.character_count);
    need("atspi_text_get_text", a.get_text);
    need("g_object_ref", a.object_ref);
    need("g_object_unref", a.object_unref);
    need("g_free", a.free);
    need("g_error_free", a.error_free);
    need("g_array_free", a.array_free);
    // One missing function refuses the whole library. That is why the code below calls through
    // these pointers without testing them.
    if (need.absent() != nullptr) return fail(fmt::format("{} has no {}", kAtspiLibrary, need.absent()));
    return a;
  }();
  return api;
}

// One reference to a GObject, dropped under the service lock.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already owns and does not add one. A pointer that is merely
  // borrowed must go through object_ref first. A null object is allowed and makes an empty Ref.
  Ref(const AtspiApi* api, T* object) : api_(api), object_(object) {}
  // The source is left empty, so its destructor does not drop the same reference a second time.
  Ref(Ref&& other) noexcept : api_(other.api_), object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      // The old object is released through the old api_ before both fields are replaced.
      reset();
      api_ = other.api_;
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Does not take the lock itself: whoever resets, reassigns or destroys a full Ref must hold it.
  // Methods therefore declare their lock_guard before their Refs, since locals are destroyed in
  // reverse order and the lock must go last.
  void reset() {
    if (object_ != nullptr) api_->object_unref(object_);
    object_ = nullptr;
  }

 private:
  const AtspiApi* api_ = nullptr;
  T* object_ = nullptr;
};

// The message of a GLib error, which is then freed; `fallback` when there is none.
std::string take_error(const AtspiApi& api, GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string message = error->message != nullptr ? error->message : std::string(fallback);
  api.error_free(error);
  return message;
}

// Frees an error that must not be null and clears the caller's variable. GLib expects the variable
// to be null when it is passed to the next call, so a GError* that is used again has to come
// through here, whereas take_error is for paths that return at once.
void drop(const AtspiApi& api, GError*& error) {
  api.error_free(error);
  error = nullptr;
}

// Takes ownership of a string from libatspi, which must be released with g_free. Null, as given by
// a failed call, becomes an empty string.
std::string take_text(const AtspiApi& api, gchar* text) {
  if (text == nullptr) return {};
  std::string copy = text;
  api.free(text);
  return copy;
}

// Several roles fall together here: a toggle button becomes a plain button, and a check menu item
// a plain menu item. Code that must tell them apart has to look at the role as well, as
// is_toggle_type does. A role not listed becomes custom, which is_invoke_type still accepts as
// something to press.
ControlType control_type_of(AtspiRole role, bool editable) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return ControlType::button;
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return ControlType::split_button;
    case ATSPI_ROLE_CALENDAR:
      return ControlType::calendar;
    case ATSPI_ROLE_CHECK_BOX:
      return ControlType::check_box;
    case ATSPI_ROLE_COMBO_BOX:
      return ControlType::combo_box;
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
      return ControlType::edit;
    // Toolkits use this role for input fields and for read-only text alike; the editable state
    // decides which one it is.
    case ATSPI_ROLE_TEXT:
      return editable ? ControlType::edit : ControlType::document;
    case ATSPI_ROLE_LINK:
      return ControlType::hyperlink;
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_IMAGE_MAP:
      return ControlType::image;
    case ATSPI_ROLE_LIST_ITEM:
      return ControlType::list_item;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return ControlType::list;
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
      return ControlType::menu;
    case ATSPI_ROLE_MENU_BAR:
      return ControlType::menu_bar;
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return ControlType::menu_item;
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR:
      return ControlType::progress_bar;
    case ATSPI_ROLE_RADIO_BUTTON:
      return ControlType::radio_button;
    case ATSPI_ROLE_SCROLL_BAR:
      return ControlType::scroll_bar;
    case ATSPI_ROLE_SLIDER:
      return ControlType::slider;
    case ATSPI_ROLE_SPIN_BUTTON:
      return ControlType::spinner;
    case ATSPI_ROLE_STATUS_BAR:
      return ControlType::status_bar;
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return ControlType::tab;
    case ATSPI_ROLE_PAGE_TAB:
      return ControlType::tab_item;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_PARAGRAPH:
      return ControlType::text;
    case ATSPI_ROLE_TOOL_BAR:
      return ControlType::tool_bar;
    case ATSPI_ROLE_TOOL_TIP:
      return ControlType::tool_tip;
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return ControlType::tree;
    case ATSPI_ROLE_TREE_ITEM:
      return ControlType::tree_item;
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_LANDMARK:
    case ATSPI_ROLE_BLOCK_QUOTE:
      return ControlType::group;
    case ATSPI_ROLE_TABLE:
      return ControlType::table;
    case ATSPI_ROLE_TABLE_ROW:
      return ControlType::data_item;
    case ATSPI_ROLE_TABLE_CELL:
      return ControlType::data_item;
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
      return ControlType::header_item;
    case ATSPI_ROLE_HEADER:
      return ControlType::header;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_ARTICLE:
      return ControlType::document;
    case ATSPI_ROLE_SEPARATOR:
      return ControlType::separator;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
    case ATSPI_ROLE_FONT_CHOOSER:
      return ControlType::window;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_DESKTOP_FRAME:
    case ATSPI_ROLE_APPLICATION:
    case ATSPI_ROLE_EMBEDDED:
    case ATSPI_ROLE_CANVAS:
      return ControlType::pane;
    case ATSPI_ROLE_INVALID:
      return ControlType::none;
    default:
      return ControlType::custom;
  }
}

bool has_interface(const std::vector<std::string>& interfaces, std::string_view name) {
  return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
}

// Clamps instead of wrapping: a left edge of 2147483000 with a width of 1000 gives 2147484000,
// which is stored as 2147483647.
std::int32_t saturate(gint64 v) { return static_cast<std::int32_t>(std::clamp<gint64>(v, INT32_MIN, INT32_MAX)); }

// The kinds of element that are pressed; containers and fields are not, whatever default
// action a toolkit gives them, and each action name read is one more call.
bool is_invoke_type(ControlType type) {
  switch (type) {
    case ControlType::button:
    case ControlType::split_button:
    case ControlType::hyperlink:
    case ControlType::menu_item:
    case ControlType::list_item:
    case ControlType::tree_item:
    case ControlType::tab_item:
    case ControlType::data_item:
    case ControlType::header_item:
    case ControlType::image:
    case ControlType::custom:
      return true;
    default:
      return false;
  }
}

// The role is needed beside the type, because control_type_of has already turned toggle buttons
// and check menu items into button and menu_item.
bool is_toggle_type(ControlType type, AtspiRole role) {
  return type == ControlType::check_box || role == ATSPI_ROLE_TOGGLE_BUTTON || role == ATSPI_ROLE_CHECK_MENU_ITEM;
}

// The index of the first action named one of `names`, or -1.
int action_index(const AtspiApi& api, AtspiAction* action, std::span<const std::string_view> names) {
  int count = api.n_actions(action, nullptr);
  std::vector<std::string> present;
  for (int i = 0; i < count; ++i) present.push_back(take_text(api, api.action_name(action, i, nullptr)));
  for (std::string_view wanted : names) {
    for (int i = 0; i < count; ++i) {
      if (present[static_cast<std::size_t>(i)] == wanted) return i;
    }
  }
  return -1;
}

constexpr std::array<std::string_view, 5> kInvokeActions = {"click", "press", "activate", "jump", "open"};
constexpr std::array<std::string_view, 4> kToggleActions = {"toggle", "click", "press", "activate"};
// One list serves both directions, since these actions flip the present state. expand_or_collapse
// therefore looks at the state before it uses them.
constexpr std::array<std::string_view, 4> kExpandActions = {"expand or contract", "press", "open", "click"};

class AtspiElement;

// What the elements and the AtspiAccessibility that made them share. Elements hold it by
// shared_ptr, so they may outlive that object. `api` points into the static inside atspi_api and
// is not owned.
struct Service {
  const AtspiApi* api = nullptr;
  DesktopSource desktop;
};

// One remote element with the properties it had when it was built. The snapshot is not updated
// afterwards: refreshed builds a new element instead. Calls that act on the element ask the
// program again for most of what they need, so they can fail although the snapshot said they were
// available.
class AtspiElement final : public AccessibleElement {
 public:
  // Takes the reference to `object`; reads its properties. Requires the service lock.
  AtspiElement(std::shared_ptr<const Service> service, AtspiAccessible* object)
      : service_(std::move(service)), object_(service_->api, object) {
    read();
  }
  ~AtspiElement() override {
    // The reference is dropped by hand while the lock is held. Left to the member's own
    // destructor, it would be dropped after this body had ended and the lock was released.
    std::lock_guard lock(atspi_mu());
    object_.reset();
  }

  const ElementProperties& properties() const override { return properties_; }

  // Each child is built as a full element, which costs several calls per child. A child that
  // cannot be fetched is left out, so the list may be shorter than the reported count; only a
  // failure to count the children is an error.
  Result<std::vector<Accessible>> children() override {
    std::lock_guard lock(atspi_mu());
    const AtspiApi& api = *service_->api;
    GError* error = nullptr;
    gint count = api.child_count(object_.get(), &error);
    if (error != nullptr) return fail(take_error(api, error, "the children could not be listed"));
    std::vector<Accessible> out;
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* child = api.child_at(object_.get(), i, &error);
      if (error != nullptr) {
        // Clears the variable as well, so that the next round starts with a null error.
        drop(api, error);
        continue;
      }
      if (child != nullptr) out.push_back(std::make_unique<AtspiElement>(service_, child));
    }
    return out;
  }

  Result<Accessible> refreshed() override {
    std::lock_guard lock(atspi_mu());
    const AtspiApi& api = *service_->api;
    // What libatspi keeps of the element is dropped, so that it answers as it is now; a gone
    // element answers from memory but says it is defunct.
    api.clear_cache(object_.get());
    Ref<AtspiStateSet> states(&api, api.state_set(object_.get()));
    if (!states || api.state_contains(states.get(), ATSPI_STATE_DEFUNCT)) return fail("the element is gone");
    // The new element takes over one reference and this one keeps its own, so another is needed
    // for the same object.
    auto* again = static_cast<AtspiAccessible*>(api.object_ref(object_.get()));
    return Accessible(std::make_unique<AtspiElement>(service_, again));
  }

  Result<Accessible> parent() override {
    std::lock_guard lock(atspi_mu());
    const AtspiApi& api = *service_->api;
    GError* error = nullptr;
    AtspiAccessible* up = api.parent(object_.get(), &error);
    // A null parent without an error, as at the top of the tree, gets the fallback text.
    if (error != nullptr || up == nullptr) return fail(take_error(api, error, "the element has no parent"));
    return Accessible(std::make_unique<AtspiElement>(service_, up));
  }

  // Compares pointers only and makes no call to the library, so it needs no lock.
  bool same_element(const AccessibleElement& other) const override {
    // libatspi hands out one object per remote element.
    const auto* theirs = dynamic_cast<const AtspiElement*>(&other);
    return theirs != nullptr && theirs->object_.get() == object_.get();
  }

  // Finds descendants whose whole name equals `name` once both are lower-cased; the element itself
  // is not tested. An empty name matches descendants that have none or whose name cannot be read.
  // When the visit limit is reached, what was found so far is returned as a normal result.
  Result<std::vector<Accessible>> find_named(std::string_view name) override {
    std::lock_guard lock(atspi_mu());
    const AtspiApi& api = *service_->api;
    std::string wanted = to_lower(name);
    std::vector<Accessible> found;
    std::size_t visited = 0;
    // Document order: depth first, children in order.
    std::vector<Ref<AtspiAccessible>> stack;
    auto push_children = [&](AtspiAccessible* parent) {
      gint count = api.child_count(parent, nullptr);
      std::vector<Ref<AtspiAccessible>> kids;
      for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = api.child_at(parent, i, nullptr);
        if (child != nullptr) kids.emplace_back(&api, child);
      }
      // Pushed in reverse so that the first child is popped first. With children B and C, and D
      // below B, the stack yields B, then D, then C.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(std::move(*it));
    };
    push_children(object_.get());
    while (!stack.empty() && visited < kSearchLimit) {
      Ref<AtspiAccessible> next = std::move(stack.back());
      stack.pop_back();
      ++visited;
      // Only the name is read while walking. The full element, with its many calls, is built for
      // matches alone.
      if (to_lower(take_text(api, api.name(next.get(), nullptr))) == wanted) {
        // `next` drops its reference at the end of the round, so the found element needs one of
        // its own.
        auto* held = static_cast<AtspiAccessible*>(api.object_ref(next.get()));
        found.push_back(std::make_unique<AtspiElement>(service_, held));
      }
      push_children(next.get());
    }
    return found;
  }

  // Takes the lock for the private helpers below, which do not lock and must be called with it
  // held.
  Result<void> perform(ElementCall call) override {
    std::lock_guard lock(atspi_mu());
    switch (call) {
      case ElementCall::invoke:
        return do_named_action(kInvokeActions, "invoke");
      case ElementCall::toggle:
        return do_named_action(kToggleActions, "toggle");
      case ElementCall::expand:
      case ElementCall::collapse:
        return expand_or_collapse(call == ElementCall::expand);
      case ElementCall::select:
        return select();
      case ElementCall::focus:
        return component_call([&](AtspiComponent* c, GError** e) { return service_->api->grab_focus(c, e); }, "focus");
      case ElementCall::scroll_into_view:
        return component_call(
            [&](AtspiComponent* c, GError** e) { return service_->api->scroll_to(c, ATSPI_SCROLL_ANYWHERE, e); },
            "scroll");
    }
    // Reached only by a value outside the cases above.
    return fail("unknown element call");
  }

  // Asks for the current states instead of using the snapshot. If they cannot be read the answer
  // is false, and a later set_text reports its own failure.
  bool read_only() override {
    std::lock_guard lock(atspi_mu());
    const AtspiApi& api = *service_->api;
    Ref<AtspiStateSet> states(&api, api.state_set(object_.get()));
    return states && !api.state_contains(states.get(), ATSPI_STATE_EDITABLE);
  }

  Result<void> set_text(std::string_view text) override {
    std::lock_guard lock(atspi_mu());
    const AtspiApi& api = *service_->api;
    Ref<AtspiEditableText> editable(&api, api.editable_text(object_.get()));
    if (!editable) return fail("the element has no editable text");
    GError* error = nullptr;
    // The view need not end in a null character, which the C call requires, so the text is copied
    // into a string first.
    std::string copy(text);
    gboolean done = api.set_text_contents(editable.get(), copy.c_str(), &error);
    // A call can fail with an error or just return FALSE. In the second case error is null and
    // take_error uses the fallback text; the other setters and actions here follow the same
    // pattern.
    if (error != nullptr || !done) return fail(take_error(api, error, "the text could not be set"));
    return ok();
  }

  Result<std::string> text_now() override {
    std::lock_guard lock(atspi_mu());
    return read_text();
  }

  Result<void> set_number(double value) override {
    std::lock_guard lock(atspi_mu());
    const AtspiApi& api = *service_->api;
    Ref<AtspiValue> range(&api, api.value(object_.get()));
    if (!range) return fail("the element has no range value");
    GError* error = nullptr;
    gboolean done = api.set_current_value(range.get(), value, &error);
    if (error != nullptr || !done) return fail(take_error(api, error, "the value could not be set"));
    return ok();
  }

  Result<double> number_now() override {
    std::lock_guard lock(atspi_mu());
    const AtspiApi& api = *service_->api;
    Ref<AtspiValue> range(&api, api.value(object_.get()));
    if (!range) return fail("the element has no range value");
    GError* error = nullptr;
    double value = api.current_value(range.get(), &error);
    if (error != nullptr) return fail(take_error(api, error, "the value could not be read"));
    return value;
  }

  // A borrowed pointer: a caller that keeps it beyond this element's life must add its own
  // reference.
  AtspiAccessible* object() const { return object_.get(); }

 private:
  // Requires the lock; shared by text_now and by read, which runs during construction. The count
  // is in characters, not bytes, and is the end offset that get_text expects, so 0 to count covers
  // the whole text.
  Result<std::string> read_text() {
    const AtspiApi& api = *service_->api;
    Ref<AtspiText> text(&api, api.text(object_.get()));
    if (!text) return fail("the element has no text");
    GError* error = nullptr;
    gint count = api.character_count(text.get(), &error);
    if (error != nullptr) return fail(take_error(api, error, "the text could not be read"));
    gchar* contents = api.get_text(text.get(), 0, count, &error);
    if (error != nullptr) return fail(take_error(api, error, "the text could not be read"));
    return take_text(api, contents);
  }

  // Fills the snapshot, once, from the constructor. The name is read first because its failure
  // shows early that the program does not answer. Later failures are dropped one by one, and only
  // the property concerned keeps its default.
  void read() {
    const AtspiApi& api = *service_->api;
    AtspiAccessible* a = object_.get();
    ElementProperties& p = properties_;
    GError* error = nullptr;
    p.name = take_text(api, api.name(a, &error));
    if (error != nullptr) {
      // A program that does not answer would make each of the reads below wait out the
      // call time-out again: the element keeps its defaults.
      drop(api, error);
      return;
    }
    AtspiRole role = api.role(a, &error);
    if (error != nullptr) {
      drop(api, error);
      // An unreadable role gives the control type none, and the remaining properties are still
      // read.
      role = ATSPI_ROLE_INVALID;
    }
    role_ = role;
    Ref<AtspiStateSet> states(&api, api.state_set(a));
    // False for any state when the state set could not be fetched, so the tests below need no
    // check of their own.
    auto has = [&](AtspiStateType s) { return states && api.state_contains(states.get(), s); };
    p.control_type = control_type_of(role, has(ATSPI_STATE_EDITABLE));
    p.automation_id = take_text(api, api.accessible_id(a, &error));
    if (error != nullptr) drop(api, error);
    std::vector<std::string> interfaces;
    if (GArray* names = api.interfaces(a); names != nullptr) {
      // take_text frees each name after copying it. array_free then releases just the array and
      // its storage, so both steps are needed and neither frees twice.
      for (guint i = 0; i < names->len; ++i) interfaces.push_back(take_text(api, g_array_index(names, gchar*, i)));
      api.array_free(names, TRUE);
    }
    // Without a state set these keep their defaults. Calling `has` regardless would report the
    // element as disabled and offscreen on no evidence.
    if (states) {
      p.enabled = has(ATSPI_STATE_SENSITIVE);
      p.offscreen = !has(ATSPI_STATE_SHOWING);
      p.focused = has(ATSPI_STATE_FOCUSED);
    }
    p.password = role == ATSPI_ROLE_PASSWORD_TEXT;
    p.terminal = role == ATSPI_ROLE_TERMINAL;
    // Where a hidden element is and what it holds is never shown, and each is one more call;
    // what it offers is still read.
    bool shown = !p.offscreen;
    if (has_interface(interfaces, "Component")) {
      Ref<AtspiComponent> component(&api, api.component(a));
      if (component && shown) {
        AtspiRect* rect = api.extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
        if (error != nullptr) drop(api, error);
        // An element never shown reports the smallest coordinate: unreadable.
        if (rect != nullptr && rect->x != INT_MIN && rect->y != INT_MIN && rect->width >= 0 && rect->height >= 0) {
          // Turns position and size into edges: x 100 and width 50 give left 100 and right 150.
          // The sum is made in 64 bits, so that it cannot overflow before saturate clamps it.
          p.rect = {rect->x, rect->y, saturate(gint64{rect->x} + rect->width), saturate(gint64{rect->y} + rect->height)};
        }
        if (rect != nullptr) api.free(rect);
      }
      // Set for hidden elements too, since scrolling is how one of them can be brought into view.
      p.scroll_item_available = component.get() != nullptr;
    }
    bool editable_text = has_interface(interfaces, "EditableText");
    // Says that the text can be set, even when the text itself is left unread because the element
    // is hidden or empty.
    p.value_available = editable_text;
    if (editable_text && shown) {
      if (auto text = read_text(); text && !text->empty()) p.value = *text;
    }
    if (has_interface(interfaces, "Value")) {
      p.range_value_available = true;
      Ref<AtspiValue> range(&api, api.value(a));
      if (range && shown) {
        double v = api.current_value(range.get(), &error);
        if (error != nullptr) drop(api, error);
        else if (std::isfinite(v)) p.range_value = v;
      }
    }
    if (is_toggle_type(p.control_type, role) || has(ATSPI_STATE_CHECKABLE)) {
      // A radio button may report itself checkable, but it is offered as a selection item below
      // and not as a toggle.
      p.toggle_available = p.control_type != ControlType::radio_button;
      // 2 is indeterminate, 1 checked and 0 unchecked. Indeterminate is tested first, so it wins
      // when a program sets both states.
      p.toggle_state = has(ATSPI_STATE_INDETERMINATE) ? 2 : has(ATSPI_STATE_CHECKED) ? 1 : 0;
    }
    if (has(ATSPI_STATE_EXPANDABLE)) {
      p.expand_state = has(ATSPI_STATE_EXPANDED) ? 1 : 0;
    } else if (role == ATSPI_ROLE_COMBO_BOX) {
      p.expand_state = popup_showing() ? 1 : 0;
    }
    if (p.control_type == ControlType::radio_button) {
      p.selection_item_available = true;
      p.selected = has(ATSPI_STATE_CHECKED);
    } else if (has(ATSPI_STATE_SELECTABLE) && p.control_type != ControlType::menu_item) {
      p.selection_item_available = true;
      p.selected = has(ATSPI_STATE_SELECTED);
    }
    bool acts = has_interface(interfaces, "Action");
    // Invoke is offered only where neither toggle nor selection is, so an element has one main way
    // to be used. A button with a "click" action gets it, while a selectable list item with the
    // same action does not. The cheap tests come first because action_index makes one call per
    // action.
    if (acts && !p.toggle_available && !p.selection_item_available && is_invoke_type(p.control_type)) {
      Ref<AtspiAction> action(&api, api.action(a));
      p.invoke_available = action && action_index(api, action.get(), kInvokeActions) >= 0;
    }
  }

  // A combo box's list is its child menu, shown only while the combo is open.
  bool popup_showing() {
    const AtspiApi& api = *service_->api;
    if (api.child_count(object_.get(), nullptr) < 1) return false;
    Ref<AtspiAccessible> popup(&api, api.child_at(object_.get(), 0, nullptr));
    if (!popup) return false;
    Ref<AtspiStateSet> states(&api, api.state_set(popup.get()));
    return states && api.state_contains(states.get(), ATSPI_STATE_SHOWING);
  }

  // Picks the first of `names` the element offers and runs it; `what` is used only in messages.
  // Requires the lock. Success means that the program accepted the action, not that its effect has
  // been seen.
  Result<void> do_named_action(std::span<const std::string_view> names, std::string_view what) {
    const AtspiApi& api = *service_->api;
    Ref<AtspiAction> action(&api, api.action(object_.get()));
    if (!action) return fail(fmt::format("the element offers no way to {}", what));
    int index = action_index(api, action.get(), names);
    if (index < 0) return fail(fmt::format("the element offers no way to {}", what));
    GError* error = nullptr;
    gboolean done = api.do_action(action.get(), index, &error);
    if (error != nullptr || !done) return fail(take_error(api, error, fmt::format("{} failed", what)));
    return ok();
  }

  // Reads the present state first, because the actions in kExpandActions flip it. A list that is
  // already open and is asked to expand returns ok untouched; pressing it would close it.
  Result<void> expand_or_collapse(bool expand) {
    const AtspiApi& api = *service_->api;
    bool open = false;
    // The role is tested, not the states: a combo box need not report itself expandable.
    if (role_ == ATSPI_ROLE_COMBO_BOX) {
      open = popup_showing();
    } else {
      Ref<AtspiStateSet> states(&api, api.state_set(object_.get()));
      if (!states || !api.state_contains(states.get(), ATSPI_STATE_EXPANDABLE))
        return fail("the element does not expand");
      open = api.state_contains(states.get(), ATSPI_STATE_EXPANDED);
    }
    if (open == expand) return ok();
    return do_named_action(kExpandActions, expand ? "expand" : "collapse");
  }

  // A list's item is selected through its list; a radio button by pressing it.
  Result<void> select() {
    const AtspiApi& api = *service_->api;
    // A radio button has no list to select it in, so it is handled before the parent is looked up.
    if (properties_.control_type == ControlType::radio_button) return do_named_action(kInvokeActions, "select");
    if (!properties_.selection_item_available) return fail("the element cannot be selected");
    GError* error = nullptr;
    // Only the direct parent is asked for a selection; lists further up are not tried. `error` can
    // be passed on to the later calls because each branch that finds it set returns.
    Ref<AtspiAccessible> up(&api, api.parent(object_.get(), &error));
    if (error != nullptr || !up) return fail(take_error(api, error, "the element has no list"));
    Ref<AtspiSelection> selection(&api, api.selection(up.get()));
    if (!selection) return fail("the element's list offers no selection");
    // The place among the siblings is asked for now and not kept, since the list may have changed
    // since the element was read.
    gint index = api.index_in_parent(object_.get(), &error);
    if (error != nullptr || index < 0) return fail(take_error(api, error, "the element's place is unknown"));
    gboolean done = api.select_child(selection.get(), index, &error);
    if (error != nullptr || !done) return fail(take_error(api, error, "select failed"));
    return ok();
  }

  // Shared path for focus and scroll: fetches the component, runs `call` with it and turns either
  // kind of failure into a message. `call` must return a gboolean and may set the error it is
  // given.
  template <class Call>
  Result<void> component_call(Call call, std::string_view what) {
    const AtspiApi& api = *service_->api;
    Ref<AtspiComponent> component(&api, api.component(object_.get()));
    if (!component) return fail(fmt::format("the element offers no way to {}", what));
    GError* error = nullptr;
    gboolean done = call(component.get(), &error);
    if (error != nullptr || !done) return fail(take_error(api, error, fmt::format("{} failed", what)));
    return ok();
  }

  // Declared before object_, so it is destroyed after it.
  std::shared_ptr<const Service> service_;
  Ref<AtspiAccessible> object_;
  // The raw role is kept because control_type_of merges roles; expand_or_collapse needs it later.
  AtspiRole role_ = ATSPI_ROLE_INVALID;
  ElementProperties properties_;
};

std::int64_t overlap(const WindowRect& a, const WindowRect& b) {
  std::int64_t w = std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
  std::int64_t h = std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(std::shared_ptr<const Service> service) : service_(std::move(service)) {}

  // Looks the handle up in the current window list, so a window closed in the meantime is reported
  // as gone. The libatspi lock is not held for this; top_level_of takes it when it needs it.
  Result<Accessible> window_element(WindowHandle window) override {
    auto desktop = service_->desktop();
    if (!desktop) return desktop.error();
    std::optional<DesktopWindow> found;
    for (auto& w : (*desktop)->list_desktop_windows()) {
      if (w.handle == window) found = std::move(w);
    }
    if (!found) return fail("the window is gone");
    return top_level_of(*found);
  }

  Result<Accessible> element_at(std::int32_t x, std::int32_t y) override {
    auto desktop = service_->desktop();
    if (!desktop) return desktop.error();
    std::optional<DesktopWindow> top;
    // The first window that contains the point wins, which relies on the list running from front
    // to back. Right and bottom edges are outside: a window spanning 0 to 100 contains 99 but not
    // 100.
    for (auto& w : (*desktop)->list_desktop_windows()) {
      if (!w.minimized && x >= w.rect.left && x < w.rect.right && y >= w.rect.top && y < w.rect.bottom) {
        top = std::move(w);
        break;
      }
    }
    if (!top) return fail(fmt::format("no window is at {},{}", x, y));
    // Declared before the lock below, so this element is destroyed after that lock is released;
    // its destructor takes the lock itself.
    auto window = top_level_of(*top);
    if (!window) return window.error();
    std::lock_guard lock(atspi_mu());
    const AtspiApi& api = *service_->api;
    // top_level_of builds nothing but AtspiElement, so the cast holds. The extra reference lets
    // `here` move down the tree while `window` keeps its own.
    auto* current = static_cast<AtspiAccessible*>(api.object_ref(dynamic_cast<AtspiElement&>(**window).object()));
    Ref<AtspiAccessible> here(&api, current);
    // Each step asks the current element what lies at the point and moves there. It stops when
    // there is no component, no answer or the same element again, and the deepest element reached
    // so far is the result. The bound ends a walk in which a program keeps naming new elements.
    for (int depth = 0; depth < kPointDepth; ++depth) {
      Ref<AtspiComponent> component(&api, api.component(here.get()));
      if (!component) break;
      AtspiAccessible* deeper = api.accessible_at_point(component.get(), x, y, ATSPI_COORD_TYPE_SCREEN, nullptr);
      if (deeper == nullptr) break;
      if (deeper == here.get()) {
        // The answer comes with a reference of its own even when it is the same object, so that
        // one must be given back.
        api.object_unref(deeper);
        break;
      }
      // Assigning releases the element just left.
      here = Ref<AtspiAccessible>(&api, deeper);
    }
    auto* held = static_cast<AtspiAccessible*>(api.object_ref(here.get()));
    return Accessible(std::make_unique<AtspiElement>(service_, held));
  }

 private:
  // Among the top-level elements of the window's process, the one whose extents cover most
  // of the window; the title settles a tie.
  Result<Accessible> top_level_of(const DesktopWindow& window) {
    std::lock_guard lock(atspi_mu());
    const AtspiApi& api = *service_->api;
    Ref<AtspiAccessible> desktop(&api, api.get_desktop(0));
    if (!desktop) return fail("the accessibility desktop cannot be read");
    std::vector<std::unique_ptr<AtspiElement>> candidates;
    gint apps = api.child_count(desktop.get(), nullptr);
    for (gint i = 0; i < apps; ++i) {
      Ref<AtspiAccessible> app(&api, api.child_at(desktop.get(), i, nullptr));
      if (!app) continue;
      GError* error = nullptr;
      // An application that cannot give its process id is skipped, so one that hangs does not fail
      // the search for another program's window.
      guint pid = api.process_id(app.get(), &error);
      if (error != nullptr) {
        drop(api, error);
        continue;
      }
      if (pid != window.process_id) continue;
      gint count = api.child_count(app.get(), nullptr);
      for (gint j = 0; j < count; ++j) {
        AtspiAccessible* top = api.child_at(app.get(), j, nullptr);
        // Building the element reads its extents and name, which the comparison below uses.
        if (top != nullptr) candidates.push_back(std::make_unique<AtspiElement>(service_, top));
      }
    }
    std::unique_ptr<AtspiElement> best;
    // Starts below zero so that a candidate with no overlap can still be chosen. An application
    // whose only top-level element has no readable extents is found this way.
    std::int64_t best_overlap = -1;
    bool best_titled = false;
    for (auto& c : candidates) {
      std::int64_t area = overlap(c->properties().rect, window.rect);
      bool titled = c->properties().name == window.title;
      // Area comes first: an untitled match covering 480000 beats a titled one covering 60000. On
      // equal areas a matching title replaces one without, and otherwise the earlier candidate
      // stays.
      if (area > best_overlap || (area == best_overlap && titled && !best_titled)) {
        best_overlap = area;
        best_titled = titled;
        // Replaces and so destroys the previous best. Its destructor locks again on this thread,
        // which the recursive mutex allows.
        best = std::move(c);
      }
    }
    // The candidates not chosen let go of their objects under the lock they need.
    candidates.clear();
    if (!best) return fail(fmt::format("the window of process {} has no accessible element", window.process_id));
    return Accessible(std::move(best));
  }

  std::shared_ptr<const Service> service_;
};

}  // namespace

// The order matters: the library is loaded first, then the lock is taken, then the connection is
// made, all before an object is handed out. Each call returns a new object with its own desktop
// source, while the library and its connection are shared by the process.
Result<std::unique_ptr<Accessibility>> open_atspi_accessibility(DesktopSource desktop) {
  const auto& api = atspi_api();
  if (!api) return api.error();
  std::lock_guard lock(atspi_mu());
  // libatspi connects once per process and cannot try again: after a failed start every
  // later call would end the program, so the first outcome is kept and repeated.
  static const bool connected = [&] {
    // atspi_init returns 0 on success. The time-outs are set once, right after it, and hold for
    // the calls of every object opened later.
    bool started = api->init() == 0;
    if (started) api->set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
    return started;
  }();
  if (!connected) return fail("the accessibility bus cannot be reached");
  auto service = std::make_shared<Service>();
  // Points into the static result in atspi_api, so it stays valid for the objects made from here.
  service->api = &*api;
  service->desktop = std::move(desktop);
  return std::unique_ptr<Accessibility>(std::make_unique<AtspiAccessibility>(std::move(service)));
}

}  // namespace qv::platform
