#include "tests/support/fake_provider.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 529: return "Site Overloaded";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string FakeReply::body() const {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

FakeReply& FakeReply::split_at(std::vector<std::size_t> offsets) {
  std::string whole = body();
  pieces.clear();
  std::size_t from = 0;
  for (auto at : offsets) {
    if (at <= from || at >= whole.size()) continue;
    pieces.push_back(whole.substr(from, at - from));
    from = at;
  }
  pieces.push_back(whole.substr(from));
  return *this;
}

FakeReply& FakeReply::split_every(std::size_t n) {
  std::string whole = body();
  pieces.clear();
  for (std::size_t i = 0; i < whole.size(); i += n) pieces.push_back(whole.substr(i, n));
  if (pieces.empty()) pieces.emplace_back();
  return *this;
}

struct FakeProvider::Impl : std::enable_shared_from_this<FakeProvider::Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::deque<FakeReply> queue;
  std::function<FakeReply(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> seen;
  int port = 0;

  FakeReply next_reply(const RecordedRequest& req) {
    std::function<FakeReply(const RecordedRequest&)> h;
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
      if (!queue.empty()) {
        FakeReply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      h = handler;
    }
    if (h) return h(req);
    return FakeProvider::error(500, "no reply was scripted");
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    try {
      socket.set_option(tcp::no_delay(true));
      beast::flat_buffer buffer;
      for (;;) {
        beast::http::request_parser<beast::http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        co_await beast::http::async_read(socket, buffer, parser, asio::use_awaitable);
        auto& msg = parser.get();
        RecordedRequest rec;
        rec.method = std::string(msg.method_string());
        rec.target = std::string(msg.target());
        for (const auto& f : msg) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        rec.body = msg.body();
        bool close = !msg.keep_alive();
        FakeReply reply = next_reply(rec);
        if (reply.stall_before_head) co_await pause(*reply.stall_before_head);
        for (int i = 0; reply.hold_while && i < 6000 && reply.hold_while(); ++i)
          co_await pause(std::chrono::milliseconds(10));

        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
        bool has_type = false;
        for (const auto& [k, v] : reply.headers) {
          head += fmt::format("{}: {}\r\n", k, v);
          has_type = has_type || iequal(k, "content-type");
        }
        if (!has_type) head += "Content-Type: application/json\r\n";
        if (reply.chunked) head += "Transfer-Encoding: chunked\r\n";
        else head += fmt::format("Content-Length: {}\r\n", reply.body().size());
        head += "\r\n";
        co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
        bool first = true;
        for (const auto& piece : reply.pieces) {
          if (!first && reply.piece_delay.count() > 0) co_await pause(reply.piece_delay);
          first = false;
          if (piece.empty()) continue;
          std::string out = reply.chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece;
          co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
        }
        if (reply.drop_after_pieces) {
          beast::error_code ec;
          socket.shutdown(tcp::socket::shutdown_both, ec);
          socket.close(ec);
          co_return;
        }
        if (reply.stall_after_pieces) co_await pause(*reply.stall_after_pieces);
        if (reply.chunked) co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), asio::use_awaitable);
        if (close) co_return;
      }
    } catch (...) {
      // The client went away or the test ended; nothing to report.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, session(std::move(s)), asio::detached);
    }
  }
};

FakeProvider::FakeProvider() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr) {});
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeProvider::~FakeProvider() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeProvider::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
int FakeProvider::port() const { return impl_->port; }

void FakeProvider::enqueue(FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

void FakeProvider::set_handler(std::function<FakeReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t FakeProvider::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

void FakeProvider::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->seen.clear();
}

FakeReply FakeProvider::json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  FakeReply r;
  r.status = status;
  r.headers = std::move(headers);
  r.pieces = {std::move(body)};
  return r;
}

FakeReply FakeProvider::chat_completion(std::string content, std::string finish_reason,
                                        std::optional<std::pair<int, int>> usage) {
  nlohmann::ordered_json j;
  j["id"] = "chatcmpl-1";
  j["object"] = "chat.completion";
  j["choices"] = nlohmann::ordered_json::array(
      {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", finish_reason}}});
  if (usage) j["usage"] = {{"prompt_tokens", usage->first}, {"completion_tokens", usage->second}};
  return json(200, j.dump());
}

FakeReply FakeProvider::anthropic_message(std::string text, std::string stop_reason,
                                          std::optional<std::pair<int, int>> usage) {
  nlohmann::ordered_json j;
  j["id"] = "msg_1";
  j["type"] = "message";
  j["role"] = "assistant";
  j["content"] = nlohmann::ordered_json::array({{{"type", "text"}, {"text", text}}});
  j["stop_reason"] = stop_reason;
  if (usage) j["usage"] = {{"input_tokens", usage->first}, {"output_tokens", usage->second}};
  return json(200, j.dump());
}

FakeReply FakeProvider::chat_tool_calls(const std::vector<ToolCallSpec>& calls, std::string content,
                                        std::optional<std::pair<int, int>> usage) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : calls)
    list.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
  nlohmann::ordered_json message = {{"role", "assistant"}};
  message["content"] = content.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(content);
  message["tool_calls"] = list;
  nlohmann::ordered_json j;
  j["id"] = "chatcmpl-1";
  j["object"] = "chat.completion";
  j["choices"] = nlohmann::ordered_json::array({{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}});
  if (usage) j["usage"] = {{"prompt_tokens", usage->first}, {"completion_tokens", usage->second}};
  return json(200, j.dump());
}

