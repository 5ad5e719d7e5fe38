/*
 * Reads the interface a connector offers for a tool, keeps its HTML in a store named by content,
 * and builds the card that shows it. `fetch_mcp_app_interface` drives this: it requests the
 * resource against a time limit, picks and checks the document, stores it, then fills the card
 * from the interface's `ui` settings and the capped input and result of the call. The helpers
 * return a sentence on failure, which the driver logs before giving no card. The policy functions
 * reduce domain lists from outside to plain public hosts and write the policy text from them; they
 * keep no state and can be run again on their own output.
 */
#include "app/mcp/app_interfaces.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "app/async/race.h"
#include "app/core/base64.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/random.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/mcp/client.h"
#include "app/platform/sha256.h"

namespace qv::mcp {
namespace {

constexpr std::size_t kMaxServerNameChars = 80;
constexpr std::size_t kMaxToolNameChars = 200;
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

// Compared with the last label only: "printer.local" is refused, "local.com" is not.
constexpr std::array<std::string_view, 11> kPrivateTopLabels = {
    "local", "localhost", "internal", "test", "onion", "invalid", "example", "lan", "home", "corp", "intranet"};
// Public DNS services that answer any name under them with the address written in the name.
constexpr std::array<std::string_view, 4> kWildcardDnsDomains = {"nip.io", "sslip.io", "xip.io", "traefik.me"};

using platform::sha256_hex;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits naming 1 to 65535; leading zeros name the same port.
bool valid_port(std::string_view port) {
  // The empty check is needed because `all_of` is true for an empty range; it refuses "host:" with
  // nothing after the colon.
  if (port.empty() || !std::all_of(port.begin(), port.end(), is_digit)) return false;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // Bounding the length first keeps `stoi` from overflowing: "00443" has become "443" by now,
  // "65536" still fails the range below, and "0" keeps its one digit and fails there too.
  if (port.size() > 5) return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return is_letter(c) || is_digit(c) || c == '-'; });
}

// Judges a host by its spelling alone, with no DNS lookup. It needs at least two valid labels, a
// top label of letters, and no private or address-echoing domain.
bool public_host(std::string_view raw) {
  const std::string host = ascii_lower(raw);
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  std::vector<std::string_view> labels;
  std::string_view rest = host;
  for (;;) {
    const auto dot = rest.find('.');
    // At the last label `dot` is npos and `substr` takes the rest. "a..com" and "a.com." each
    // yield an empty label, which `valid_label` refuses.
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 2 || !std::all_of(labels.begin(), labels.end(), valid_label)) return false;
  const std::string_view top = labels.back();
  if (top.size() < 2 || !std::all_of(top.begin(), top.end(), is_letter)) return false;
  if (std::find(kPrivateTopLabels.begin(), kPrivateTopLabels.end(), top) != kPrivateTopLabels.end()) return false;
  for (auto domain : kWildcardDnsDomains) {
    if (host == domain) return false;
    // The character before the suffix must be a dot. "10.0.0.1.nip.io" has 15 characters, so index
    // 15 - 6 - 1 = 8 is the dot and it is refused; in "mynip.io" index 1 is "y", so it passes.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return false;
  }
  return true;
}

// Accepts a null `object` and returns null for anything missing, so lookups can be chained without
// checks between them. The result points into `object` and lives no longer than it.
const Json* member(const Json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// An object grants the permission even when empty, as in "camera": {}; null, false, texts and
// numbers do not.
bool granted(const Json* value) { return value && ((value->is_boolean() && value->get<bool>()) || value->is_object()); }

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& entry : list) {
    if (!out.empty()) out += ' ';
    out += entry;
  }
  return out;
}

