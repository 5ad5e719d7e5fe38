/*
 * Answers a machine-hosting API from a map of JSON machines, while exec requests really run in
 * bash inside a temporary folder. A request first goes to the test's own hook, if one is set, and
 * then to the built-in routes. Those routes run entirely under `mu_`, which also guards the
 * machines, the command list and the capture size, so changes made by the test fall between
 * requests.
 */
#include "tests/support/instabox_peer.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/served_hosts.h"

namespace qv::test {

using nlohmann::json;

namespace {

RawReply reply(int status, const json& body) {
  return RawReply::text(status, body.dump(), {{"Content-Type", "application/json"}});
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Single quotes keep the shell from splitting or expanding the path; the path itself must hold no
// single quote.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

// With `tls` the server presents a certificate for the API's host name and `options_` is filled to
// match its port; without it `options_` stays at its default and clients go through `base()`.
InstaBoxPeer::InstaBoxPeer(bool tls) {
  const std::vector<std::string> hosts = {"api.instabox.dev"};
  auto handler = [this](const RawRequest& r) { return route(r); };
  if (tls) {
    auto cert = ca_.issue(hosts);
    server_ = std::make_unique<RawHttpServer>(handler, RawTls{cert.cert_pem, cert.key_pem});
    options_ = options_for_hosts(ca_, hosts, server_->port());
  } else {
    server_ = std::make_unique<RawHttpServer>(handler);
  }
  // `run` changes into this folder before each command, so it has to exist.
  std::filesystem::create_directories(home_.path() / "machine");
}

// The server's handler uses `this`, so the server goes before the members it reads.
InstaBoxPeer::~InstaBoxPeer() { server_.reset(); }

// Strips trailing slashes, so that appending "/v1/usage" gives no double slash.
std::string InstaBoxPeer::base() const {
  std::string url = server_->url("");
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Replaces a machine of the same name whole.
void InstaBoxPeer::put_machine(const std::string& name, json machine) {
  std::lock_guard lock(mu_);
  machines_[name] = std::move(machine);
}

std::optional<json> InstaBoxPeer::machine(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = machines_.find(name);
  if (it == machines_.end()) return std::nullopt;
  return it->second;
}

void InstaBoxPeer::set_capture_bytes(std::size_t n) {
  std::lock_guard lock(mu_);
  capture_bytes_ = n;
}

// The hook sees every request before the routes do; returning `nullopt` lets the normal route
// answer.
void InstaBoxPeer::intercept(std::function<std::optional<RawReply>(const RawRequest&)> first) {
  std::lock_guard lock(mu_);
  first_ = std::move(first);
}

std::vector<RawRequest> InstaBoxPeer::requests() const { return server_->requests(); }

std::vector<std::string> InstaBoxPeer::lines() const {
  std::vector<std::string> out;
  for (const auto& r : server_->requests()) out.push_back(r.method + " " + r.target);
  return out;
}

std::vector<std::string> InstaBoxPeer::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

// Changes the counter without locking, so the caller must hold `mu_`.
json InstaBoxPeer::operation(const std::string& state) {
  return {{"id", "op-" + std::to_string(++operations_)}, {"state", state}};
}

// Runs the command with the machine folder as its home; a bridge capture writes its file.
json InstaBoxPeer::run(const json& body) {
  // The caller holds `mu_`, so commands run one at a time and can share the same script, input and
  // output files. A slow command therefore holds up other routes and locked members.
  const std::filesystem::path machine = home_.path() / "machine";
  const std::string cmd = body.value("cmd", "");
  commands_.push_back(cmd);
  const std::string input = body.value("stdin", "");
  // Only a python command whose input is JSON with the action "capture" is played here. Input that
  // is not JSON parses to a discarded value, fails `is_object()` and goes on to bash like the
  // rest.
  if (cmd.find("exec python3") != std::string::npos) {
    json ask = json::parse(input, nullptr, false);
    if (ask.is_object() && ask.value("action", "") == "capture") {
      const auto file = machine / "shot.png";
      // Filler bytes of the size set by the test, not a real picture.
      write_file(file, std::string(capture_bytes_, 'p'));
      // The answer is the second line of stdout, so a client has to get past the first.
      return {{"stdout", "warning: a line before the answer\n" +
                             json{{"width", 1280}, {"height", 800}, {"path", file.string()}}.dump() + "\n"},
              {"stderr", ""},
              {"exitCode", 0},
              {"timedOut", false}};
    }
  }
  // Passing the command as a file spares it another round of shell quoting.
  write_file(home_.path() / "cmd.sh", cmd);
  write_file(home_.path() / "in", input);
  const std::string line = "cd " + quoted(machine) + " && HOME=" + quoted(machine) + " /bin/bash " +
                           quoted(home_.path() / "cmd.sh") + " < " + quoted(home_.path() / "in") + " > " +
                           quoted(home_.path() / "out") + " 2> " + quoted(home_.path() / "err");
  const int status = std::system(line.c_str());
  // `system` returns a wait status, not the code itself: on Linux "exit 3" comes back as 768, from
  // which 3 is extracted. Any status that is not a normal exit becomes 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 137;
  return {{"stdout", read_file(home_.path() / "out")},
          {"stderr", read_file(home_.path() / "err")},
          {"exitCode", code},
          {"timedOut", false}};
}

RawReply InstaBoxPeer::route(const RawRequest& r) {
  std::function<std::optional<RawReply>(const RawRequest&)> first;
  {
    // Copied under the lock but called without it, so the hook may use members such as
    // `put_machine` without a deadlock.
    std::lock_guard lock(mu_);
    first = first_;
  }
  if (first)
    if (auto answered = first(r)) return std::move(*answered);
  std::lock_guard lock(mu_);
  const std::string& path = r.target;
  // Every operation id counts as succeeded, even one never handed out, so work answered as
  // "queued" is finished at the first poll. 15 is the length of the prefix.
  if (r.method == "GET" && path.starts_with("/v1/operations/"))
    return reply(200, {{"id", path.substr(15)}, {"state", "succeeded"}});
  if (r.method == "GET" && path == "/v1/usage") return reply(200, {{"machines", 1}, {"limits", {{"maxMachines", 3}}}});
  if (r.method == "POST" && path == "/v1/machines") {
    json body = json::parse(r.body, nullptr, false);
    const std::string name = body.value("name", "");
    // The right side is evaluated first, so the size does not yet count a new name: the first
    // machine in an empty map is "m-1". Creating the same name again replaces the entry and then
    // gives "m-2".
    machines_[name] = {{"id", "m-" + std::to_string(machines_.size() + 1)},
                       {"state", "running"},
                       {"metadata", body.value("metadata", json::object())},
                       {"template", {{"id", body.value("templateId", "")}}},
                       {"runtime", {{"ready", true}}}};
    return reply(202, operation("queued"));
  }
  if (path.starts_with("/v1/machines/")) {
    // 13 is the length of the prefix: "/v1/machines/box/exec" leaves "box/exec", so the key is
    // "box" and the action "exec". Without a slash the action is empty.
    const std::string rest = path.substr(13);
    const auto slash = rest.find('/');
    const std::string key = rest.substr(0, slash);
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    json* m = nullptr;
    // A machine is found by its name or by its id.
    for (auto& [name, machine] : machines_)
      if (name == key || machine["id"] == key) m = &machine;
    if (m == nullptr) return reply(404, {{"error", {{"code", "not_found"}, {"message", "no such machine"}}}});
    if (r.method == "GET" && action.empty()) return reply(200, *m);
    if (r.method == "POST" && action == "start") {
      (*m)["state"] = "running";
      (*m)["runtime"] = {{"ready", true}};
      // The state has already changed although the answer says "queued", so a GET right after it
      // shows the machine running.
      return reply(202, operation("queued"));
    }
    if (r.method == "POST" && action == "suspend") {
      (*m)["state"] = "suspended";
      return reply(202, operation("queued"));
    }
    if (r.method == "POST" && action == "desktop") return reply(200, {{"installed", true}});
    if (r.method == "POST" && action == "exec") return reply(200, run(json::parse(r.body, nullptr, false)));
  }
  // A known machine with an unhandled method or action ends here too.
  return reply(404, {{"error", {{"code", "not_found"}, {"message", "no such route"}}}});
}

}  // namespace qv::test
