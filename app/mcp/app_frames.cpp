/*
 * Turns a stored HTML document into a frame that can be served, in two steps. `open` checks the
 * request, reads the file named by the digest, builds the policy from the checked lists and keeps
 * the prepared page under a random id and the pair's partition. `serve` finds that entry again by
 * id and host and answers with the page and its headers. Both share `entries_`, which is ordered
 * oldest first and touched only under `mu_`. A frame can be fetched repeatedly, but only after
 * `open` returned it and while its entry is still held.
 */
#include "app/mcp/app_frames.h"

#include <openssl/sha.h>

#include <algorithm>

#include "app/core/files.h"
#include "app/core/random.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/mcp/app_interfaces.h"

namespace qv::mcp {
namespace {

constexpr std::string_view kUnavailable = "This interface is no longer available.";
constexpr std::size_t kMaxCompanionIdBytes = 200;
// Digest bytes kept for a partition; written as hex they double to the 24 digits `host_partition`
// demands, so both sides must go by this constant.
constexpr std::size_t kPartitionBytes = 12;

// Reports the document's height to the page as an MCP Apps size notification, marked as
// the core's own.
constexpr std::string_view kSizeScript =
    "<script>(()=>{let last=0;const send=()=>{const h=Math.ceil(document.documentElement.scrollHeight);if(h&&h!=="
    "last){last=h;parent.postMessage({jsonrpc:'2.0',method:'ui/notifications/size-changed',params:{height:h,"
    "quonvelli:true}},'*');}};addEventListener('load',send);new ResizeObserver(send).observe(document."
    "documentElement);})();</script>";

bool is_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The 24 digits a frame host names, or none: "{24 hex}.localhost" or "quonmcpapp.{24 hex}.localhost".
std::optional<std::string> host_partition(std::string_view raw) {
  const std::string host = ascii_lower(raw);
  constexpr std::string_view kSuffix = ".localhost";
  // The suffix must come last, so a host with a port, such as "x.localhost:80", names no
  // partition.
  if (!host.ends_with(kSuffix)) return std::nullopt;
  std::string_view before = std::string_view(host).substr(0, host.size() - kSuffix.size());
  if (before.starts_with("quonmcpapp.")) before.remove_prefix(11);
  if (before.size() != 2 * kPartitionBytes || !is_hex_text(before)) return std::nullopt;
  return std::string(before);
}

// The policy is placed inside a double-quoted attribute, which a double quote would end early.
// Single quotes, as in 'self', stay.
std::string without_quotes(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

}  // namespace

AppFrameCache::AppFrameCache(Now now) : now_(std::move(now)) {}

AppFrameCache& app_frame_cache() {
  static AppFrameCache cache;
  return cache;
}

std::string app_frame_partition(std::string_view companion_id, std::string_view connector) {
  // The length keeps an id holding ":" from reading as another pair.
  const std::string text = "quonvelli-mcp-app\n" + std::to_string(companion_id.size()) + ":" +
                           std::string(companion_id) + "\n" + std::string(connector);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), kPartitionBytes));
}

std::string prepare_frame_document(std::string_view stored, std::string_view csp_text) {
  while (stored.starts_with("\xEF\xBB\xBF")) stored.remove_prefix(3);
  // The policy comes before the script because a policy in a meta tag governs only what follows
  // it; the script still runs, since `frame_csp_text` allows inline scripts.
  const std::string insertion = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                without_quotes(std::string(csp_text)) + "\">" + std::string(kSizeScript);
  // Offsets found in the lowered copy are used to cut `stored`, so lowering must keep the length.
  const std::string lowered = ascii_lower(stored);
  // The head's own tag: "<head" then ">", "/" or white space, never "<header>".
  auto head = lowered.find("<head");
  while (head != std::string::npos) {
    const std::size_t after = head + 5;
    // For "<header>" the character at `after` is "e", so the search goes on behind it.
    if (after < lowered.size() && std::string_view(">/ \t\n\r\f").find(lowered[after]) != std::string_view::npos) break;
    head = lowered.find("<head", after);
  }
  const auto close = head == std::string::npos ? std::string::npos : lowered.find('>', head);
  // Without a head tag, or without its closing ">", the whole text becomes the body of a new page.
  // Otherwise "<head>" at offset 0 gives `close` 5, and the insertion follows those six bytes,
  // ahead of the head's own content.
  if (close == std::string::npos)
    return "<!DOCTYPE html><html><head>" + insertion + "</head><body>" + std::string(stored) + "</body></html>";
  std::string out(stored.substr(0, close + 1));
  out += insertion;
  out += stored.substr(close + 1);
  return out;
}

