#include "app/computer_use/element_tree.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "app/computer_use/element_tree_context.h"
#include "app/core/code_points.h"
#include "app/core/mutex.h"
#include "app/core/utf8.h"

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
          options_.worker) {}

ElementTree::ElementTree(Open open) : ElementTree(std::move(open), Options{}) {}

ElementTree::~ElementTree() = default;

Result<TreeReply> ElementTree::uia_element_tree(TreeRequest) {
  return worker_.request<TreeReply>(
      [](WorkerContext&) -> Result<TreeReply> { return Error(std::string("UI Automation is unavailable: no element tree")); });
}

Result<TreeReply> ElementTree::snapshot_capture_tree(const std::vector<CaptureWindowEntry>& windows,
                                                     const CaptureGeometry& geometry,
                                                     const std::optional<std::string>& find) {
  TreeRequest request{tree_geometry_of(geometry), windows, find};
  return uia_element_tree(std::move(request));
}

std::optional<std::string> ElementTree::element_ref_label(std::uint32_t ref) const {
  MutexLock lock(labels_->mu);
  auto found = labels_->labels.find(ref);
  if (found == labels_->labels.end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<ElementTree> open_desktop_element_tree(platform::DesktopSource) {
  return std::make_shared<ElementTree>(
      []() -> Result<std::unique_ptr<platform::Accessibility>> { return Error(std::string("UI Automation is unavailable: no accessibility service")); });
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
