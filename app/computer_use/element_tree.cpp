#include "app/computer_use/element_tree.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/computer_use/element_tree_context.h"
#include "app/core/code_points.h"
#include "app/core/mutex.h"
#include "app/core/utf8.h"
#include "app/platform/wording.h"

namespace qv::computer_use {

struct ElementTree::Labels {
  Mutex mu;
  std::unordered_map<std::uint32_t, std::string> labels GUARDED_BY(mu);
};

std::string ref_not_on_capture(std::uint32_t ref) {
  return fmt::format("e{} is not on the latest capture: capture again and use a ref from it.", ref);
}

namespace {

// Pieces of `text` between runs of Unicode white space.
std::vector<std::string> split_on_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t i = 0;
  while (i < text.size()) {
    CodePoint point = code_point_at(text, i);
    std::size_t len = std::max<std::size_t>(point.size, 1);
    std::string_view ch = text.substr(i, len);
    if (is_unicode_space(point.value)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += ch;
    }
    i += len;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}


using platform::ControlType;

inline constexpr std::size_t kKeyLimit = 50001;
inline constexpr std::size_t kSparseLines = 15;
inline constexpr std::chrono::milliseconds kSparseRetry{700};
inline constexpr std::size_t kMaxSearchDepth = 39;

bool is_one_of(ControlType type, std::initializer_list<ControlType> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Their children are never searched.
bool is_leaf(ControlType t) {
  using enum ControlType;
  return is_one_of(t, {button, check_box, edit, hyperlink, image, progress_bar, radio_button, scroll_bar, slider, text,
                       tool_tip, thumb, split_button, title_bar, separator});
}
// Their children are searched only while they are open.
bool is_open_only(ControlType t) { return t == ControlType::combo_box || t == ControlType::menu_item; }
// Never shown, nor anything below them.
bool is_hidden(ControlType t) {
  using enum ControlType;
  return is_one_of(t, {scroll_bar, thumb, title_bar, separator});
}
// Listed even without a name or a value.
bool is_interactive(ControlType t) {
  using enum ControlType;
  return is_one_of(t, {button, check_box, combo_box, edit, hyperlink, list_item, menu_item, radio_button, slider, spinner,
                       tab_item, tree_item, data_item, split_button, header_item});
}

std::uint32_t ref_for_key(ElementContext& context, const std::string& key) {
  if (context.element_keys.size() >= kKeyLimit) context.element_keys.clear();
  auto [at, inserted] = context.element_keys.try_emplace(key, context.next_ref);
  if (inserted) ++context.next_ref;
  return at->second;
}

struct TreeNode {
  std::shared_ptr<platform::AccessibleElement> element;
  std::string key;
  std::vector<std::size_t> children;
  std::optional<std::string> value;
  std::size_t depth = 0;
};

const platform::ElementProperties& props(const TreeNode& node) { return node.element->properties(); }

// The text value, else a range value in its shortest decimal form.
std::optional<std::string> value_of(const platform::ElementProperties& p) {
  if (p.value && !p.value->empty()) return p.value;
  if (p.range_value && p.range_value_available) return fmt::format("{}", *p.range_value);
  return std::nullopt;
}

TreeNode node_of(std::shared_ptr<platform::AccessibleElement> element, std::string key, std::size_t depth) {
  TreeNode node;
  node.value = value_of(element->properties());
  node.element = std::move(element);
  node.key = std::move(key);
  node.depth = depth;
  return node;
}

std::string identity_of(const platform::ElementProperties& p) {
  if (!p.automation_id.empty()) return p.automation_id;
  return cut_chars(p.name, 40);
}

struct Snapshot {
  ElementContext& context;
  const TreeRequest& request;
  std::size_t budget;
  std::chrono::steady_clock::time_point deadline;
  const TimeSource& clock;
  bool cut_short = false;
  std::vector<ElementLine> lines;
};

// Breadth first, so that a limited budget goes to the upper levels of the window first.
std::vector<TreeNode> walk_window(Snapshot& snap, std::shared_ptr<platform::AccessibleElement> window, std::string key) {
  std::vector<TreeNode> nodes;
  nodes.push_back(node_of(std::move(window), std::move(key), 0));
  std::deque<std::size_t> queue{0};
  while (!queue.empty()) {
    std::size_t at = queue.front();
    queue.pop_front();
    if (snap.budget == 0 || snap.clock.steady() > snap.deadline) {
      snap.cut_short = true;
      break;
    }
    const auto& p = props(nodes[at]);
    bool open = p.expand_state && *p.expand_state == 1;
    bool search = nodes[at].depth <= kMaxSearchDepth && (at == 0 || !p.offscreen) && !is_leaf(p.control_type) &&
                  (!is_open_only(p.control_type) || open);
    if (!search) continue;
    auto children = nodes[at].element->children();
    if (!children) continue;
    std::map<std::pair<std::int32_t, std::string>, std::size_t> seen;
    for (auto& child : *children) {
      if (snap.budget == 0) {
        snap.cut_short = true;
        break;
      }
      const auto& cp = child->properties();
      auto type = static_cast<std::int32_t>(cp.control_type);
      std::string identity = identity_of(cp);
      std::size_t occurrence = seen[{type, identity}]++;
      std::string child_key = fmt::format("{}/{}:{}#{}", nodes[at].key, type, identity, occurrence);
      std::size_t depth = nodes[at].depth + 1;
      nodes.push_back(node_of(std::move(child), std::move(child_key), depth));
      nodes[at].children.push_back(nodes.size() - 1);
      queue.push_back(nodes.size() - 1);
      --snap.budget;
    }
  }
  return nodes;
}

std::int32_t image_coordinate(std::int64_t centre, std::int32_t origin, double scale) {
  double v = std::round(static_cast<double>(centre - origin) / scale);
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}

std::string position_of(const std::optional<TreeGeometry>& geometry, const WindowRect& r) {
  if (!geometry || r.right <= r.left || r.bottom <= r.top) return {};
  std::int64_t cx = (std::int64_t{r.left} + r.right) / 2;
  std::int64_t cy = (std::int64_t{r.top} + r.bottom) / 2;
  std::int32_t x = image_coordinate(cx, geometry->origin_x, geometry->scale);
  std::int32_t y = image_coordinate(cy, geometry->origin_y, geometry->scale);
  if (x < 0 || x >= geometry->image_width || y < 0 || y >= geometry->image_height) return {};
  return fmt::format(" @{},{}", x, y);
}

std::string states_of(const platform::ElementProperties& p) {
  std::vector<std::string_view> states;
  if (p.focused) states.push_back("focused");
  if (!p.enabled) states.push_back("disabled");
  if (p.toggle_state && p.toggle_available) {
    if (*p.toggle_state == 0) states.push_back("unchecked");
    if (*p.toggle_state == 1) states.push_back("checked");
    if (*p.toggle_state == 2) states.push_back("mixed");
  }
  if (p.expand_state) {
    if (*p.expand_state == 0) states.push_back("collapsed");
    if (*p.expand_state == 1) states.push_back("expanded");
  }
  if (p.selected.value_or(false)) states.push_back("selected");
  if (states.empty()) return {};
  return fmt::format(" ({})", fmt::join(states, ", "));
}

// Depth first, in the children's order; unnamed containers pass their children up.
void emit_window(Snapshot& snap, std::vector<TreeNode>& nodes, WindowHandle window) {
  struct Entry {
    std::size_t node;
    std::size_t indent;
    std::string context;
  };
  std::vector<Entry> stack;
  auto push_children = [&](std::size_t parent, std::size_t indent, const std::string& context) {
    const auto& kids = nodes[parent].children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, indent, context});
  };
  push_children(0, 1, "");
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    TreeNode& node = nodes[entry.node];
    const auto& p = props(node);
    if (is_hidden(p.control_type) || (p.offscreen && node.depth != 0)) continue;
    std::string name = clean_label(p.name, 100);
    bool is_text = p.control_type == ControlType::text;
    bool passed = !is_interactive(p.control_type) &&
                  ((name.empty() && !is_text && !node.value) ||
                   (name.empty() && is_text && (!node.value || entry.context.empty())) || (is_text && name == entry.context));
    if (passed) {
      push_children(entry.node, entry.indent, entry.context);
      continue;
    }
    std::string_view role = role_name(p.control_type);
    std::string line(2 * entry.indent, ' ');
    line += fmt::format("- {}", role);
    std::string label(role);
    if (!name.empty()) {
      line += fmt::format(" \"{}\"", name);
      label += fmt::format(" \"{}\"", name);
    }
    if (node.value) {
      if (p.password) {
        line += " = (hidden)";
      } else if (std::string shown = clean_label(*node.value, 80); shown != name) {
        line += fmt::format(" = \"{}\"", shown);
      }
    }
    line += states_of(p);
    std::uint32_t ref = ref_for_key(snap.context, node.key);
    line += fmt::format(" [e{}]", ref);
    line += position_of(snap.request.geometry, p.rect);
    snap.lines.push_back({ref, std::move(line)});
    snap.context.targets[ref] = ElementTarget{std::move(label), node.element, window, false};
    push_children(entry.node, entry.indent + 1, name);
  }
}