void from_json(const Json& value, FrameRequest& request) {
  value.at("connector").get_to(request.connector);
  value.at("documentSha256").get_to(request.document_sha256);
  value.at("companionId").get_to(request.companion_id);
  const auto csp = value.find("csp");
  // An absent `csp` becomes null, which `sanitize_csp` turns into four empty lists.
  request.csp = csp == value.end() ? Json() : *csp;
}

Result<AppFrame> AppFrameCache::open(const FrameRequest& request, const std::filesystem::path& store_folder) {
  // The digest becomes part of a file name below, so its form is checked before the disk is
  // touched.
  if (!is_valid_connector_id(request.connector) || request.companion_id.empty() ||
      request.companion_id.size() > kMaxCompanionIdBytes || !is_sha256_hex(request.document_sha256))
    return fail(std::string(kUnavailable));
  auto stored = read_file(store_folder / (request.document_sha256 + ".html"));
  if (!stored || !is_valid_utf8(*stored)) return fail(std::string(kUnavailable));
  // The page supplies the lists, so they are checked again.
  const Csp csp = sanitize_csp(&request.csp);
  Entry entry;
  entry.id = random_hex(16);
  entry.partition = app_frame_partition(request.companion_id, request.connector);
  entry.csp = frame_csp_text(csp);
  AppFrame frame{entry.id, entry.partition};

  // Taken only after the file is read, so a slow disk does not hold up `serve`.
  MutexLock lock(mu_);
  const auto now = now_();
  // Expired entries go first, so that one of them does not cost a live frame its place.
  std::erase_if(entries_, [&](const Entry& e) { return now - e.created >= kAppFrameLife; });
  // The clock is read under the lock and entries are appended, so the front is the oldest; with 32
  // held, one leaves before the new one enters.
  if (entries_.size() >= kMaxAppFrames) entries_.pop_front();
  entry.document = prepare_frame_document(*stored, entry.csp);
  entry.created = now;
  entries_.push_back(std::move(entry));
  return frame;
}

ipc::SchemeResponse AppFrameCache::serve(std::string_view path, std::string_view host) const {
  ipc::SchemeResponse missing;
  missing.status = 404;
  missing.content_type = "";
  missing.headers["Cache-Control"] = "no-store";
  // "/abc/?x=1" is reduced to "abc", the form in which ids are kept.
  if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto partition = host_partition(host);
  if (!partition || path.empty()) return missing;
  ipc::SchemeResponse found;
  {
    MutexLock lock(mu_);
    // Both must match: a known id asked for on another pair's host gets the same 404 as an unknown
    // id.
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.id == path && e.partition == *partition; });
    if (it == entries_.end()) return missing;
    found.body = it->document;
    // Browsers ignore `sandbox` in a meta tag, so it is added only to the header.
    // `allow-same-origin` lets the frame keep the origin of its partition host.
    found.headers["Content-Security-Policy"] = it->csp + "; sandbox allow-scripts allow-same-origin";
  }
  found.status = 200;
  found.content_type = "text/html; charset=utf-8";
  found.headers["Cache-Control"] = "no-store";
  found.headers["Referrer-Policy"] = "no-referrer";
  return found;
}

}  // namespace qv::mcp
