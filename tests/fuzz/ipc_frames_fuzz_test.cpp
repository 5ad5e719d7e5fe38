// Random frames to the IPC server over a real WebSocket: each text or binary frame gets
// exactly one answer (a result or an error sentence), and the server serves on.
#include <gtest/gtest.h>

#include "app/async/runtime.h"
#include "app/ipc/server.h"
#include "tests/fuzz/mutator.h"
#include "tests/support/ws_client.h"

namespace qv::shell {
namespace {

// Layout is a four-byte big-endian header length, the header, then the body. A header of 300 bytes
// (0x12C) gives the prefix 00 00 01 2C: the shifts are 24, 16, 8 and 0, and the mask keeps one
// byte of each.
std::string binary_frame(std::string_view header, std::string_view body) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((header.size() >> (24 - 8 * i)) & 0xff);
  return out + std::string(header) + std::string(body);
}

TEST(IpcFramesFuzz, EveryFrameGetsOneAnswerAndTheServerServesOn) {
  AsyncRuntime runtime(4, 1);
  ipc::StateRegistry state;
  ipc::CommandRegistry commands;
  commands.sync("echo", {"text"}, [](std::string text) -> Json { return Json{{"text", text}}; });
  // Returns an error when the arguments did not come as a raw body, so a text frame that names
  // this command still gets an answer.
  commands.sync("raw_len", {}, [](const ipc::RawRequest& req) -> Result<Json> {
    if (!req.is_raw()) return fail("Not raw.");
    return Json{{"bytes", req.bytes().size()}};
  });
  ASSERT_TRUE(commands.status().ok());
  auto started = ipc::IpcServer::start(runtime, commands, state, ipc::IpcOptions{}, ipc::SchemeRegistry{});
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto ipc = std::move(started).value();
  // Kept for the whole test, since each reconnect uses it again.
  const auto token = *ipc->token("settings");
  auto client = std::move(test::WsClient::connect(ipc->port(), token)).value();

  // The last sample names a command that is not registered; the error it brings counts as an
  // answer too.
  const std::vector<std::string> texts = {
      R"({"id":1,"cmd":"echo","args":{"text":"hi"}})",
      R"({"id":"a","cmd":"echo","args":{"text":"x","other":[1,{"y":null}]}})",
      R"({"id":2,"cmd":"missing"})",
  };
  const std::vector<std::string> headers = {
      R"({"id":3,"cmd":"raw_len","headers":{"x-session":"s"}})",
      R"({"id":4,"cmd":"echo"})",
  };
  fuzz::Mutator m(0x5eed0002, fuzz::json_tokens());
  std::size_t answered = 0, reconnects = 0;
  for (int round = 0; round < 3'000; ++round) {
    const bool text = m.chance(70);
    // Binary frames are damaged in two ways. Either the header is edited first and the length
    // prefix still fits it, which gets past the framing to the JSON, or the finished frame is
    // edited, so that the prefix itself may be wrong.
    std::string frame = text ? m.mutate(texts[m.below(texts.size())])
                             : (m.chance(80) ? binary_frame(m.mutate(headers[m.below(headers.size())]), "body")
                                             : m.mutate(binary_frame(headers[0], "body")));
    if (text)
      client->send_text(frame);
    else
      client->send_binary(frame);
    // Waiting after each send keeps a single frame outstanding, so an answer belongs to the frame
    // just sent.
    auto answer = client->next_message(std::chrono::seconds(10));
    if (!answer) {
      // Only a text frame that is not UTF-8 may end the connection (WebSocket close 1007).
      ASSERT_TRUE(text && client->closed()) << "no answer to: " << frame;
      ++reconnects;
      client = std::move(test::WsClient::connect(ipc->port(), token)).value();
      continue;
    }
    ASSERT_TRUE(answer->contains("id")) << answer->dump();
    // Comparing the two booleans with != demands exactly one of the keys: both or neither fails.
    ASSERT_TRUE(answer->contains("ok") != answer->contains("error")) << answer->dump();
    if (answer->contains("error")) {
      ASSERT_TRUE((*answer)["error"].is_string());
    }
    ++answered;
  }
  // Limits how many rounds may end in a reconnect: of 3000 frames, fewer than 1000 may go
  // unanswered.
  EXPECT_GT(answered, 2'000u);
  auto last = client->call("echo", {{"text", "still here"}});
  EXPECT_EQ(last["ok"], (Json{{"text", "still here"}}));
  ipc->stop();
}

}  // namespace
}  // namespace qv::shell