FakeReply FakeProvider::anthropic_tool_use(const std::vector<ToolCallSpec>& calls, std::string text,
                                           std::optional<std::pair<int, int>> usage) {
  nlohmann::ordered_json content = nlohmann::ordered_json::array();
  if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
  for (const auto& c : calls)
    content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name},
                       {"input", nlohmann::ordered_json::parse(c.arguments)}});
  nlohmann::ordered_json j;
  j["id"] = "msg_1";
  j["type"] = "message";
  j["role"] = "assistant";
  j["content"] = content;
  j["stop_reason"] = "tool_use";
  if (usage) j["usage"] = {{"input_tokens", usage->first}, {"output_tokens", usage->second}};
  return json(200, j.dump());
}

FakeReply FakeProvider::error(int status, std::string message, std::optional<std::string> retry_after) {
  nlohmann::ordered_json j;
  j["error"] = {{"type", "error"}, {"message", message}};
  std::vector<std::pair<std::string, std::string>> headers;
  if (retry_after) headers.emplace_back("retry-after", *retry_after);
  return json(status, j.dump(), std::move(headers));
}

FakeReply FakeProvider::sse(const std::vector<std::string>& data_events, bool crlf) {
  std::string nl = crlf ? "\r\n" : "\n";
  std::string body;
  for (const auto& e : data_events) body += "data: " + e + nl + nl;
  FakeReply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.pieces = {body};
  return r;
}

FakeReply FakeProvider::chat_stream(const std::vector<std::string>& deltas, bool crlf) {
  std::vector<std::string> events;
  for (const auto& d : deltas) {
    nlohmann::ordered_json j;
    j["choices"] = nlohmann::ordered_json::array({{{"index", 0}, {"delta", {{"content", d}}}}});
    events.push_back(j.dump());
  }
  events.emplace_back("[DONE]");
  return sse(events, crlf);
}

