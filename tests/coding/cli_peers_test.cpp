// One-shot requests to the real coding-agent programs from the locked npm packages, each
// offline against a loopback model fake: the arguments and environment the program is
// started with are ones the locked version accepts, and its answer is read.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/coding/cli_requests.h"
#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace qv::coding {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The configuration folders do not exist in a fresh temporary home, so they are made first. The
// stream is a temporary that closes at the end of its statement, which puts the whole file on disk
// before a program is started.
void write_json(const fs::path& file, const Json& value) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << value.dump(2);
}

// A streamed chat completion that ends with its finish reason and usage, as the providers
// OpenCode speaks to end one.
test::FakeReply chat_stream(const std::string& text) {
  // Builds one event of the stream. `finish` is null while text is still coming and holds the
  // reason in the last chunk.
  auto chunk = [](const Json& delta, const Json& finish) {
    return Json{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  };
  // The closing chunk has an empty delta, so it adds no text to the answer. The usage adds up as a
  // provider's would: 5 + 3 = 8.
  Json last = chunk(Json::object(), "stop");
  last["usage"] = {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"total_tokens", 8}};
  // The final `[DONE]` is no JSON but the marker that ends such a stream.
  return test::FakeProvider::sse(
      {chunk({{"role", "assistant"}, {"content", text}}, nullptr).dump(), last.dump(), "[DONE]"});
}

// The members depend on their order: PATH is built from `bin` and HOME from `dirs`, so both
// folders must be declared before the variables that name them. Destruction runs backwards, so the
// environment is restored before the folders go.
class CliPeers : public ::testing::Test {
 protected:
  // The package's program as `name` on the search path.
  bool install(const std::string& relative, const std::string& name) {
    // A missing package gives false, which the tests turn into a failure that names the script to
    // run. A link that already exists would throw, so a test installs each name once into its
    // fresh `bin`.
    const fs::path program = test::source_path("tests/support/agents/node_modules/" + relative);
    if (!fs::exists(program)) return false;
    fs::create_symlink(program, bin / name);
    return true;
  }
  // Starts the request on the runtime's threads and blocks the test's thread until it ends; get()
  // rethrows what the coroutine throws. CliRequestEngine takes the name before the provider, the
  // reverse of the order here, and a swap would still compile because both are strings.
  Result<std::string> ask(std::string provider, std::string name, std::string model) {
    CliRequestEngine engine{std::move(name), std::move(provider), std::move(model)};
    return asio::co_spawn(rt.executor(), run_cli_engine(60s, engine, "Answer briefly.", "Say hello.", false),
                          asio::use_future)
        .get();
  }

  AsyncRuntime rt{2};
  test::TempAppDirs dirs;
  test::TempDir bin;
  test::FakeProvider model;
  // The linked program's folder comes first, so its name is found there before the system's
  // folders, which stay on the path for what the program itself needs.
  test::ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  test::ScopedEnv home{"HOME", (dirs.root().path() / "home").string()};
};

TEST_F(CliPeers, OpenCodeAnswersWithoutTheStandaloneFlagItRefuses) {
  ASSERT_TRUE(install("opencode-linux-x64/bin/opencode", "opencode")) << "run scripts/install-deps --tests";
  // The same stream answers whatever request arrives, so the reply does not show that the prompt
  // was sent. The recorded requests are searched for it below.
  model.set_handler([](const test::RecordedRequest&) { return chat_stream("Hello from the fake."); });
  // A loopback OpenAI-compatible provider in OpenCode's own configuration home.
  write_json(dirs.local() / "opencode-home" / "opencode" / "opencode.json",
             {{"provider",
               {{"fake",
                 {{"npm", "@ai-sdk/openai-compatible"},
                  {"name", "Fake"},
                  {"options", {{"baseURL", model.base_url() + "/v1"}, {"apiKey", "test-key"}}},
                  {"models", {{"m", {{"name", "m"}}}}}}}}}});
  auto answer = ask("opencode-cli", "OpenCode", "fake/m");
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(*answer, "Hello from the fake.");
  bool prompted = false;
  // A run may send more than one request, so one that holds the prompt is enough. The doubled
  // backslashes look for the escaped form, since line feeds inside a JSON body are written as
  // `\n`.
  for (const auto& request : model.requests())
    prompted = prompted || request.body.find("Answer briefly.\\n\\nSay hello.") != std::string::npos;
  EXPECT_TRUE(prompted);
}

TEST_F(CliPeers, TheGeminiCliAnswersInTheFolderItIsToldToTrust) {
  ASSERT_TRUE(install("@google/gemini-cli/bundle/gemini.js", "gemini")) << "run scripts/install-deps --tests";
  const Json answer = {{"candidates",
                        {{{"content", {{"role", "model"}, {"parts", {{{"text", "Hello from the Gemini fake."}}}}}},
                          {"finishReason", "STOP"},
                          {"index", 0}}}},
                       {"usageMetadata", {{"promptTokenCount", 12}, {"candidatesTokenCount", 4}, {"totalTokenCount", 16}}}};
  // Replies in the form that the target asks for: an event stream for `alt=sse`, a bare total for
  // `countTokens`, and the whole answer as plain JSON otherwise. The answer is captured by value,
  // so the handler does not depend on the local variable.
  model.set_handler([answer](const test::RecordedRequest& request) {
    if (request.target.find("alt=sse") != std::string::npos) return test::FakeProvider::sse({answer.dump()});
    return test::FakeProvider::json(200, request.target.find("countTokens") != std::string::npos
                                             ? Json{{"totalTokens", 10}}.dump()
                                             : answer.dump());
  });
  // HOME points to this folder through the fixture. The file settles the way of signing in
  // beforehand, in line with the key set in the environment below.
  write_json(dirs.root().path() / "home" / ".gemini" / "settings.json",
             {{"security", {{"auth", {{"selectedType", "gemini-api-key"}}}}}});
  test::ScopedEnv key("GEMINI_API_KEY", "test-key");
  test::ScopedEnv base("GOOGLE_GEMINI_BASE_URL", model.base_url());
  auto got = ask("gemini-cli", "Gemini CLI", "gemini-2.5-pro");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, "Hello from the Gemini fake.");
  bool prompted = false;
  // The model and the prompt must be found in the same request. The model is part of the target,
  // so this also shows that the `-m` choice reached the service call.
  for (const auto& request : model.requests())
    prompted = prompted || (request.target.find("gemini-2.5-pro:streamGenerateContent") != std::string::npos &&
                            request.body.find("Answer briefly.\\n\\nSay hello.") != std::string::npos);
  EXPECT_TRUE(prompted);
}

}  // namespace
}  // namespace qv::coding