void add_window(Snapshot& snap, const CaptureWindowEntry& entry) {
  std::string key = fmt::format("w{}", entry.handle);
  std::uint32_t ref = ref_for_key(snap.context, key);
  std::string bracket = entry.tag.empty() ? std::string() : fmt::format(" [{}]", entry.tag);
  std::string paren = entry.app_name.empty() ? std::string() : fmt::format(" ({})", entry.app_name);
  std::string head = fmt::format("window \"{}\"{}", clean_label(entry.title, 80), paren);
  auto element = snap.context.accessibility->window_element(entry.handle);
  if (!element) {
    snap.lines.push_back({ref, fmt::format("- {}{} [e{}] (unreadable)", head, bracket, ref)});
    return;
  }
  std::shared_ptr<platform::AccessibleElement> window = std::move(*element);
  snap.context.targets[ref] = ElementTarget{head, window, entry.handle, true};
  snap.lines.push_back({ref, fmt::format("- {}{} [e{}]", head, bracket, ref)});
  if (!entry.targeted) return;
  std::vector<TreeNode> nodes = walk_window(snap, std::move(window), std::move(key));
  emit_window(snap, nodes, entry.handle);
}

TreeReply take_snapshot(ElementContext& context, const TreeRequest& request, const TimeSource& clock) {
  context.targets.clear();
  std::optional<std::string> find;
  if (request.find && !trim(*request.find).empty()) find = to_lower(*request.find);
  Snapshot snap{context, request, find ? 4000u : 1500u,
                clock.steady() + (find ? std::chrono::seconds(4) : std::chrono::seconds(2)), clock};
  for (const auto& entry : request.windows) add_window(snap, entry);

  TreeReply reply;
  if (snap.cut_short)
    reply.notes.push_back("The tree was cut short (a large window): pass `find` with words to search all of it.");
  if (find) {
    std::size_t before = snap.lines.size();
    std::erase_if(snap.lines, [&](const ElementLine& line) {
      return !line.text.starts_with("- window") && to_lower(line.text).find(*find) == std::string::npos;
    });
    reply.notes.push_back(fmt::format("Showing {} lines that match \"{}\" of {}.", snap.lines.size(), *find, before));
  }
  if (snap.lines.size() > request.line_limit) {
    std::size_t dropped = snap.lines.size() - request.line_limit;
    snap.lines.resize(request.line_limit);
    reply.notes.push_back(
        fmt::format("{} more lines not shown: pass `find` to search them, or capture one app.", dropped));
  }
  reply.lines = std::move(snap.lines);
  return reply;
}
}  // namespace