FakeReply FakeProvider::anthropic_stream(const std::vector<std::string>& deltas, bool crlf) {
  std::string nl = crlf ? "\r\n" : "\n";
  auto event = [&](std::string_view name, const nlohmann::ordered_json& data) {
    return fmt::format("event: {}{}data: {}{}{}", name, nl, data.dump(), nl, nl);
  };
  std::string body = event("message_start", {{"type", "message_start"}, {"message", {{"id", "msg_1"}}}});
  body += event("content_block_start", {{"type", "content_block_start"}, {"index", 0},
                                        {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (const auto& d : deltas)
    body += event("content_block_delta",
                  {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", d}}}});
  body += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  body += event("message_stop", {{"type", "message_stop"}});
  FakeReply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.pieces = {body};
  return r;
}

namespace {

// The text cut into pieces of `n` characters, never inside a UTF-8 character.
std::vector<std::string> text_pieces(const std::string& text, std::size_t n) {
  std::vector<std::string> out;
  std::string piece;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80 && chars == n) {
      out.push_back(std::move(piece));
      piece.clear();
      chars = 0;
    }
    if ((byte & 0xC0) != 0x80) ++chars;
    piece += text[i];
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::pair<std::string, std::string> halves(const std::string& text) {
  const std::size_t at = text.size() / 2;
  return {text.substr(0, at), text.substr(at)};
}

FakeReply chat_chunks(const nlohmann::ordered_json& whole, std::size_t n) {
  const auto& choice = whole["choices"][0];
  const auto& message = choice["message"];
  auto chunk = [&](nlohmann::ordered_json delta, nlohmann::ordered_json finish = nullptr) {
    nlohmann::ordered_json j;
    j["id"] = whole.value("id", "chatcmpl-1");
    j["object"] = "chat.completion.chunk";
    j["choices"] = nlohmann::ordered_json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}});
    return j.dump();
  };
  std::vector<std::string> events{chunk({{"role", "assistant"}, {"content", ""}})};
  if (message.contains("content") && message["content"].is_string())
    for (const auto& piece : text_pieces(message["content"].get<std::string>(), n)) events.push_back(chunk({{"content", piece}}));
  if (message.contains("tool_calls")) {
    int index = 0;
    for (const auto& call : message["tool_calls"]) {
      const auto [head, tail] = halves(call["function"].value("arguments", std::string()));
      events.push_back(chunk({{"tool_calls", {{{"index", index}, {"id", call["id"]}, {"type", "function"},
                                              {"function", {{"name", call["function"]["name"]}, {"arguments", ""}}}}}}}));
      for (const auto& part : {head, tail})
        events.push_back(chunk({{"tool_calls", {{{"index", index}, {"function", {{"arguments", part}}}}}}}));
      ++index;
    }
  }
  events.push_back(chunk(nlohmann::ordered_json::object(), choice.value("finish_reason", nlohmann::ordered_json("stop"))));
  if (whole.contains("usage")) {
    nlohmann::ordered_json last;
    last["id"] = whole.value("id", "chatcmpl-1");
    last["choices"] = nlohmann::ordered_json::array();
    last["usage"] = whole["usage"];
    events.push_back(last.dump());
  }
  events.emplace_back("[DONE]");
  return FakeProvider::sse(events);
}

FakeReply message_events(const nlohmann::ordered_json& whole, std::size_t n) {
  std::string body;
  auto event = [&](std::string_view name, const nlohmann::ordered_json& data) {
    body += fmt::format("event: {}\ndata: {}\n\n", name, data.dump());
  };
  nlohmann::ordered_json start = {{"id", whole.value("id", "msg_1")}, {"type", "message"}, {"role", "assistant"},
                                  {"content", nlohmann::ordered_json::array()}, {"stop_reason", nullptr}};
  if (whole.contains("usage")) start["usage"] = {{"input_tokens", whole["usage"].value("input_tokens", 0)}, {"output_tokens", 0}};
  event("message_start", {{"type", "message_start"}, {"message", start}});
  int index = 0;
  for (const auto& part : whole["content"]) {
    const std::string type = part.value("type", "");
    nlohmann::ordered_json block = part;
    if (type == "text") block["text"] = "";
    if (type == "tool_use") block["input"] = nlohmann::ordered_json::object();
    event("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
    auto delta = [&](nlohmann::ordered_json d) {
      event("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(d)}});
    };
    if (type == "text")
      for (const auto& piece : text_pieces(part.value("text", ""), n)) delta({{"type", "text_delta"}, {"text", piece}});
    if (type == "tool_use") {
      const auto [head, tail] = halves(part["input"].dump());
      for (const auto& piece : {head, tail}) delta({{"type", "input_json_delta"}, {"partial_json", piece}});
    }
    event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  nlohmann::ordered_json ended = {{"type", "message_delta"},
                                  {"delta", {{"stop_reason", whole.value("stop_reason", "end_turn")}, {"stop_sequence", nullptr}}}};
  if (whole.contains("usage")) ended["usage"] = {{"output_tokens", whole["usage"].value("output_tokens", 0)}};
  event("message_delta", ended);
  event("message_stop", {{"type", "message_stop"}});
  FakeReply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.pieces = {body};
  return r;
}

}  // namespace

FakeReply FakeProvider::streamed(const FakeReply& whole, std::size_t piece_chars) {
  const auto answer = nlohmann::ordered_json::parse(whole.body(), nullptr, false);
  if (whole.status != 200 || !answer.is_object()) return whole;
  if (answer.contains("choices") && answer["choices"].is_array() && !answer["choices"].empty())
    return chat_chunks(answer, piece_chars);
  if (answer.value("type", "") == "message" && answer.contains("content")) return message_events(answer, piece_chars);
  return whole;
}

FakeReply FakeProvider::as_asked(const RecordedRequest& request, FakeReply whole) {
  const auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (body.is_object() && body.value("stream", false)) return streamed(whole);
  return whole;
}

FakeReply FakeProvider::model_list(const std::vector<std::string>& ids, std::string extra_members) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  std::string body = "{\"data\":" + data.dump();
  if (!extra_members.empty()) body += "," + extra_members;
  body += "}";
  return json(200, body);
}

bool is_step_line_request(const RecordedRequest& request) {
  return request.body.find("You write the one line a companion sends") != std::string::npos;
}

bool is_quick_line_request(const RecordedRequest& request) {
  return request.body.find("You are the quick first reply of this companion.") != std::string::npos;
}

std::vector<RecordedRequest> without_quick_lines(std::vector<RecordedRequest> all) {
  std::erase_if(all, [](const RecordedRequest& r) { return is_quick_line_request(r); });
  return all;
}

SentTurn sent_turn(const RecordedRequest& request) {
  SentTurn out;
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return out;
  for (const auto& m : body.value("messages", nlohmann::json::array())) {
    if (!m.is_object() || !m.contains("content")) continue;
    std::string text;
    if (m["content"].is_string()) {
      text = m["content"].get<std::string>();
    } else if (m["content"].is_array()) {
      for (const auto& part : m["content"])
        if (part.is_object() && part.value("type", "") == "text") text += part.value("text", "");
    }
    if (m.value("role", "") == "system") out.system += text;
    if (m.value("role", "") == "user" && out.user.empty()) out.user = text;
  }
  return out;
}

}  // namespace qv::test
