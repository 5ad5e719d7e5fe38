// Portuguese phonemes: the real espeak-ng on sentences, the request text's cleaning and
// limit, scripted stand-ins for output cleaning, failures and a child that never answers (on
// a test clock), and the installation from a verified installer through a stand-in unpacker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "app/core/utf8.h"
#include "app/platform/sha256.h"
#include "app/speech/phonemes.h"
#include "tests/support/acl.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/temp_dir.h"

namespace qv::speech {
namespace {

namespace fs = std::filesystem;

// A stand-in program: a shell script laid out as an installation under `root`.
EspeakInstall stand_in(const fs::path& root, const std::string& body) {
  const fs::path data = root / "lib" / "x86_64-linux-gnu" / "espeak-ng-data";
  fs::create_directories(root / "bin");
  fs::create_directories(data);
  std::ofstream(data / "pt_dict") << "dict";
  const fs::path program = root / "bin" / "espeak-ng";
  // The temporary stream is closed at the end of the statement. The script is therefore complete,
  // and no longer open for writing, when it is started; Linux refuses to execute a file that is
  // still open for writing.
  std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
  ::chmod(program.c_str(), 0755);
  return EspeakInstall{program, data};
}

TEST(PhonemeText, ControlCharactersBecomeSpacesAndTheLimitIsInCharacters) {
  struct Case {
    std::string text;
    std::string expected;  // "" for "Nothing to read aloud."
  };
  // 2,000 characters but 2,001 bytes, because "é" takes two in UTF-8. A limit counted in bytes
  // would refuse it.
  const std::string two_thousand = std::string(1'999, 'a') + "é";
  // The DEL literal is split because a hex escape would otherwise swallow the following "b"; C2 85
  // is the control character U+0085. Padding around a text of full length is trimmed before the
  // limit is applied, and one character more is refused with the same message as empty text.
  const std::vector<Case> cases = {
      {"  Olá,\nbom dia\t!  ", "Olá, bom dia !"},
      {"a\x7f" "b\xc2\x85" "c", "a b c"},
      {" \n\r\t ", ""},
      {"", ""},
      {two_thousand, two_thousand},
      {"  " + two_thousand + "\n", two_thousand},
      {two_thousand + "b", ""},
  };
  for (const auto& c : cases) {
    auto got = phoneme_request_text(c.text);
    EXPECT_EQ(got.ok() ? *got : "", c.expected) << c.text.substr(0, 40);
    if (!got.ok()) {
      EXPECT_EQ(got.error().message, "Nothing to read aloud.");
    }
  }
}

TEST(Phonemes, TheRealEspeakNgReadsPortuguese) {
  auto install = find_espeak_install("/usr");
  ASSERT_TRUE(install) << "espeak-ng and its Portuguese dictionary are installed by scripts/install-deps --tests";
  // The install folder does not exist, so ensure can succeed only through the system's program.
  Phonemes phonemes(PhonemeSources{.system_root = "/usr", .install_folder = "/nonexistent/1.52.0"});
  auto found = phonemes.ensure();
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->program, "/usr/bin/espeak-ng");

  struct Case {
    const char* text;
    std::size_t lines;  // one line per clause
  };
  // The second text has three clauses, "Olá.", "Bom dia," and "como vai?", so the comma ends a
  // line as well.
  for (const Case& c : std::vector<Case>{{"Olá.", 1}, {"Olá. Bom dia, como vai?", 3}, {"Obrigado", 1}}) {
    auto lines = phonemes.phonemize(*found, c.text);
    ASSERT_TRUE(lines.ok()) << lines.error().message;
    EXPECT_EQ(lines->size(), c.lines) << c.text;
    for (const auto& line : *lines) {
      EXPECT_NE(line.find("\xCB\x88"), std::string::npos) << "IPA stress mark in " << line;
      EXPECT_EQ(line, trim(line));
    }
  }
  // The literal is split before "a", which is a hex digit and would otherwise become part of the
  // escape. CB 88 is the stress mark U+02C8.
  EXPECT_EQ(*phonemes.phonemize(*found, "Olá."), (std::vector<std::string>{"ol\xCB\x88" "a"}));
  // Ties join the letters of one sound.
  const auto joined = phonemes.phonemize(*found, "Bom dia");
  ASSERT_TRUE(joined.ok());
  EXPECT_NE((*joined)[0].find("d^"), std::string::npos) << (*joined)[0];
  // Bytes that are not UTF-8 still give text that is.
  auto odd = phonemes.phonemize(*found, "ol\xff\xfe");
  ASSERT_TRUE(odd.ok()) << odd.error().message;
  for (const auto& line : *odd) EXPECT_TRUE(is_valid_utf8(line));
}

TEST(Phonemes, StandInsShowTheCommandLineTheOutputCleaningAndTheFailures) {
  test::TempDir dir;
  Phonemes phonemes(PhonemeSources{.system_root = dir.path() / "none", .install_folder = dir.path() / "none"});

  const fs::path args = dir.path() / "args", input = dir.path() / "input";
  // The script writes its arguments one per line, saves its input, and then prints lines with
  // carriage returns, outer spaces and blanks between them. Cleaning leaves "a^b" and "c": the tie
  // inside a line is kept.
  auto echoing = stand_in(dir.path() / "echo", "printf '%s\\n' \"$@\" > " + args.string() + "; cat > " + input.string() +
                                                   "; printf '\\r\\n  a^b  \\r\\n\\n\\n c \\n'");
  auto lines = phonemes.phonemize(echoing, "Olá");
  ASSERT_TRUE(lines.ok()) << lines.error().message;
  EXPECT_EQ(*lines, (std::vector<std::string>{"a^b", "c"}));
  std::ifstream a(args);
  std::string seen((std::istreambuf_iterator<char>(a)), {});
  // The path argument is the folder that contains espeak-ng-data, not the data folder itself.
  EXPECT_EQ(seen, "--path=" + (dir.path() / "echo" / "lib" / "x86_64-linux-gnu").string() +
                      "\n-q\n-v\npt-br\n--ipa\n--tie=^\n");
  std::ifstream i(input);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(i)), {}), "Olá") << "no line end added";

  // No output with exit status 0 is an empty list, not an error. These scripts read all their
  // input first, so writing the text to them does not meet a closed pipe.
  EXPECT_EQ(phonemes.phonemize(stand_in(dir.path() / "silent", "cat >/dev/null"), "x")->size(), 0u);
  EXPECT_EQ(phonemes.phonemize(stand_in(dir.path() / "fails", "cat >/dev/null; exit 3"), "x").error().message,
            "espeak-ng could not read this text.");
  EspeakInstall missing{dir.path() / "no-such-program", dir.path() / "data"};
  EXPECT_TRUE(phonemes.phonemize(missing, "x").error().message.starts_with("Could not start espeak-ng: "));

  // A child that never exits is killed once 30 s have passed on the clock.
  std::atomic<std::uint64_t> now{0};
  // Each read of this clock moves it on by 1,000 ms, so 30 s go by after about thirty reads and
  // the test does not wait for them.
  Phonemes timed(PhonemeSources{}, Clock{[&now] { return now += 1'000; }});
  // With exec the sleep takes the shell's place, so the process that gets killed is the sleep
  // itself and no grandchild stays behind holding the output open.
  auto hung = timed.phonemize(stand_in(dir.path() / "hung", "cat >/dev/null; exec sleep 1000"), "x");
  EXPECT_EQ(hung.error().message, "espeak-ng stopped answering.");
}

// The installation folders are fixed places: a program in one another account may change
// never runs.
TEST(Phonemes, AnInstallationAnotherAccountMayChangeIsPassedOver) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool found;
  };
  const std::vector<Case> cases = {
      {"the user's own", [](const fs::path&) {}, true},
      {"a program folder an ACL lets another account write to",
       [](const fs::path& root) { ASSERT_TRUE(test::grant_acl(root / "bin", "u:nobody:rwx")); }, false},
      {"a program another account may write",
       [](const fs::path& root) { ::chmod((root / "bin" / "espeak-ng").c_str(), 0777); }, false},
  };
  // Each case starts from a fresh installation that would be accepted, so the one change made to
  // it decides the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    stand_in(dir.path(), "true");
    c.make(dir.path());
    EXPECT_EQ(find_espeak_install(dir.path()).has_value(), c.found);
  }
}