TreeGeometry tree_geometry_of(const CaptureGeometry& geometry) {
  return {geometry.scale, geometry.origin_x, geometry.origin_y, static_cast<std::int32_t>(geometry.image_width),
          static_cast<std::int32_t>(geometry.image_height)};
}

ElementTree::ElementTree(Open open, Options options)
    : options_(std::move(options)),
      labels_(std::make_shared<Labels>()),
      worker_(
          [open = std::move(open)]() -> Result<std::unique_ptr<WorkerContext>> {
            auto service = open();
            if (!service) return service.error();
            return std::unique_ptr<WorkerContext>(std::make_unique<ElementContext>(std::move(*service)));
          },
          options_.worker) {
}

ElementTree::ElementTree(Open open) : ElementTree(std::move(open), Options{}) {}

ElementTree::~ElementTree() = default;

Result<TreeReply> ElementTree::uia_element_tree(TreeRequest request) {
  auto job = [request = std::move(request), labels = labels_, time = options_.time](WorkerContext& context) {
    auto& elements = static_cast<ElementContext&>(context);
    TreeReply reply = take_snapshot(elements, request, *time);
    std::unordered_map<std::uint32_t, std::string> fresh;
    for (const auto& [ref, target] : elements.targets) fresh.emplace(ref, target.label);
    MutexLock lock(labels->mu);
    labels->labels = std::move(fresh);
    return Result<TreeReply>(std::move(reply));
  };
  return worker_.request<TreeReply>(std::move(job));
}

