/*
 * Pins down what build_generated_context returns: identity, the start window, both content
 * security policies, the asset scope, and the policy text that page_policy derives for one page.
 * Every test builds a context of its own, so the last policy test can edit its configuration
 * without touching the others. Policies are cut into lists by directives() and then addressed by
 * index, which makes the order of directives part of what is checked. Adding or moving a directive
 * therefore means updating the index numbers here as well.
 */
#include <gtest/gtest.h>

#include "app/shell/config/config.h"

namespace qv::shell::config {
namespace {

// Splits on the exact pair "; ", so "a 1; b 2" gives {"a 1", "b 2"}. An empty policy gives one
// empty string, and a trailing "; " gives an extra empty element, which the size checks of 8 would
// then catch.
std::vector<std::string> directives(std::string_view policy) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Equality is allowed on purpose: after a trailing separator start equals the size, where substr
  // still works and returns an empty piece.
  while (start <= policy.size()) {
    auto end = policy.find("; ", start);
    out.emplace_back(policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return out;
}

TEST(ShellConfig, IdentityAndPackageInformation) {
  const auto ctx = build_generated_context(embedded_front_end());
  EXPECT_EQ(ctx.config.product_name, "Quonvelli");
  EXPECT_EQ(ctx.config.version, "0.1.1");
  EXPECT_EQ(ctx.config.identifier, "com.drevamon.quonvelli");
  EXPECT_EQ(ctx.package.name, "Quonvelli");
  // The outer parentheses keep the commas inside the braces from being taken as macro argument
  // separators.
  EXPECT_EQ(ctx.package.version, (SemanticVersion{.major = 0, .minor = 1, .patch = 1}));
  // The three escaped bytes are the UTF-8 form of an em dash; the space that follows ends the last
  // hex escape, which would otherwise take in further hex digits.
  EXPECT_EQ(ctx.package.description, "Quonvelli \xE2\x80\x94 Quon lives at the top of your screen");
  EXPECT_EQ(ctx.package.package_name, "quonvelli");
  EXPECT_EQ(ctx.config.development.dev_url, "http://localhost:1420/");
  EXPECT_EQ(ctx.config.development.frontend_dist, "../dist");
  EXPECT_EQ(ctx.config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                               "icons/128x128@2x.png", "icons/icon.ico"}));
  EXPECT_FALSE(ctx.default_window_icon.has_value());
}

TEST(ShellConfig, TheIslandIsTheOnlyWindowCreatedAtStart) {
  const auto ctx = build_generated_context(embedded_front_end());
  // Fatal on a mismatch, because the next line indexes the first window.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "island");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quonvelli");
  EXPECT_EQ(w.size, (LogicalSize{240, 6}));
  EXPECT_FALSE(w.position.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.min_size.has_value());
  EXPECT_FALSE(w.max_size.has_value());
  // Each flag is paired with its name so that a failure inside the loop says which one was wrong.
  const std::pair<const char*, bool> flags[] = {
      {"resizable", w.resizable},       {"maximizable", w.maximizable},
      {"minimizable", w.minimizable},   {"closable", w.closable},
      {"decorations", w.decorations},   {"shadow", w.shadow},
      {"always_on_bottom", w.always_on_bottom}, {"focus", w.focus},
      {"fullscreen", w.fullscreen},     {"maximized", w.maximized},
      {"content_protected", w.content_protected}, {"zoom_hotkeys", w.zoom_hotkeys_enabled},
      {"extensions", w.browser_extensions_enabled}, {"incognito", w.incognito},
      {"https", w.use_https_scheme},
  };
  for (const auto& [name, value] : flags) EXPECT_FALSE(value) << name;
  const std::pair<const char*, bool> on[] = {
      {"transparent", w.transparent}, {"always_on_top", w.always_on_top}, {"skip_taskbar", w.skip_taskbar},
      {"visible", w.visible},         {"focusable", w.focusable},         {"drag_drop", w.drag_drop_enabled},
      {"javascript", w.javascript_enabled},
  };
  for (const auto& [name, value] : on) EXPECT_TRUE(value) << name;
  EXPECT_EQ(w.additional_browser_args,
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required");
}

TEST(ShellConfig, PoliciesDifferOnlyInFramesAndTheDevelopmentServer) {
  const auto ctx = build_generated_context(embedded_front_end());
  const auto& s = ctx.config.security;
  const auto release = directives(s.release_policy);
  const auto dev = directives(s.development_policy);
  // Both sizes must hold before the loop below reads indexes 0 to 7 of each list.
  ASSERT_EQ(release.size(), 8u);
  ASSERT_EQ(dev.size(), 8u);
  const char* names[] = {"default-src", "script-src", "worker-src", "frame-src",
                         "style-src",   "img-src",    "media-src",  "connect-src"};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(release[i].substr(0, release[i].find(' ')), names[i]);
    EXPECT_EQ(dev[i].substr(0, dev[i].find(' ')), names[i]);
    // Index 3 is frame-src and index 7 is connect-src, the two directives that differ; their full
    // text is compared after the loop.
    if (i != 3 && i != 7) {
      EXPECT_EQ(release[i], dev[i]) << names[i];
    }
  }
  EXPECT_EQ(release[3],
            "frame-src 'self' quonpage: http://quonpage.localhost quonmcpapp: http://*.localhost asset: "
            "http://asset.localhost");
  EXPECT_EQ(dev[3], "frame-src 'self' quonmcpapp: http://*.localhost asset: http://asset.localhost");
  EXPECT_EQ(release[7], "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* https:");
  // Development adds the websocket and HTTP forms of the port used in dev_url, placed before the
  // final https: source.
  EXPECT_EQ(dev[7],
            "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://localhost:1420 "
            "http://localhost:1420 https:");
  EXPECT_EQ(release[4], "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(s.unmodifiable_directives, std::vector<std::string>{"style-src"});
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_FALSE(s.isolation);
  EXPECT_TRUE(s.capabilities.empty());
  // Both capitalisations are listed because they are two different folders on a case-sensitive
  // file system.
  EXPECT_EQ(s.asset_scope.allow,
            (std::vector<std::string>{"$LOCALDATA/Quonvelli/meeting-audio/*", "$LOCALDATA/quonvelli/meeting-audio/*",
                                      "$LOCALDATA/Quonvelli/inbox/*", "$LOCALDATA/quonvelli/inbox/*"}));
  EXPECT_TRUE(s.asset_scope.deny.empty());
}

TEST(ShellConfig, PagePolicyAddsHashesAndNoncesToScriptsOnly) {
  constexpr std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  constexpr std::string_view inline_hashes[] = {"'sha256-III='"};
  // The context keeps pointers to the caller's arrays, as the last test shows for the script
  // hashes, so these arrays are declared before it and outlive it.
  const PageScriptHashes pages[] = {{"/settings.html", inline_hashes}};
  auto ctx = build_generated_context(EmbeddedFrontEnd{.assets = {}, .script_hashes = hashes, .page_script_hashes = pages});
  const std::string nonces[] = {"n0nce"};

  // Nonces are passed bare: "n0nce" comes out as 'nonce-n0nce'. The expected order is configured
  // sources, recorded hashes, the page's inline hashes, then nonces.
  const auto settings = directives(page_policy(ctx, "/settings.html", nonces));
  const auto release = directives(ctx.config.security.release_policy);
  ASSERT_EQ(settings.size(), 8u);
  EXPECT_EQ(settings[1],
            "script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB=' 'sha256-III=' 'nonce-n0nce'");
  for (std::size_t i = 0; i < 8; ++i)
    if (i != 1) {
      EXPECT_EQ(settings[i], release[i]);
    }

  // Another page gets the recorded hashes but not the settings page's inline ones.
  EXPECT_EQ(directives(page_policy(ctx, "/index.html", {}))[1],
            "script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='");

  // A locked script-src would stay as configured too.
  ctx.config.security.unmodifiable_directives.push_back("script-src");
  // With script-src locked nothing is left to extend, so the whole string must match the release
  // policy, not just its directives.
  EXPECT_EQ(page_policy(ctx, "/settings.html", nonces), ctx.config.security.release_policy);
}

TEST(ShellConfig, TheContextCarriesTheCallersFrontEndUnchanged) {
  const auto front_end = embedded_front_end();
  const auto ctx = build_generated_context(front_end);
  // Comparing addresses rather than contents shows that the context refers to the caller's data
  // and holds no copy of it.
  EXPECT_EQ(ctx.front_end.assets.data(), front_end.assets.data());
  EXPECT_EQ(ctx.front_end.assets.size(), front_end.assets.size());
  EXPECT_EQ(ctx.front_end.script_hashes.data(), front_end.script_hashes.data());
}

}  // namespace
}  // namespace qv::shell::config
