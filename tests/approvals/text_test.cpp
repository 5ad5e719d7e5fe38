// Command classification, secret redaction and the text helpers of the approvals, as tables
// of ordinary and hostile inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/approvals/redaction.h"
#include "app/approvals/text.h"

namespace qv::approvals {
namespace {

struct RedactCase {
  std::string input;
  std::string shown;
};

TEST(Redaction, MasksSecretValuesInCommandLines) {
  const std::vector<RedactCase> cases = {
      {"deploy --token=abc123 --force", "deploy --token=[redacted] --force"},
      {"login --password hunter2", "login --password [redacted]"},
      {"login --password", "login --password"},
      // A flag in capitals carries the same secret.
      {"login --PASSWORD hunter2", "login --PASSWORD [redacted]"},
      {"tool --tokenfile x", "tool --token[redacted] x"},
      {"tool --api-key=k1;echo", "tool --api-key=[redacted];echo"},
      // A quoted value is masked to its closing quote, spaces and all.
      {"login --password \"correct horse battery\" --x", "login --password \"[redacted]\" --x"},
      {"login --secret='a b' next", "login --secret='[redacted]' next"},
      {"login --secret \"never closed", "login --secret \"[redacted]"},
      {R"(curl -H "Authorization: Bearer abc.def" https://x)", R"(curl -H "Authorization: Bearer [redacted]" https://x)"},
      // Every Bearer token, not only the first.
      {"Bearer one; Bearer two", "Bearer [redacted]; Bearer [redacted]"},
      {"key=xsk-ABCDEF rest", "key=x[redacted] rest"},
      {"use ghp_0123456789abcdef and github_pat_11AA_bb", "use [redacted] and [redacted]"},
      {"slack xoxb-1-2-3 xoxp-9-8,", "slack [redacted] [redacted],"},
      {"aws AKIAIOSFODNN7EXAMPLE)", "aws [redacted])"},
      {"bare sk- then sk-real", "bare sk- then sk-real"},
      {"Bearer", "Bearer"},
      {"tab\t--token\tv", "tab\t--token\t[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_command_secrets(c.input), c.shown) << c.input;
}

// Every other way a command line or a card's text carries a secret: the scheme's spaces and
// case, a header's name, a user's password beside the user, a variable set for the command.
TEST(Redaction, MasksSecretsInEveryWritingACommandGivesThem) {
  const std::vector<RedactCase> cases = {
      {R"(curl -H "Authorization:  Bearer  x" https://h)", R"(curl -H "Authorization:  Bearer  [redacted]" https://h)"},
      {"auth: bearer x", "auth: bearer [redacted]"},
      {"curl -H 'authorization: bearer x' https://h", "curl -H 'authorization: bearer [redacted]' https://h"},
      {"curl -u bob:x https://h", "curl -u bob:[redacted] https://h"},
      {"curl -ubob:x https://h", "curl -ubob:[redacted] https://h"},
      {"curl --user=bob:x https://h", "curl --user=bob:[redacted] https://h"},
      {"git clone https://bob:x@host/repo.git", "git clone https://bob:[redacted]@host/repo.git"},
      {"open \"https://bob:p@ss@host/\" now", "open \"https://bob:[redacted]@host/\" now"},
      {"login --PASSWORD x --Token=y", "login --PASSWORD [redacted] --Token=[redacted]"},
      {"mysql -u root -px db", "mysql -u root -p[redacted] db"},
      {"sshpass -p x ssh host", "sshpass -p [redacted] ssh host"},
      {"PASSWORD=x API_KEY=y cmd", "PASSWORD=[redacted] API_KEY=[redacted] cmd"},
      {"export GITHUB_TOKEN='a b'; run", "export GITHUB_TOKEN='[redacted]'; run"},
      {"curl 'https://h/?access_token=x&page=2'", "curl 'https://h/?access_token=[redacted]&page=2'"},
      {R"(curl -H "X-Api-Key: x" https://h)", R"(curl -H "X-Api-Key: [redacted]" https://h)"},
      {R"(curl -H "Authorization: Basic Ym9iOng=" https://h)", R"(curl -H "Authorization: Basic [redacted]" https://h)"},
      {"Authorization: Basic Ym9iOng=\nnext line", "Authorization: Basic [redacted]\nnext line"},
      {R"(curl -d '{"password":"x","user":"bob"}' https://h)", R"(curl -d '{"password":"[redacted]","user":"bob"}' https://h)"},
      // What carries no secret stays as it is.
      {"git push -u origin main", "git push -u origin main"},
      {"find . -print -perm 644", "find . -print -perm 644"},
      {"mkdir -p build/out", "mkdir -p build/out"},
      {"open https://example.com/a:b", "open https://example.com/a:b"},
      {"MODE=fast make", "MODE=fast make"},
      {"echo key: value", "echo key: value"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_command_secrets(c.input), c.shown) << c.input;
}

TEST(Redaction, TokenShapesStopAfterThirtyTwoPerKind) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "ghp_x ";
  const std::string shown = redact_command_secrets(text);
  std::size_t masked = 0;
  for (std::size_t p = 0; (p = shown.find("[redacted]", p)) != std::string::npos; p += 10) ++masked;
  EXPECT_EQ(masked, 32u);
}

TEST(Redaction, MasksSecretNamedMembersWhateverTheirValue) {
  const OrderedJson input = OrderedJson::parse(
      R"({"Client-Secret":12,"session_id":{"a":1},"note":"run --token=t1 now","list":["Bearer zz"],"n":3,"ok":true,
          "nested":{"apiKey":"x","cookies":[1]}})");
  const OrderedJson shown = redact_secret_values(input);
  EXPECT_EQ(shown.dump(),
            R"({"Client-Secret":"[redacted]","session_id":"[redacted]","note":"run --token=[redacted] now",)"
            R"("list":["Bearer [redacted]"],"n":3,"ok":true,"nested":{"apiKey":"[redacted]","cookies":"[redacted]"}})");
}

TEST(Redaction, DeepInputsAreMaskedWholeInsteadOfRecursingWithoutEnd) {
  OrderedJson deep = "--token=inner";
  for (int i = 0; i < 5000; ++i) deep = OrderedJson::array({deep});
  const OrderedJson shown = redact_secret_values(deep);
  EXPECT_EQ(shown.dump().find("inner"), std::string::npos);
  const std::string canonical = canonical_json(deep);
  EXPECT_EQ(canonical.find("inner"), std::string::npos);
  EXPECT_NE(canonical.find("null"), std::string::npos);
}

TEST(Redaction, DestructiveCommands) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"rm -rf x", true},          {"rm\t-rf x", true},     {"rm\n-rf x", true},       {"sudo rm  x", true},
      {"DROP TABLE users", true},  {"drop\ttable t", true}, {"drop\n\ntable t", true}, {"format c:", true},
      {"formatting", false},       {"Remove the file", false}, {"rmdir a", true},      {"truncate\u00a0-s 0 f", true},
      {"npm test", false},         {"shutdown now", true},  {"ls -la", false},         {"mkfs.ext4 /dev/x", true},
  };
  for (const auto& [command, destructive] : cases) EXPECT_EQ(is_destructive_command(command), destructive) << command;
}