// Every run of white space becomes one space; none at the ends.
std::string collapse_spaces(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (is_ascii_space(c)) {
      // White space is only remembered here and written when another character follows, so a
      // trailing run is dropped; a leading run is never remembered, because `out` is still empty.
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

std::string system_text(const std::error_code& error) { return error.message(); }

// The first content item whose `uri` is the interface's or empty.
const OrderedJson* interface_item(const OrderedJson& answer, std::string_view uri) {
  const auto contents = answer.find("contents");
  if (contents == answer.end() || !contents->is_array()) return nullptr;
  for (const auto& candidate : *contents) {
    if (!candidate.is_object()) continue;
    const auto item_uri = candidate.find("uri");
    // A missing `uri` or one that is not a text counts as empty and so matches; an item naming
    // another interface is passed over.
    const std::string text = item_uri != candidate.end() && item_uri->is_string() ? item_uri->get<std::string>() : "";
    if (text.empty() || text == uri) return &candidate;
  }
  return nullptr;
}

// The document the item holds, or the sentence why there is none.
Result<std::string> interface_document(const OrderedJson* item) {
  if (!item) return fail("The connector did not return its interface.");
  std::string document;
  // A `text` wins over a `blob`, even when it is empty.
  if (const auto text = item->find("text"); text != item->end() && text->is_string()) {
    document = text->get<std::string>();
  } else {
    const auto blob = item->find("blob");
    const std::string encoded = blob != item->end() && blob->is_string() ? blob->get<std::string>() : "";
    // Standard alphabet with its padding required.
    auto decoded = encoded.size() % 4 == 0 ? base64_decode(encoded) : std::nullopt;
    if (!decoded) return fail("The interface is not valid base64.");
    if (!is_valid_utf8(*decoded)) return fail("The interface is not UTF-8 text.");
    document = std::move(*decoded);
  }
  // The type is optional, but when given as a text it must begin with "text/html", in any letter
  // case; parameters after it are allowed.
  if (const auto mime = item->find("mimeType"); mime != item->end() && mime->is_string()) {
    const std::string lowered = ascii_lower(mime->get<std::string>());
    if (lowered.size() <= 8 || !lowered.starts_with("text/html"))
      return fail("The connector's interface is not an HTML document.");
  }
  // Measured on the decoded document, not on its longer base64 form.
  if (document.size() > kMaxInterfaceBytes) return fail("The connector's interface is larger than 2 MB.");
  return document;
}

// The `ui` of the item that was read, else the tool's own.
Json interface_ui(const OrderedJson& item, const McpAppTool& tool) {
  const auto meta = item.find("_meta");
  if (meta != item.end() && meta->is_object())
    if (const auto ui = meta->find("ui"); ui != meta->end() && ui->is_object()) return Json(*ui);
  // The two are alternatives and are not merged: an item whose `ui` has no `csp` does not take the
  // tool's.
  if (tool.meta.is_object())
    if (const auto ui = tool.meta.find("ui"); ui != tool.meta.end() && ui->is_object()) return Json(*ui);
  return Json();
}

// Only a boolean true counts; a missing `isError` or one of another type means the call did not
// fail.
bool failed_result(const OrderedJson& result) {
  if (!result.is_object()) return false;
  const auto error = result.find("isError");
  return error != result.end() && error->is_boolean() && error->get<bool>();
}

}  // namespace

// Names the file by the digest of its content, so storing the same document twice gives one file
// and the same digest. The digest is returned only when a file of that name is in place.
Result<std::string> store_mcp_app_document(std::string_view document, std::optional<std::filesystem::path> folder) {
  const std::string digest = sha256_hex(document);
  const std::filesystem::path dir = folder ? *folder : app_data_dir() / "mcp-apps";
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail("Could not prepare the MCP Apps store: " + system_text(error));
  const std::filesystem::path file = dir / (digest + ".html");
  // An error in this check reads as "not there", and the write below then goes ahead and reports
  // its own failure.
  if (std::filesystem::exists(file, error)) return digest;
  // Written beside the name and linked in whole, so a reader never sees part of a file and
  // a second writer of the same digest finds it there.
  const std::filesystem::path temporary = dir / (digest + "." + random_hex(8) + ".tmp");
  // `O_EXCL` refuses a temporary name that already exists, and 0600 leaves the file to its owner.
  // It sits in the same folder because a hard link cannot cross file systems.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Could not keep the interface: " + std::string(std::strerror(errno)));
  std::string_view rest = document;
  while (!rest.empty()) {
    // A write may take only part of the bytes, so the loop goes on with the remainder; one
    // interrupted by a signal is tried again.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Copied before `close` and `unlink`, which may change `errno`; the same holds for the two
      // error texts below.
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail("Could not keep the interface: " + why);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the final name exists, so that the name is not given to content the disk has
  // yet to receive.
  const bool synced = ::fsync(fd) == 0;
  const std::string sync_error = synced ? "" : std::strerror(errno);
  ::close(fd);
  if (!synced) {
    ::unlink(temporary.c_str());
    return fail("Could not keep the interface: " + sync_error);
  }
  // Unlike a rename, a link never replaces an existing file. `EEXIST` counts as success because a
  // file under this name was stored for the same digest.
  const bool linked = ::link(temporary.c_str(), file.c_str()) == 0 || errno == EEXIST;
  const std::string link_error = linked ? "" : std::strerror(errno);
  ::unlink(temporary.c_str());
  if (!linked) return fail("Could not keep the interface: " + link_error);
  return digest;
}

bool accept_csp_domain(const Json& entry) {
  if (!entry.is_string()) return false;
  const std::string trimmed = trim(entry.get_ref<const std::string&>());
  std::string_view text = trimmed;
  if (text.starts_with("https://")) text.remove_prefix(8);
  else if (text.starts_with("wss://")) text.remove_prefix(6);
  else return false;
  std::string_view host = text;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    if (!valid_port(text.substr(colon + 1))) return false;
  }
  // Only one wildcard is taken off; a second leaves "*" as a label, which `valid_label` refuses.
  if (host.starts_with("*.")) host.remove_prefix(2);
  return public_host(host);
}

std::vector<std::string> sanitize_csp_domains(const Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& entry : *value)
    if (accept_csp_domain(entry)) out.push_back(trim(entry.get_ref<const std::string&>()));
  // `unique` drops only neighbouring duplicates, so the list must be sorted first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // Cutting after the sort makes the kept entries independent of the order in which they were
  // sent.
  if (out.size() > kMaxCspDomains) out.resize(kMaxCspDomains);
  return out;
}

