// The real quonvelli binary signing a companion in from a chat with a saved login: the owner
// asks over Telegram (a scripted Bot API), the companion's `computer_browser` sign_in finds
// the form of an HTTPS page in its own headless Chromium, the approval card reaches the chat
// with its buttons, and the owner's "Allow once" tap has the vault's login filled into the
// page. The sign-in window opens beside it and closes unanswered; neither the model nor the
// chat ever sees the password. The vault is unlocked through PAM under libpam-wrapper.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/core/json.h"
#include "app/platform/program_search.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/saved_channel.h"
#include "tests/support/telegram_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/tool_messages.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"
#include "tests/vault/account_peers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves as both the chat and the sender in the bot's updates, and as the id that the connection
// allows.
constexpr std::int64_t kOwner = 4242;
const std::string kUser = "ada@example.com";
// Letters, digits and a hyphen pass through form encoding and JSON unchanged, so the plain text
// can be searched for in the POST body and in every recorded message. The user name's "@" does
// change, to "%40".
const std::string kPassword = "Vault-Pass-7781";

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The `contains` check is needed because reading a missing key of a const Json is undefined.
std::string error_of(const Json& answer) { return answer.contains("error") ? answer["error"].get<std::string>() : ""; }

using qv::test::tool_text;

// A bank's sign-in page: the form, then "Welcome back" for the saved password.
test::RawReply bank_page(const test::RawRequest& r) {
  auto html = [](std::string body) {
    return test::RawReply::text(200, "<html><body>" + body + "</body></html>", {{"Content-Type", "text/html"}});
  };
  const std::string form =
      "<form method=post action=/login><input name=user type=email><input name=pass type=password>"
      "<button>Sign in</button></form>";
  // Any request other than a POST gets the form. A wrong password gets it again, so only the right
  // one leads to a page without a form.
  if (r.method != "POST") return html(form);
  if (has(r.body, fmt::format("pass={}", kPassword))) return html("<p>Welcome back</p>");
  return html("<p>Wrong password</p>" + form);
}

// The real Chromium, told to take the page's test certificate, and without the PAM wrapper
// that is preloaded into the program.
fs::path browser_stage(const fs::path& dir, const std::string& chromium) {
  // Writes a wrapper script named "chromium". `exec` replaces the shell with the browser, so the
  // process that was started is the browser itself, and "$@" hands on the program's own arguments
  // unchanged.
  test::write_peer_file(dir / "chromium",
                        fmt::format("#!/bin/sh\nunset LD_PRELOAD\nexec '{}' --ignore-certificate-errors \"$@\"\n", chromium),
                        fs::perms::owner_all);
  return dir;
}

