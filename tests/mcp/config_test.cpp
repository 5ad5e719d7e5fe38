/*
 * Pins how an mcp.json text is parsed, saved and read back, and how secrets are named and kept out
 * of error messages. Small builders produce the JSON, and a table pairs each text with the
 * sentence the parser must answer, or with nothing when it must parse. The file tests then go
 * through save and read in a temporary folder, where a save validates first and replaces the file
 * only if the text passes. The last tests need no file: they turn server and key names into secret
 * names, read references, and look for a secret in many encodings.
 */
#include "app/mcp/config.h"

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/core/base64.h"
#include "tests/support/byte_formats.h"
#include "tests/support/temp_dir.h"

namespace qv::mcp {
namespace {

// Takes the members of the servers object without their outer braces, so an empty string gives an
// empty object. The text before the servers is 16 characters long, an offset one of the cases uses
// to insert a server at the front.
std::string doc(const std::string& servers) { return "{\"mcpServers\": {" + servers + "}}"; }

// The two-digit names s00, s01 and so on are distinct and valid. Distinct names matter because a
// repeated key would collapse into one server and the count would come out lower than n.
std::string n_servers(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{}\"s{:02}\": {{\"command\": \"node\"}}", i ? "," : "", i);
  return doc(out);
}

// A valid document padded with spaces to exactly `bytes` bytes.
std::string padded(std::size_t bytes) {
  // The size asked for must be at least that of the base document. The subtraction is unsigned, so
  // a smaller number would wrap round to a huge count and the string constructor would throw.
  std::string base = doc("\"a\": {\"command\": \"node\"}");
  // White space after the closing brace is still valid JSON, so two padded documents differ in
  // size alone and the 64 KB limit is the one rule they can break.
  return base + std::string(bytes - base.size(), ' ');
}

// The shared tail of the reference errors. A case puts the server name and the offending key in
// front, as in "MCP server a: K must refer to...".
const std::string kRefMessage =
    "must refer to an environment variable as ${NAME} or to 1Password as op://vault/item/field; store secrets "
    "outside mcp.json.";

// One row of the table: a text and the answer it must get. An empty error means the text has to
// parse, so a row can't express a failure with an empty message.
struct Case {
  std::string label;
  std::string text;
  std::string error;  // empty: parses
  bool prefix = false;  // the error only starts with `error`
};

// Many rows pin the order of the checks as well as their wording, because an input that breaks two
// rules must answer with the expected one. Moving a check in the parser can therefore fail a row
// whose own rule did not change.
TEST(ParseMcpConfig, RefusesEveryFormTheRulesNameAndPassesTheRest) {
  const std::string name65(65, 'n');
  // The first six characters bring in both letter cases, a digit, a hyphen and an underscore. With
  // 58 more that makes 64, the longest name accepted, while name65 is one too long.
  const std::string name64 = "a-b_C9" + std::string(58, 'x');
  // Two rows depend on order. The one with 21 servers inserts "bad name" at offset 16, just inside
  // the servers object, and expects the count error, so the count is checked before names. The
  // Alpha row writes alpha first, yet the error names Alpha, because servers are checked in byte
  // order and 'A' (0x41) sorts before 'a' (0x61). Both servers there name a shell, so either could
  // have been reported.
  const std::vector<Case> cases = {
      {"exactly 64 KB", padded(65'536), ""},
      {"one byte past 64 KB", padded(65'537), "MCP configuration exceeds 64 KB."},
      {"not JSON", "{\"mcpServers\": ", "Invalid MCP JSON: ", true},
      {"syntax message has line and column", "{\n  \"mcpServers\": x}", "Invalid MCP JSON: parse error at line 2, column", true},
      {"array on top", "[]", "MCP JSON needs an mcpServers object."},
      {"string on top", "\"x\"", "MCP JSON needs an mcpServers object."},
      {"number on top", "3", "MCP JSON needs an mcpServers object."},
      {"missing mcpServers", "{\"servers\": {}}", "MCP JSON needs an mcpServers object."},
      {"mcpServers not an object", "{\"mcpServers\": []}", "MCP JSON needs an mcpServers object."},
      {"empty servers", doc(""), ""},
      {"the text a missing file reads as", empty_mcp_config_text(), ""},
      {"server not an object", doc("\"a\": 3"), "Invalid MCP server: ", true},
      {"number for command", doc("\"a\": {\"command\": 1}"), "Invalid MCP server: ", true},
      {"string for args", doc("\"a\": {\"command\": \"node\", \"args\": \"x\"}"), "Invalid MCP server: ", true},
      {"number in args", doc("\"a\": {\"command\": \"node\", \"args\": [1]}"), "Invalid MCP server: ", true},
      {"number in env", doc("\"a\": {\"command\": \"node\", \"env\": {\"K\": 1}}"), "Invalid MCP server: ", true},
      {"string for enabled", doc("\"a\": {\"command\": \"node\", \"enabled\": \"no\"}"), "Invalid MCP server: ", true},
      {"20 servers", n_servers(20), ""},
      {"21 servers, before any name check", n_servers(20).replace(16, 0, "\"bad name\": {\"command\": \"node\"},"),
       "Configure at most 20 MCP servers."},
      {"Alpha checked before alpha", doc("\"alpha\": {\"command\": \"sh\"}, \"Alpha\": {\"command\": \"bash\"}"),
       "MCP server Alpha: configure a server executable directly, without a shell."},
      {"name with a space", doc("\"my server\": {\"command\": \"node\"}"),
       "MCP server name \"my server\" must use 1–64 letters, digits, _ or -."},
      {"name of 65", doc("\"" + name65 + "\": {\"command\": \"node\"}"),
       "MCP server name \"" + name65 + "\" must use 1–64 letters, digits, _ or -."},
      {"name with a quote is escaped", doc("\"a\\\"b\": {\"command\": \"node\"}"),
       "MCP server name \"a\\\"b\" must use 1–64 letters, digits, _ or -."},
      {"empty name", doc("\"\": {\"command\": \"node\"}"), "MCP server name \"\" must use 1–64 letters, digits, _ or -."},
      {"name of 64", doc("\"" + name64 + "\": {\"command\": \"node\"}"), ""},
      {"blank command", doc("\"a\": {\"command\": \"   \"}"), "MCP server a: command and url cannot be empty."},
      {"blank url beside a command", doc("\"a\": {\"command\": \"node\", \"url\": \"\"}"),
       "MCP server a: command and url cannot be empty."},
      {"both", doc("\"a\": {\"command\": \"node\", \"url\": \"https://x.test/mcp\"}"),
       "MCP server a: set exactly one of command or url."},
      {"neither", doc("\"a\": {\"args\": []}"), "MCP server a: set exactly one of command or url."},
      {"null command and url are not stated", doc("\"a\": {\"command\": null, \"url\": null}"),
       "MCP server a: set exactly one of command or url."},
      {"cmd.exe by path", doc("\"a\": {\"command\": \"C:\\\\Windows\\\\System32\\\\cmd.exe\"}"),
       "MCP server a: configure a server executable directly, without a shell."},
      {"CMD.EXE", doc("\"a\": {\"command\": \"CMD.EXE\"}"),
       "MCP server a: configure a server executable directly, without a shell."},
      {"/usr/bin/bash", doc("\"a\": {\"command\": \"/usr/bin/bash\"}"),
       "MCP server a: configure a server executable directly, without a shell."},
      {"pwsh", doc("\"a\": {\"command\": \"pwsh\"}"),
       "MCP server a: configure a server executable directly, without a shell."},
      {"bash.exe passes", doc("\"a\": {\"command\": \"bash.exe\"}"), ""},
      {"node passes", doc("\"a\": {\"command\": \"node\", \"type\": \"stdio\"}"), ""},
      {"https type on a url server", doc("\"a\": {\"url\": \"https://x.test/mcp\", \"type\": \"https\"}"),
       "MCP server a: type must be http."},
      {"STDIO type", doc("\"a\": {\"command\": \"node\", \"type\": \"STDIO\"}"), "MCP server a: type must be stdio."},
      {"http type passes", doc("\"a\": {\"url\": \"http://127.0.0.1:9/mcp\", \"type\": \"http\"}"), ""},
      {"unparsable url", doc("\"a\": {\"url\": \"not a url\"}"), "MCP server a: invalid URL: ", true},
      {"ws url", doc("\"a\": {\"url\": \"ws://x.test/mcp\"}"),
       "MCP server a: use an http/https URL without embedded credentials."},
      {"wss url", doc("\"a\": {\"url\": \"wss://x.test/mcp\"}"),
       "MCP server a: use an http/https URL without embedded credentials."},
      {"credentials in url", doc("\"a\": {\"url\": \"https://u:p@x.test/mcp\"}"),
       "MCP server a: use an http/https URL without embedded credentials."},
      {"user only in url", doc("\"a\": {\"url\": \"https://u@x.test/mcp\"}"),
       "MCP server a: use an http/https URL without embedded credentials."},
      {"headers on a command server", doc("\"a\": {\"command\": \"node\", \"headers\": {\"X\": \"${TOKEN}\"}}"),
       "MCP server a: headers only apply to HTTP servers."},
      {"env value 1", doc("\"a\": {\"command\": \"node\", \"env\": {\"API_KEY\": \"1\"}}"),
       "MCP server a: API_KEY " + kRefMessage},
      {"Bearer before a reference", doc("\"a\": {\"url\": \"https://x.test\", \"headers\": {\"Authorization\": \"Bearer ${T}\"}}"),
       "MCP server a: Authorization " + kRefMessage},
      {"secret placeholder", doc("\"a\": {\"command\": \"node\", \"env\": {\"K\": \"${secret:K}\"}}"),
       "MCP server a: K " + kRefMessage},
      {"spaces around a reference", doc("\"a\": {\"command\": \"node\", \"env\": {\"K\": \" ${K}\"}}"),
       "MCP server a: K " + kRefMessage},
      {"empty reference name", doc("\"a\": {\"command\": \"node\", \"env\": {\"K\": \"${}\"}}"),
       "MCP server a: K " + kRefMessage},
      {"op reference with two parts", doc("\"a\": {\"command\": \"node\", \"env\": {\"K\": \"op://vault/item\"}}"),
       "MCP server a: K " + kRefMessage},
      {"op reference with a quote", doc("\"a\": {\"command\": \"node\", \"env\": {\"K\": \"op://v/i/f'\"}}"),
       "MCP server a: K " + kRefMessage},
      {"env on a url server is checked", doc("\"a\": {\"url\": \"https://x.test\", \"env\": {\"K\": \"plain\"}}"),
       "MCP server a: K " + kRefMessage},
      {"good references", doc("\"a\": {\"url\": \"https://x.test/mcp\", \"env\": {\"K\": \"${K_1}\"}, "
                              "\"headers\": {\"Authorization\": \"op://Private/GitHub/token\"}}"), ""},
      {"unknown key ignored, disabled parses", doc("\"a\": {\"command\": \"node\", \"description\": 1, \"enabled\": false}"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The result is kept in a variable because both branches below read it, once for success and
    // once for its message.
    auto parsed = parse_mcp_config(c.text);
    if (c.error.empty()) {
      // The message is read only when parsing failed, since a successful result has no error to
      // show.
      EXPECT_TRUE(parsed.ok()) << (parsed ? "" : parsed.error().message);
    } else {
      // A text that parses when it should not ends the whole test here, because reading the error
      // below needs a failed result. The rows after it are then not run.
      ASSERT_FALSE(parsed.ok());
      // Rows marked as prefix are those whose message continues with further detail, such as the
      // column of a syntax error, which the table leaves open.
      if (c.prefix) EXPECT_TRUE(parsed.error().message.starts_with(c.error)) << parsed.error().message;
      else EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

// A repeated server replaces the earlier one as a whole and is not merged with it. The second beta
// has neither args nor cwd, so finding the first one's values would show a merge.
TEST(ParseMcpConfig, FillsDefaultsKeepsLastOfARepeatedKeyAndOrdersByBytes) {
  // The first beta also has a null for enabled, which must not be refused as a wrong type even
  // though that entry is later replaced.
  auto parsed = parse_mcp_config(doc(
      "\"beta\": {\"command\": \"node\", \"args\": [\"x\", \"y\"], \"cwd\": \"/tmp\", \"enabled\": null},"
      "\"Zed\": {\"url\": \"https://x.test/mcp\", \"headers\": {\"H\": \"${H}\"}},"
      "\"beta\": {\"command\": \"deno\", \"enabled\": false}"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  std::vector<std::string> names;
  for (const auto& [name, server] : *parsed) names.push_back(name);
  // Byte order puts capitals first: 'Z' is 0x5A and 'b' is 0x62, so Zed comes before beta although
  // the text names beta first.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "beta"}));
  const auto& beta = parsed->at("beta");
  EXPECT_EQ(beta.command, "deno");
  EXPECT_TRUE(beta.args.empty());
  EXPECT_FALSE(beta.cwd);
  EXPECT_FALSE(beta.is_enabled());
  const auto& zed = parsed->at("Zed");
  // Zed does not state enabled at all, and a server without the switch counts as on.
  EXPECT_TRUE(zed.is_enabled());
  // Parsing leaves the reference as written. Looking up its value is a later step, so a parsed
  // configuration holds no secret.
  EXPECT_EQ(zed.headers.at("H"), "${H}");
}

TEST(McpConfigFile, MissingFileReadsEmptyAndSaveWritesTheTextUnchangedOrNothing) {
  test::TempDir dir;
  // The folder is not created here. Reading has to cope with its absence, and the first save has
  // to create it.
  auto data = dir.path() / "data";
  auto empty = read_mcp_config(data);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "{\n  \"mcpServers\": {}\n}\n");

  // The extra member, the uneven line break and b standing before a would not all survive parsing
  // and writing out again, so this text shows that save stores the caller's bytes.
  const std::string text = "{\"x\": 1,\n \"mcpServers\": {\"b\": {\"command\": \"node\"}, \"a\": {\"url\": \"https://x.test\"}}}";
  ASSERT_TRUE(save_mcp_config(data, text).ok());
  EXPECT_EQ(*read_mcp_config(data), text);

  // The shell command makes the text invalid. Validation has to come before the write, or the good
  // file from the previous save would be lost.
  auto refused = save_mcp_config(data, doc("\"a\": {\"command\": \"bash\"}"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "MCP server a: configure a server executable directly, without a shell.");
  EXPECT_EQ(*read_mcp_config(data), text);
  // The write went through a temporary beside the file, and none is left.
  std::vector<std::string> left;
  // Listing the folder after one good and one refused save shows that neither leaves a second file
  // behind.
  for (const auto& e : std::filesystem::directory_iterator(data)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"mcp.json"}));
}

TEST(McpConfigFile, SaveReplacesTheFileByRenameSoAnOpenReaderKeepsTheOldText) {
  test::TempDir dir;
  auto data = dir.path() / "data";
  const std::string first = doc("\"a\": {\"command\": \"node\"}");
  ASSERT_TRUE(save_mcp_config(data, first).ok());
  // The stream is opened before the second save but read only after it. It holds on to the file
  // that had the name at that moment, which a rename leaves intact.
  std::ifstream before(data / "mcp.json");
  ASSERT_TRUE(save_mcp_config(data, doc("\"b\": {\"command\": \"deno\"}")).ok());
  // The extra parentheses round the first iterator keep the compiler from reading this line as a
  // function declaration.
  std::string seen((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, first);  // an in-place rewrite would have truncated what the reader sees
}

// Server and key are joined by an underscore, letters are raised to capitals, and a hyphen or a
// dot becomes an underscore.
TEST(McpConfigText, SecretNamesAndReferences) {
  EXPECT_EQ(mcp_env_secret_name("github", "TOKEN"), "GITHUB_TOKEN");
  EXPECT_EQ(mcp_env_secret_name("my-server", "api.key9"), "MY_SERVER_API_KEY9");
  // The full name would have 60 + 1 + 7 = 68 characters and is cut to 64. Two long names that
  // differ only past the cut therefore give the same secret name.
  EXPECT_EQ(mcp_env_secret_name(std::string(60, 's'), "LONGKEY").size(), 64u);
  EXPECT_EQ(env_reference_name("${GITHUB_TOKEN}"), "GITHUB_TOKEN");
  // A reference has to fill the whole string, so a space after it or a letter before it is enough
  // to refuse it. The name inside may not be empty or hold a hyphen or a colon.
  for (std::string_view bad : {"${}", "$GITHUB", "${A-B}", "${A} ", "x${A}", "${secret:A}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(env_reference_name(bad));
  }
}

TEST(McpConfigText, RedactionCoversEveryFormOfTheSecretAndCutsAt500) {
  // The quote, slash, plus and space are characters that JSON, form or percent encoding write
  // differently, so the encoded forms really differ from the plain text. The colon splits off a
  // part that has to be hidden on its own too.
  const std::string secret = "Bearer: s3cr\"et/+ x";
  // Keeps the space that follows the colon, which is why its form-encoded version below begins
  // with a plus sign.
  const std::string after = " s3cr\"et/+ x";
  struct Form {
    std::string label;
    std::string shown;
  };
  // Base64 works in groups of three bytes, so one extra byte in front shifts the grouping and
  // changes the characters throughout. That is why the secret inside a longer encoded text needs a
  // row of its own and is not found by searching for its usual base64 form.
  const std::vector<Form> forms = {
      {"as is", secret},
      {"after its colon", after},
      {"base64", base64_encode(secret)},
      {"base64 of the part after the colon", base64_encode(after)},
      {"json escaped", "Bearer: s3cr\\\"et/+ x"},
      {"form encoded", "Bearer%3A+s3cr%22et%2F%2B+x"},
      {"form encoded after colon", "+s3cr%22et%2F%2B+x"},
      {"every character as \\u", test::each_byte(secret, "\\u{:04X}")},
      {"percent-encoded, small hex", test::each_byte(secret, "%{:02x}")},
      {"hex with colons", test::each_byte(after, "{:02x}:")},
      {"hex character references", test::each_byte(secret, "&#x{:x};")},
      {"base64 one byte into a longer text", base64_encode("x" + secret)},
      {"a soft hyphen inside", "Bearer: s3cr\"e\u00adt/+ x"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.label);
    // The empty string in the list of secrets has to be skipped: it occurs at each position of a
    // text, so replacing it would destroy the message.
    std::string out = redact_mcp_error("server said <" + f.shown + "> back", {"", secret});
    EXPECT_EQ(out.find(f.shown), std::string::npos) << out;
    EXPECT_NE(out.find("[redacted]"), std::string::npos) << out;
    // The words before the secret must survive, so a redaction that blanks the whole message would
    // fail.
    EXPECT_TRUE(out.starts_with("server said <")) << out;
  }
  // Exactly 500 characters is still within the limit, so nothing is cut and no mark is added.
  EXPECT_EQ(redact_mcp_error(std::string(500, 'e'), {}), std::string(500, 'e'));
  // With two accented letters this makes 501 characters but 503 bytes. The result keeps 499 + 1 =
  // 500 characters before the mark, so the limit counts characters; a cut at 500 bytes would split
  // the first é in half.
  std::string long_text(499, 'e');
  long_text += "éé";
  EXPECT_EQ(redact_mcp_error(long_text, {}), std::string(499, 'e') + "é… [cut]");
}

}  // namespace
}  // namespace qv::mcp