// Serves the installer from a local TLS host and replaces the unpacking program, so the real path
// of download, digest check, staging and final folder runs without an MSI package. Downloads and
// unpacks are counted separately to show which steps a later attempt repeats.
class PhonemeInstall : public ::testing::Test {
 protected:
  PhonemeInstall() {
    const auto cert = ca.issue({"github.com"});
    host = std::make_unique<test::RawHttpServer>(
        [this](const test::RawRequest&) {
          ++gets;
          return test::RawReply::text(200, installer);
        },
        test::RawTls{cert.cert_pem, cert.key_pem});
    sources.system_root = dir.path() / "no-system";
    sources.install_folder = dir.path() / "espeak-ng" / "1.52.0";
    sources.installer_url = default_phoneme_sources().installer_url;
    sources.installer_sha256 = platform::sha256_hex(installer);
    sources.options = test::options_for_hosts(ca, {"github.com"}, host->port());
    // The unpacker keeps a reference to this fixture, so it must not be used after the test ends.
    sources.unpacker = std::make_shared<StandInUnpacker>(*this);
  }
  // Counts the unpacks and lays out a stand-in installation, or gives `unpack_exit`.
  struct StandInUnpacker final : InstallerUnpacker {
    explicit StandInUnpacker(PhonemeInstall& test) : test(test) {}
    Result<int> unpack(const fs::path& package, const fs::path& staging) const override {
      ++test.unpacks;
      test.unpacked_from = package;
      if (test.unpack_exit != 0) return test.unpack_exit;
      stand_in(staging, "cat >/dev/null; echo unpacked");
      // Copies of the package at the top of the unpacked tree, one with its extension in capitals.
      // The installation must drop both.
      std::ofstream(staging / "espeak-ng.msi") << "copy";
      std::ofstream(staging / "README.MSI") << "copy";
      return 0;
    }
    PhonemeInstall& test;
  };
  test::TempDir dir;
  test::TestCa ca;
  std::string installer = "msi package bytes";
  std::atomic<int> gets{0};
  int unpacks = 0;
  int unpack_exit = 0;
  fs::path unpacked_from;
  // Declared after the installer bytes and the counter its handler uses, so the server is gone
  // before they are.
  std::unique_ptr<test::RawHttpServer> host;
  PhonemeSources sources;
};