Csp read_mcp_app_csp(const Json* ui) { return sanitize_csp(member(ui, "csp")); }

// A null pointer, or a value that is not an object, gives four empty lists, because `member` then
// finds nothing.
Csp sanitize_csp(const Json* csp) {
  Csp out;
  out.connect_domains = sanitize_csp_domains(member(csp, "connectDomains"));
  out.resource_domains = sanitize_csp_domains(member(csp, "resourceDomains"));
  out.frame_domains = sanitize_csp_domains(member(csp, "frameDomains"));
  out.base_uri_domains = sanitize_csp_domains(member(csp, "baseUriDomains"));
  return out;
}

Permissions read_mcp_app_permissions(const Json* ui) {
  const Json* permissions = member(ui, "permissions");
  Permissions out;
  if (!permissions || !permissions->is_object()) return out;
  out.camera = granted(member(permissions, "camera"));
  out.microphone = granted(member(permissions, "microphone"));
  out.geolocation = granted(member(permissions, "geolocation"));
  out.clipboard_write = granted(member(permissions, "clipboardWrite"));
  return out;
}

// Only an explicit false turns the border off; a missing value or one of another type leaves it
// on.
bool read_mcp_app_prefers_border(const Json* ui) {
  const Json* value = member(ui, "prefersBorder");
  return !(value && value->is_boolean() && !value->get<bool>());
}

// The limit applies to the serialized text in bytes. A larger value is replaced whole by a short
// tool result rather than cut, so what the interface receives is still well-formed.
OrderedJson cap_interface_value(const OrderedJson& value, std::size_t limit) {
  if (value.dump().size() <= limit) return value;
  OrderedJson part = OrderedJson::object();
  part["type"] = "text";
  part["text"] = "This result is too large to show in the interface.";
  OrderedJson replacement = OrderedJson::object();
  replacement["content"] = OrderedJson::array({std::move(part)});
  OrderedJson is_error = false;
  // The value's own `isError` is carried over, so an oversized result still tells whether the call
  // failed.
  if (value.is_object())
    if (const auto own = value.find("isError"); own != value.end()) is_error = *own;
  replacement["isError"] = std::move(is_error);
  return replacement;
}

