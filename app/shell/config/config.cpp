/*
 * Fills in the build-time context and derives each page's script policy from it.
 * build_generated_context gathers the constants, the island window and the access table, and
 * places the caller's front end beside them. page_policy later joins that context's release policy
 * with its script hashes and the nonces of one request, leaving the context unchanged.
 */
#include "app/shell/config/config.h"

#include <fmt/format.h>

namespace qv::shell::config {

WindowDefinition island_window() {
  WindowDefinition w;
  w.label = "island";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.size = {240, 6};
  w.position = std::nullopt;
  w.center = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = false;
  w.decorations = false;
  w.shadow = false;
  w.transparent = true;
  w.always_on_top = true;
  w.always_on_bottom = false;
  w.skip_taskbar = true;
  w.visible = true;
  // Starts without focus but stays able to take it later.
  w.focus = false;
  w.focusable = true;
  w.fullscreen = w.maximized = false;
  w.content_protected = false;
  w.drag_drop_enabled = true;
  w.zoom_hotkeys_enabled = w.browser_extensions_enabled = w.incognito = false;
  w.javascript_enabled = true;
  w.use_https_scheme = false;
  w.additional_browser_args = std::string(kBrowserArgs);
  return w;
}

GeneratedContext build_generated_context(EmbeddedFrontEnd front_end) {
  GeneratedContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows = {island_window()};
  c.security.release_policy = std::string(kReleasePolicy);
  c.security.development_policy = std::string(kDevelopmentPolicy);
  c.security.unmodifiable_directives = {"style-src"};
  // Scope matching compares bytes, so case counts and both spellings of the folder are listed. "*"
  // stays within one component: "inbox/a.png" can match, "inbox/x/a.png" cannot.
  c.security.asset_scope.allow = {
      // Hidden names (the tracks of a recording in progress, a mix being written) match no pattern.
      "$LOCALDATA/Quonvelli/meeting-audio/*",
      "$LOCALDATA/quonvelli/meeting-audio/*",
      "$LOCALDATA/Quonvelli/inbox/*",
      "$LOCALDATA/quonvelli/inbox/*",
  };
  c.development = {.dev_url = "http://localhost:1420/", .frontend_dist = "../dist"};
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};

  // The version is given here as numbers and in kVersion as text ("0.1.1"); the two have to change
  // together.
  ctx.package = PackageInfo{
      .name = std::string(kProductName),
      .version = SemanticVersion{.major = 0, .minor = 1, .patch = 1},
      .description = std::string(kPackageDescription),
      .package_name = std::string(kPackageName),
  };
  // The executable carries no icon resource on this platform, so there is no default
  // window icon; the shell falls back to its own.
  ctx.default_window_icon = std::nullopt;
  // Copies spans, not bytes: the packed tables must outlive the context.
  ctx.front_end = front_end;
  ctx.access = build_window_access_table();
  return ctx;
}

namespace {

// The parts are views into `policy`, whose text must outlive them. Blank parts are dropped: "a
// 'self'; ; b;" gives "a 'self'" and "b".
std::vector<std::string_view> split_directives(std::string_view policy) {
  std::vector<std::string_view> out;
  while (!policy.empty()) {
    auto end = policy.find(';');
    std::string_view part = policy.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.push_back(part);
    if (end == std::string_view::npos) break;
    policy.remove_prefix(end + 1);
  }
  return out;
}

std::string_view directive_name(std::string_view directive) { return directive.substr(0, directive.find(' ')); }

}  // namespace

std::string page_policy(const GeneratedContext& context, std::string_view page, std::span<const std::string> nonces) {
  const auto& security = context.config.security;
  std::string extra;
  for (auto h : context.front_end.script_hashes) extra += fmt::format(" {}", h);
  // The page name must equal the table's spelling exactly; serve_embedded passes the asset's own
  // path.
  for (const auto& p : context.front_end.page_script_hashes)
    if (p.page == page)
      for (auto h : p.hashes) extra += fmt::format(" {}", h);
  for (const auto& n : nonces) extra += fmt::format(" 'nonce-{}'", n);

  std::string out;
  for (auto directive : split_directives(security.release_policy)) {
    if (!out.empty()) out += "; ";
    out += directive;
    const auto name = directive_name(directive);
    bool locked = false;
    // Only script-src can grow, and not when it is listed as unmodifiable. Each addition brings
    // its own leading space: nonce "abc" turns "script-src 'self'" into "script-src 'self'
    // 'nonce-abc'".
    for (const auto& d : security.unmodifiable_directives) locked = locked || d == name;
    if (name == "script-src" && !locked) out += extra;
  }
  return out;
}

}  // namespace qv::shell::config
