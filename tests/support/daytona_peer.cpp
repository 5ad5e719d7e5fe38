#include "tests/support/daytona_peer.h"

#include <boost/beast/core/detail/base64.hpp>

#include "tests/support/served_hosts.h"

namespace qv::test {

using nlohmann::json;

namespace {

std::string b64(const std::string& bytes) {
  std::string out(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

RawReply reply(int status, const json& body) {
  return RawReply::text(status, body.is_null() ? std::string() : body.dump(), {{"Content-Type", "application/json"}});
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

std::string query_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string form_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

std::optional<std::string> query_value(const std::string& target, const std::string& key) {
  std::string q = query_of(target);
  std::size_t at = 0;
  while (at <= q.size()) {
    auto amp = q.find('&', at);
    std::string part = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    auto eq = part.find('=');
    if (form_decode(part.substr(0, eq)) == key) return eq == std::string::npos ? "" : form_decode(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string png_header_base64(unsigned width, unsigned height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (unsigned v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xFF);
  png += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
  return b64(png);
}

DaytonaPeer::DaytonaPeer() {
  const std::vector<std::string> hosts = {"app.daytona.io", "computer.daytona.io", "proxy.daytona.work"};
  auto cert = ca_.issue(hosts);
  server_ = std::make_unique<RawHttpServer>([this](const RawRequest& r) { return route(r); },
                                            RawTls{cert.cert_pem, cert.key_pem});
  options_ = options_for_hosts(ca_, hosts, server_->port());
}

DaytonaPeer::~DaytonaPeer() { server_.reset(); }

void DaytonaPeer::put_sandbox(json sandbox) {
  std::lock_guard lock(mu_);
  const std::string id = sandbox["id"].get<std::string>();
  sandboxes_[id] = std::move(sandbox);
}

std::optional<json> DaytonaPeer::sandbox(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sandboxes_.find(id);
  if (it == sandboxes_.end()) return std::nullopt;
  return it->second;
}

void DaytonaPeer::set_desktop(unsigned dw, unsigned dh, unsigned pw, unsigned ph) {
  std::lock_guard lock(mu_);
  display_w_ = dw, display_h_ = dh, picture_w_ = pw, picture_h_ = ph;
}

void DaytonaPeer::intercept(std::function<std::optional<RawReply>(const RawRequest&)> first) {
  std::lock_guard lock(mu_);
  first_ = std::move(first);
}

std::vector<RawRequest> DaytonaPeer::requests() const { return server_->requests(); }

std::vector<std::string> DaytonaPeer::lines() const {
  std::vector<std::string> out;
  for (const auto& r : server_->requests()) out.push_back(r.method + " " + r.target);
  return out;
}

RawReply DaytonaPeer::route(const RawRequest& r) {
  std::function<std::optional<RawReply>(const RawRequest&)> first;
  {
    std::lock_guard lock(mu_);
    first = first_;
  }
  if (first)
    if (auto answered = first(r)) return std::move(*answered);
  std::lock_guard lock(mu_);
  const std::string path = path_of(r.target);
  const bool windows = path.starts_with("/api/sandbox");
  const std::string coll = windows ? "/api/sandbox" : "/sandboxes";
  const char* state_field = windows ? "state" : "status";
  if (path.starts_with("/toolbox/")) {
    const std::string rest = path.substr(path.find('/', 9));
    if (rest == "/computeruse/start") return reply(200, json::object());
    if (rest == "/computeruse/status") return reply(200, {{"desktop", "ready"}});
    if (rest == "/computeruse/display/info")
      return reply(200, {{"displays", json::array({{{"width", display_w_}, {"height", display_h_}, {"isActive", true}}})}});
    if (rest == "/computeruse/screenshot") {
      unsigned w = picture_w_, h = picture_h_;
      if (auto scale = query_value(r.target, "scale")) {
        w = static_cast<unsigned>(w * std::stod(*scale));
        h = static_cast<unsigned>(h * std::stod(*scale));
      }
      return reply(200, {{"screenshot", png_header_base64(w, h)}});
    }
    if (rest == "/computeruse/display/windows")
      return reply(200, {{"windows", json::array({{{"title", "Firefox"}, {"isActive", true}}})}});
    if (rest == "/processes") {
      json body = json::parse(r.body, nullptr, false);
      return reply(200, {{"state", "terminal"},
                         {"exitCode", 0},
                         {"logs", {{"frames", json::array({{{"channel", "stdout"}, {"data", "ran\n"}}})}}}});
    }
    return reply(200, json::object());
  }
  if (r.method == "POST" && path == coll) {
    json body = json::parse(r.body, nullptr, false);
    json made = {{"id", "sb-new-" + std::to_string(++created_)},
                 {state_field, windows ? "started" : "running"},
                 {"labels", body.value("labels", json::object())},
                 {windows ? "toolboxProxyUrl" : "toolbox_proxy_url", kToolboxUrl}};
    sandboxes_[made["id"]] = made;
    return reply(200, made);
  }
  if (r.method == "GET" && (path == "/api/sandbox" || path == "/sandboxes/search")) {
    json wanted = json::parse(query_value(r.target, "labels").value_or("null"), nullptr, false);
    json found = json::array();
    for (const auto& [id, s] : sandboxes_)
      if (s.contains("labels") && s["labels"] == wanted) found.push_back(s);
    if (windows) return reply(200, found);
    return reply(200, {{"sandboxes", found}});
  }
  if (path.starts_with(coll + "/")) {
    std::string rest = path.substr(coll.size() + 1);
    const auto slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    auto it = sandboxes_.find(id);
    if (it == sandboxes_.end()) return reply(404, {{"message", "not found"}});
    json& s = it->second;
    if (r.method == "GET" && action.empty()) return reply(200, s);
    if (r.method == "POST") {
      if (action == "start" || action == "resume") s[state_field] = windows ? "started" : "running";
      else if (action == "pause") s[state_field] = "paused";
      else if (action == "stop") s[state_field] = "stopped";
      return reply(200, json::object());
    }
  }
  return reply(404, {{"message", "no such route"}});
}

}  // namespace qv::test