TEST_F(PhonemeInstall, AnInstallerIsVerifiedUnpackedInStagingAndKeptWhenUnpackingFails) {
  const fs::path parent = sources.install_folder.parent_path();
  const fs::path staging = parent / "1.52.0.partial";
  const fs::path package = parent / "espeak-ng-1.52.0.msi";

  // A rejected installer leaves no staging folder, and the installer stays.
  unpack_exit = 1603;
  Phonemes phonemes(sources);
  EXPECT_EQ(phonemes.ensure().error().message, "Could not unpack espeak-ng for the Portuguese voice.");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(package));
  EXPECT_EQ(gets.load(), 1);

  // A later attempt reuses it, over a staging folder left by an interrupted run.
  fs::create_directories(staging / "leftover");
  // The unpacker now succeeds on the same Phonemes object, so the earlier failure must not have
  // been remembered.
  unpack_exit = 0;
  auto install = phonemes.ensure();
  ASSERT_TRUE(install.ok()) << install.error().message;
  EXPECT_EQ(gets.load(), 1) << "the present installer matched its digest";
  EXPECT_EQ(unpacked_from, package);
  EXPECT_EQ(install->program, sources.install_folder / "bin" / "espeak-ng");
  EXPECT_FALSE(fs::exists(staging));
  // The leftover would have moved along with the staging folder had it not been emptied before
  // unpacking.
  EXPECT_FALSE(fs::exists(sources.install_folder / "leftover"));
  EXPECT_FALSE(fs::exists(sources.install_folder / "espeak-ng.msi"));
  EXPECT_FALSE(fs::exists(sources.install_folder / "README.MSI"));
  EXPECT_FALSE(fs::exists(package)) << "deleted once installed";
  EXPECT_EQ(*phonemes.phonemize(*install, "Olá."), (std::vector<std::string>{"unpacked"}));

  // Present now: nothing is fetched or unpacked again.
  ASSERT_TRUE(phonemes.ensure().ok());
  // One unpack failed and one succeeded; the third ensure added none.
  EXPECT_EQ(unpacks, 2);
  EXPECT_EQ(gets.load(), 1);
}

TEST_F(PhonemeInstall, WithoutAPinnedDigestNothingIsDownloadedAndTheUnpackerMustStart) {
  PhonemeSources unpinned = sources;
  unpinned.installer_sha256 = "";
  EXPECT_EQ(Phonemes(unpinned).ensure().error().message,
            "No SHA-256 digest is pinned for espeak-ng-1.52.0.msi, so it is not downloaded.");
  // The refusal comes before any request is sent.
  EXPECT_EQ(gets.load(), 0);

  PhonemeSources no_unpacker = sources;
  struct MissingUnpacker final : InstallerUnpacker {
    // An unpacker that cannot start returns an error, whose text is passed on. One that runs and
    // exits with a nonzero code, as in the test above, gets the general message instead.
    Result<int> unpack(const fs::path&, const fs::path&) const override { return fail("no msiexec here"); }
  };
  no_unpacker.unpacker = std::make_shared<MissingUnpacker>();
  EXPECT_EQ(Phonemes(no_unpacker).ensure().error().message, "Could not unpack espeak-ng: no msiexec here");
  EXPECT_FALSE(fs::exists(sources.install_folder.parent_path() / "1.52.0.partial"));
}

}  // namespace
}  // namespace qv::speech