TEST(CommandClassification, ReadOnlyCommands) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"git status", true},
      {"GIT.EXE log --oneline", true},
      {"git push", false},
      {"git --version", false},
      {"git status | more", false},
      {"cat notes.txt > out", false},
      {"rg --pre cat x", false},
      {"git log --output=file", false},
      {"python -V", true},
      {"python script.py", false},
      {"", false},
      {"   ", false},
      {"dir", true},
      {"/usr/bin/ls", false},
      {"find . -delete", false},
      {"ls; rm -rf /", false},
      {"ls $(rm x)", false},
      {"cargo tree", true},
      {"node --version", true},
      {"'git' status", true},
      {"ls\nrm -rf /", false},
  };
  for (const auto& [command, safe] : cases) EXPECT_EQ(safe_read_command(command), safe) << command;
}

TEST(CommandClassification, PlainCommandsAndWords) {
  EXPECT_FALSE(is_plain_command(""));
  EXPECT_FALSE(is_plain_command(" \t"));
  EXPECT_TRUE(is_plain_command("npm test"));
  for (std::string bad : {"a\nb", "a\rb", "a$b", "a&b", "a;b", "a<b", "a>b", "a|b", "a`b`"})
    EXPECT_FALSE(is_plain_command(bad)) << bad;
  EXPECT_EQ(split_command_words("git add .; git commit -m x | tee log"),
            (std::vector<std::string>{"git", "add", ".", "git", "commit", "-m", "x", "tee", "log"}));
  EXPECT_EQ(split_command_words("  (a&&b)`c` "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split_command_words("x>y $z"), (std::vector<std::string>{"x>y", "$z"}));
}

TEST(CommandClassification, ProgramNamesAsBashRunsThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"curl", "curl"},       {"C:\\Tools\\curl.exe", "curl"}, {"/usr/bin/wget", "wget"}, {"c\\url", "curl"},
      {"'cu'rl", "curl"},     {"\"curl\"", "curl"},            {"Invoke-WebRequest", "invoke-webrequest"},
      {"s\"s\"h", "ssh"},
  };
  for (const auto& [word, name] : cases) {
    const auto names = program_names(word);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << word;
  }
}