std::string frame_csp_text(const Csp& csp) {
  const std::string r = joined(csp.resource_domains);
  const std::string c = joined(csp.connect_domains);
  // 'none' has meaning only as the sole source, so it stands in for an empty list and is never
  // joined to one. An empty base list falls back to 'self' instead.
  const std::string f = csp.frame_domains.empty() ? "'none'" : joined(csp.frame_domains);
  const std::string b = csp.base_uri_domains.empty() ? "'self'" : joined(csp.base_uri_domains);
  // A null second member marks a directive with fixed sources. The pointers refer to the four
  // locals above, which outlive the loop.
  const std::array<std::pair<std::string_view, const std::string*>, 12> directives = {{
      {"default-src 'none'", nullptr},
      {"script-src 'self' 'unsafe-inline'", &r},
      {"style-src 'self' 'unsafe-inline'", &r},
      {"connect-src 'self'", &c},
      {"img-src 'self' data: blob:", &r},
      {"font-src 'self' data:", &r},
      {"media-src 'self' data: blob:", &r},
      {"worker-src 'self' blob:", nullptr},
      {"frame-src", &f},
      {"object-src 'none'", nullptr},
      {"form-action 'none'", nullptr},
      {"base-uri", &b},
  }};
  std::string text;
  for (const auto& [directive, sources] : directives) {
    if (!text.empty()) text += "; ";
    text += directive;
    if (sources) text += " " + *sources;
  }
  return collapse_spaces(text);
}

// Gives a card, or nothing when the call failed or its interface could not be loaded, checked or
// stored. `session` is held by reference and must live until the task ends; `call` belongs to the
// task.
Task<std::optional<McpAppCard>> fetch_mcp_app_interface(McpClientSession& session, InterfaceCall call, Clock clock,
                                                        std::optional<std::filesystem::path> store_folder) {
  // A failed call gets no card, so the connector is not asked for the interface at all.
  if (failed_result(call.result)) co_return std::nullopt;
  const std::string uri = call.tool.resource_uri;
  auto fail_with = [&call](std::string_view sentence) {
    log_line("MCP App {}: {}", call.server_name, sentence);
    return std::optional<McpAppCard>();
  };
  const std::uint64_t deadline = clock.now_ms() + static_cast<std::uint64_t>(kInterfaceReadLimit.count());
  OrderedJson params = OrderedJson::object();
  params["uri"] = uri;
  auto reading = session.request("resources/read", std::move(params));
  auto timer = wait_until(clock, deadline);
  // Index 1 means the timer finished before the answer arrived.
  auto raced = co_await first_of(std::move(reading), std::move(timer));
  if (raced.index() == 1) co_return fail_with("The connector's interface did not load in time.");
  auto answer = std::move(std::get<0>(raced));
  if (!answer || !answer->is_object()) co_return fail_with("The connector's interface could not be read.");
  // Points into `answer`, which must therefore stay unchanged until `interface_ui` has read the
  // item. It may be null; `interface_document` turns that into a failure, so the later `*item` is
  // reached only with an item.
  const OrderedJson* item = interface_item(*answer, uri);
  auto document = interface_document(item);
  if (!document) co_return fail_with(document.error().message);
  auto digest = store_mcp_app_document(*document, std::move(store_folder));
  if (!digest) co_return fail_with(digest.error().message);

  const Json ui = interface_ui(*item, call.tool);
  // With no `ui` object the readers get null and give empty domain lists, no granted permissions
  // and a border.
  const Json* ui_object = ui.is_object() ? &ui : nullptr;
  McpAppCard card;
  card.id = random_hex(16);
  card.companion_id = std::move(call.companion_id);
  card.connector = std::move(call.connector);
  card.server_name = cut_chars(call.server_name, kMaxServerNameChars);
  card.tool_name = cut_chars(call.tool_name, kMaxToolNameChars);
  card.resource_uri = uri;
  card.document_sha256 = std::move(digest).value();
  card.csp = read_mcp_app_csp(ui_object);
  card.permissions = read_mcp_app_permissions(ui_object);
  card.prefers_border = read_mcp_app_prefers_border(ui_object);
  // Input and result are capped separately, so an oversized result does not cost the card its
  // input.
  card.tool_input = cap_interface_value(call.arguments, kMaxCardInputBytes);
  card.tool_result = cap_interface_value(call.result, kMaxCardResultBytes);
  card.at = clock.now_ms();
  co_return card;
}

}  // namespace qv::mcp