TEST(SignInChatEndToEnd, TheOwnersTapInTheChatFillsTheSavedLogin) {
  if (!fs::exists(test::kPamMatrix)) GTEST_FAIL() << "libpam-wrapper is missing: run scripts/install-deps --tests";
  // A missing browser skips the test, while a missing PAM wrapper above fails it.
  const auto chromium = platform::find_trusted_program("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";

  test::TestCa ca;
  // The certificate names "localhost" while the page is opened by address; the wrapper's flag
  // makes the browser accept it all the same.
  const test::TestCertificate cert = ca.issue({"localhost"});
  test::RawHttpServer bank(bank_page, test::RawTls{cert.cert_pem, cert.key_pem});
  // The same host and port with and without the scheme: the request reports the first as `origin`
  // and the second as `site`.
  const std::string origin = fmt::format("https://127.0.0.1:{}", bank.port());
  const std::string site = fmt::format("127.0.0.1:{}", bank.port());

  test::FakeProvider model;
  // Guards `bodies`, which the handler fills while the program runs and the test reads at the end.
  std::mutex mu;
  std::vector<Json> bodies;
  model.set_handler([&](const test::RecordedRequest& request) {
    // The side requests of a turn (first lines, decisions) carry no tools.
    if (test::is_step_line_request(request) || !has(request.body, "\"tools\""))
      return test::FakeProvider::chat_completion("-");
    // With `false` as the last argument a malformed body gives a discarded value instead of an
    // exception inside the handler.
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mu);
    bodies.push_back(body);
    // The tool result has to be looked for first. The follow-up request still contains the owner's
    // message, so with the checks swapped the model would call sign_in again and never finish.
    if (!tool_text(body, "call_signin").empty()) return test::FakeProvider::chat_completion("Signed in to your bank.");
    if (has(request.body, "sign in to my bank"))
      return test::FakeProvider::chat_tool_calls({{"call_signin", "computer_browser", R"({"operation":"sign_in"})"}});
    return test::FakeProvider::chat_completion("Hello.");
  });
  test::TelegramPeer bot;
  test::AccountPeers peers;
  test::TempDir stage;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  std::vector<std::string> env = peers.env();
  // Points the program at the scripted Bot API and at the folder with the browser wrapper; both
  // have to be in the environment before it starts.
  env.push_back("QUONVELLI_TELEGRAM_URL=" + bot.base_url());
  env.push_back("QUONVELLI_BROWSER_STAGE=" + browser_stage(stage.path(), *chromium).string());
  test::RunningProgram program(home, env);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  auto workspace = program.connect("workspace");
  auto window = program.connect("secure-login");
  ASSERT_TRUE(settings && island && workspace && window);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  // The vault, unlocked at the computer, holds the bank's login and one of another site.
  peers.answer({"right-pass"});
  const Json unlocked = island->call("vault_unlock", Json::object(), 60s);
  ASSERT_EQ(unlocked["ok"]["unlocked"], true) << unlocked.dump();
  // Empty `id` and `revision` mark a new item. A failed save is recorded and gives "" as the id,
  // so the later comparison of the saved logins fails too.
  auto save_login = [&](std::string title, std::string website, std::string user, std::string password) {
    const Json item = {{"id", ""},        {"kind", "login"}, {"title", title}, {"notes", ""},
                       {"fields", {{"username", user}, {"password", password}, {"website", website}}},
                       {"revision", ""}};
    const Json saved = island->call("vault_save", {{"item", item}});
    EXPECT_EQ(error_of(saved), "") << saved.dump();
    return saved.contains("ok") ? saved["ok"]["id"].get<std::string>() : std::string();
  };
  // The website is the full origin with its port, which is what the request is matched against.
  // The "Shop" login is there to show that other sites are left out.
  const std::string bank_login = save_login("Bank", origin, kUser, kPassword);
  save_login("Shop", "https://shop.example", "ada", "shop-pass");

  const Json draft{{"provider", "telegram"}, {"name", "Home bot"},        {"companionId", "quon"},
                   {"enabled", true},        {"config", Json::object()}, {"secrets", {{"token", bot.token()}}}};
  const std::string connection = test::save_channel(*settings, draft);
  ASSERT_FALSE(connection.empty());
  // Needs the connection's id, so it follows the save, and it comes before the owner's message so
  // that the sender is already allowed.
  test::allow_owner(home, connection, std::to_string(kOwner));
  Json listing;
  // `listing` is kept outside the lambda so that the last answer can be printed when the wait runs
  // out.
  ASSERT_TRUE(test::eventually([&] {
    listing = settings->call("channel_list");
    for (const auto& c : listing.value("ok", Json::array()))
      if (c["id"] == connection && test::channel_status_is(c, "Connected")) return true;
    return false;
  }, 30s)) << listing.dump();

  // The person left the companion's browser on the bank's page.
  const Json opened = workspace->call(
      "bot_browser_action", {{"companionId", "quon"}, {"action", "navigate"}, {"input", {{"url", bank.url("/")}}}}, 60s);
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();

  bot.push_message(kOwner, kOwner, "Please sign in to my bank");
  ASSERT_TRUE(window->next_event_named("secure-login-open", 60s)) << "no sign-in request opened";
  const Json request = window->call("secure_login_current")["ok"];
  ASSERT_TRUE(request.is_object()) << request.dump();
  EXPECT_EQ(request["surface"], "browser");
  EXPECT_EQ(request["origin"], origin);
  EXPECT_EQ(request["site"], site);
  // The vault was unlocked earlier from the island, so the request opens unlocked and lists its
  // matches at once.
  EXPECT_EQ(request["locked"], false);
  // Comparing the whole array also shows that a row holds nothing beyond these three values, so
  // the password is not sent to the window.
  Json only_the_bank = Json::array();
  only_the_bank.push_back({{"id", bank_login}, {"title", "Bank"}, {"username", kUser}});
  EXPECT_EQ(request["saved"], only_the_bank);
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // `expiresAt` is in milliseconds since the epoch. Read 5 s after opening, a 300 s wait has about
  // 295,000 ms left, whereas a 120 s wait could never exceed 120,000.
  EXPECT_GT(request["expiresAt"].get<std::int64_t>(), now_ms + 120'000) << "a chosen login waits the full 300 s";

  std::optional<test::TelegramPeer::Call> card;
  ASSERT_TRUE(test::eventually([&] {
    // The bot may have sent other messages, so the card is recognised by its keyboard together
    // with the start of its text.
    for (const auto& c : bot.calls("sendMessage"))
      if (c.body.contains("reply_markup") && c.body.value("text", "").starts_with("Approval needed: ")) card = c;
    return card.has_value();
  }, 60s)) << "no approval card reached the chat";
  const std::string card_text = card->body["text"];
  EXPECT_TRUE(has(card_text, site)) << card_text;
  // A reference into `card`, so `card` must not be assigned again while the buttons are in use.
  const auto& buttons = card->body["reply_markup"]["inline_keyboard"][0];
  ASSERT_FALSE(buttons.empty());
  EXPECT_EQ(buttons[0]["text"], "Allow once");
  const std::string allow = buttons[0]["callback_data"];
  ASSERT_TRUE(allow.ends_with(":allow")) << allow;
  ASSERT_TRUE(card->message_id.has_value());
  // The tap returns the button's data unchanged with the id of the message that carried it, as
  // Telegram does.
  bot.push_tap(kOwner, kOwner, *card->message_id, allow);

  ASSERT_TRUE(test::eventually([&] {
    // The model gives this text only once a request holds the result of `call_signin`, so its
    // arrival shows that the waiting tool call finished.
    for (const auto& t : bot.texts_to(kOwner))
      if (t == "Signed in to your bank.") return true;
    return false;
  }, 90s)) << "the turn did not go on after the tap";

  std::vector<std::string> posts;
  for (const auto& r : bank.requests())
    if (r.method == "POST") posts.push_back(r.body);
  // Exactly one POST, so the form was submitted once and with the right password at the first try.
  EXPECT_EQ(posts, std::vector<std::string>{fmt::format("user=ada%40example.com&pass={}", kPassword)});
  {
    // The last recorded request carries the tool result. It reports `saved` as false: the login
    // came from the vault and nothing new was typed to store.
    std::lock_guard lock(mu);
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(tool_text(bodies.back(), "call_signin"),
              fmt::format(R"({{"fill":true,"state":"done","saved":false,"note":"The sign-in form was submitted and the page left it. The values were never shown to you. Verify the page with view. If it asks for a code, ask the user to take control.","url":"{}/login"}})",
                          origin));
    for (const auto& body : bodies) EXPECT_FALSE(has(body.dump(), kPassword)) << "the model saw the password";
  }
  for (const auto& c : bot.calls()) EXPECT_FALSE(has(c.body.dump(), kPassword)) << "the chat saw the password";
  // The window never submitted anything; the tap in the chat settled the request, and the window
  // is told to close and finds no current request.
  EXPECT_TRUE(window->next_event_named("secure-login-close", 30s)) << "the window was not closed";
  EXPECT_EQ(window->call("secure_login_current")["ok"], nullptr);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