TEST(TextHelpers, RulePathsAndReasons) {
  EXPECT_EQ(normalize_rule_path("C:\\Work\\"), "c:/work");
  EXPECT_EQ(normalize_rule_path("/home//me/./src/"), "/home/me/src");
  EXPECT_TRUE(is_plain_absolute_path("c:/work"));
  EXPECT_TRUE(is_plain_absolute_path("/home/me"));
  EXPECT_FALSE(is_plain_absolute_path("work/notes"));
  EXPECT_FALSE(is_plain_absolute_path("/home/me/../etc"));

  EXPECT_EQ(clean_reason_text("two\twords\nhere  "), "two words here");
  EXPECT_FALSE(clean_reason_text(std::nullopt).has_value());
  std::string long_reason(499, 'a');
  long_reason += "\u00e9\u00e9\u00e9";  // crosses the 500-byte cut inside a character
  const auto cut = clean_reason_text(long_reason);
  EXPECT_EQ(cut->size(), 499u);
  const std::string six_hundred(600, 'b');
  EXPECT_EQ(clean_reason_text(six_hundred)->size(), 500u);
}

TEST(TextHelpers, CanonicalJsonSortsKeysAtEveryDepth) {
  const OrderedJson value = OrderedJson::parse(R"({"b":{"d":1,"c":[3,{"z":0,"y":1}]},"a":"x"})");
  EXPECT_EQ(canonical_json(value), R"({"a":"x","b":{"c":[3,{"y":1,"z":0}],"d":1}})");
}

TEST(TextHelpers, CommandPrefixesAndHosts) {
  EXPECT_EQ(command_rule_prefix("npm test"), "npm test");
  EXPECT_EQ(command_rule_prefix("ls -la"), "ls");
  EXPECT_EQ(command_rule_prefix("git commit -m x"), "git commit");
  EXPECT_FALSE(command_rule_prefix("ls; rm x").has_value());
  EXPECT_FALSE(command_rule_prefix(" ").has_value());

  const std::vector<std::pair<std::string, std::optional<std::string>>> hosts = {
      {"https://api.example.com/v1", "api.example.com"},
      {"https://evil.example?.trusted.com", "evil.example"},
      {"https://evil.example#.trusted.com", "evil.example"},
      {"https://trusted.com@evil.example/x", "evil.example"},
      {"https://EVIL.Example:8443/", "evil.example"},
      {"http://[::1]:80/", "[::1]"},
      {"notaurl", std::nullopt},
      {"https:///nohost", std::nullopt},
  };
  for (const auto& [address, host] : hosts) EXPECT_EQ(url_host(address), host) << address;
}

}  // namespace
}  // namespace qv::approvals