Result<TreeReply> ElementTree::snapshot_capture_tree(const std::vector<CaptureWindowEntry>& windows,
                                                     const CaptureGeometry& geometry,
                                                     const std::optional<std::string>& find) {
  TreeRequest request{tree_geometry_of(geometry), windows, find};
  auto reply = uia_element_tree(request);
  bool find_given = find.has_value();
  bool chromium = std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w.targeted && w.chromium; });
  // Chromium builds its tree lazily after the first question; one more look finds it.
  if (reply && !find_given && chromium && reply->lines.size() < kSparseLines) {
    options_.time->wait(kSparseRetry);
    request.find.reset();
    return uia_element_tree(std::move(request));
  }
  return reply;
}

std::optional<std::string> ElementTree::element_ref_label(std::uint32_t ref) const {
  MutexLock lock(labels_->mu);
  auto found = labels_->labels.find(ref);
  if (found == labels_->labels.end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<ElementTree> open_desktop_element_tree(platform::DesktopSource desktop) {
  auto open = [desktop = std::move(desktop)]() -> Result<std::unique_ptr<platform::Accessibility>> {
    auto service = platform::open_atspi_accessibility(desktop);
    if (!service) return fail(fmt::format("{} is unavailable: {}", platform::platform_wording().accessibility, service.error().message));
    return std::move(*service);
  };
  return std::make_shared<ElementTree>(std::move(open));
}

std::string element_list_text(const TreeReply& reply) {
  std::string text;
  for (const auto& line : reply.lines) {
    if (!text.empty()) text += '\n';
    text += line.text;
  }
  if (reply.lines.empty()) text = "(no readable elements: use the image and coordinates)";
  for (const auto& note : reply.notes) text += "\n" + note;
  return text;
}

std::string clean_label(std::string_view text, std::size_t length) {
  std::string joined;
  for (const std::string& piece : split_on_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  std::replace(joined.begin(), joined.end(), '"', '\'');
  return cut_chars_with(joined, length, "\u2026");
}

std::string_view role_name(platform::ControlType type) {
  static constexpr std::array<std::string_view, 41> kWords = {
      "button", "calendar", "checkbox", "combobox", "edit", "link", "image", "listitem", "list", "menu", "menubar",
      "menuitem", "progressbar", "radio", "scrollbar", "slider", "spinner", "statusbar", "tabs", "tab", "text",
      "toolbar", "tooltip", "tree", "treeitem", "custom", "group", "thumb", "grid", "row", "document",
      "splitbutton", "window", "pane", "header", "headeritem", "table", "titlebar", "separator", "zoom", "appbar"};
  auto id = static_cast<std::int32_t>(type);
  if (id < 50000 || id > 50040) return "element";
  return kWords[static_cast<std::size_t>(id - 50000)];
}

}  // namespace qv::computer_use
