#pragma once
// The application configuration fixed at build time: the program's identity, the island
// window definition, the content-security policies, the asset scope and the embedded front
// end (the web/ folder, brotli-compressed by the build). Everything here is read-only once
// built and safe to read from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/shell/config/access.h"

namespace qv::shell::config {

// ---- Identity ----

inline constexpr std::string_view kProductName = "Quonvelli";
inline constexpr std::string_view kVersion = "0.1.1";
inline constexpr std::string_view kIdentifier = "com.drevamon.quonvelli";
inline constexpr std::string_view kPackageDescription = "Quonvelli \u2014 Quon lives at the top of your screen";
inline constexpr std::string_view kPackageName = "quonvelli";

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string name;  // the product name
  SemanticVersion version;
  std::string description;
  std::string package_name;
};

// ---- Windows ----

struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// One window the shell creates when the application starts. Unset optionals are the
// shell's defaults.
struct WindowDefinition {
  std::string label;
  std::string url;  // page of the embedded front end
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> position;  // none: the setup step places it
  bool center = false;
  std::optional<LogicalSize> min_size, max_size;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false, always_on_bottom = false;
  bool skip_taskbar = false;
  bool visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;  // the shell takes file drops and reports them to the page
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, incognito = false;
  bool javascript_enabled = true;
  bool use_https_scheme = false;  // custom origin over plain http
  std::string additional_browser_args;
};

// The web-view switches every window passes, the island and the run-time windows alike.
inline constexpr std::string_view kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

// ---- Security ----

inline constexpr std::string_view kReleasePolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; frame-src 'self' quonpage: "
    "http://quonpage.localhost quonmcpapp: http://*.localhost asset: http://asset.localhost; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data: blob: asset: http://asset.localhost https:; media-src 'self' blob: asset: "
    "http://asset.localhost https:; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* https:";
inline constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; frame-src 'self' quonmcpapp: "
    "http://*.localhost asset: http://asset.localhost; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: "
    "asset: http://asset.localhost https:; media-src 'self' blob: asset: http://asset.localhost https:; connect-src "
    "'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://localhost:1420 http://localhost:1420 https:";

struct AssetScope {
  // Patterns with "$LOCALDATA" for the folder above the local folder; "*" matches one
  // non-hidden path component.
  std::vector<std::string> allow;
  std::vector<std::string> deny;  // none
};

struct SecurityConfig {
  std::string release_policy;
  std::string development_policy;
  std::vector<std::string> unmodifiable_directives;  // the shell adds no hash or nonce to these
  AssetScope asset_scope;
  bool freeze_prototype = false;
  bool isolation = false;                 // no isolation page between pages and core
  std::vector<std::string> capabilities;  // none: the window access table holds them
};

struct DevelopmentConfig {
  std::string dev_url;
  std::string frontend_dist;  // relative to the program's source folder; a release never reads it
};

struct BundleConfig {
  std::vector<std::string> icons;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;  // created at start: the island only
  SecurityConfig security;
  DevelopmentConfig development;
  BundleConfig bundle;
  // No plug-in carries settings; there is no tray-icon definition (the tray is built at run time).
};

// ---- Embedded front end ----

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::span<const std::uint8_t> compressed;
  std::size_t size = 0;  // bytes once decompressed
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;  // inline-script hashes of that page
};

struct EmbeddedFrontEnd {
  std::span<const EmbeddedAsset> assets;              // sorted by path
  std::span<const std::string_view> script_hashes;    // "'sha256-...'" of every packed script
  std::span<const PageScriptHashes> page_script_hashes;
};

// The table the build packed from web/.
EmbeddedFrontEnd embedded_front_end();

struct WindowIcon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

// ---- The generated context ----

struct GeneratedContext {
  AppConfig config;
  PackageInfo package;
  std::optional<WindowIcon> default_window_icon;
  EmbeddedFrontEnd front_end;
  WindowAccessTable access;
};

// Builds the context around the caller's front end, placed in it unchanged.
GeneratedContext build_generated_context(EmbeddedFrontEnd front_end);

// The island: the one window the shell creates at start.
WindowDefinition island_window();

// ---- Serving ----

// Finds an asset by path ("/x", "x"; "/" is "/index.html"; a name without an extension
// is tried again with ".html").
const EmbeddedAsset* find_asset(const EmbeddedFrontEnd& front_end, std::string_view path);

// The library Debian's libbrotli1 package ships for decoding.
inline constexpr const char* kBrotliLibrary = "libbrotlidec.so.1";

// The decompressed bytes of the asset at `path`, unpacked with `brotli`, which is loaded at
// the first page rather than at start (the shipped one stays loaded for the run).
Result<std::string> load_asset(const EmbeddedFrontEnd& front_end, std::string_view path,
                               const char* brotli = kBrotliLibrary);

// Content type by file extension.
std::string_view content_type_for(std::string_view path);

// The release policy with the recorded script hashes, the page's inline-script hashes and
// the given nonces added to script-src; every other directive (style-src among them) stays
// exactly as configured.
std::string page_policy(const GeneratedContext& context, std::string_view page, std::span<const std::string> nonces);

struct ServedAsset {
  std::string body;
  std::string content_type;
  std::string content_security_policy;  // pages only
};

// What the shell answers for a request of the embedded front end.
Result<ServedAsset> serve_embedded(const GeneratedContext& context, std::string_view path,
                                   std::span<const std::string> nonces = {});

// ---- Asset scheme ----

// The real file a request of the asset scheme names, once the path is resolved (no "..",
// links followed to their target) and the result matches the scope. `local_data` is the
// folder "$LOCALDATA" stands for; by default the one above `local_app_dir()`.
Result<std::filesystem::path> resolve_asset_request(const AssetScope& scope, std::string_view decoded_path,
                                                    std::optional<std::filesystem::path> local_data = {});

// Same, for the still percent-encoded path of an "asset:" URL.
Result<std::filesystem::path> resolve_asset_url(const AssetScope& scope, std::string_view url_path,
                                                std::optional<std::filesystem::path> local_data = {});

// Reads a file the scope allows, opened without following a link swapped in after the
// check; at most `limit` bytes.
Result<std::string> read_asset_file(const AssetScope& scope, std::string_view decoded_path, std::size_t limit,
                                    std::optional<std::filesystem::path> local_data = {});

}  // namespace qv::shell::config
