// Libraries loaded at run time: a present one gives its symbols, a missing one the loader's
// reason, and the program's late libraries open by the sonames their packages ship.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/platform/credentials.h"
#include "app/platform/linux/icu.h"
#include "app/platform/linux/openssl.h"
#include "app/platform/linux/x11_connection.h"
#include "app/platform/shared_library.h"

namespace qv::platform {
namespace {

TEST(SharedLibrary, APresentLibraryGivesItsSymbolsAndAMissingOneTheReason) {
  auto z = SharedLibrary::open("libz.so.1");
  ASSERT_TRUE(z) << z.error().message;
  const char* (*version)() = nullptr;
  ASSERT_TRUE(z->resolve("zlibVersion", version));
  EXPECT_STRNE(version(), "");
  EXPECT_EQ(z->symbol("no_such_function_anywhere"), nullptr);

  auto absent = SharedLibrary::open("libqv-absent.so.1");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message, ::testing::HasSubstr("libqv-absent.so.1"));
}

TEST(SharedLibrary, TheLateLibrariesOpenByTheirSonames) {
  for (const char* name : {"libcurl.so.4", "libzip.so.4", "libqrencode.so.4", kSecretLibrary, x11::kX11Library,
                           x11::kXrandrLibrary, x11::kXssLibrary, unicode::kIcuLibrary, openssl::kCryptoLibrary}) {
    auto lib = SharedLibrary::open(name);
    EXPECT_TRUE(lib) << name << ": " << lib.error().message;
  }
}

TEST(SharedLibrary, XlibNamesTheLibraryItCouldNotLoad) {
  struct Case {
    const char* x11;
    const char* xrandr;
    const char* xss;
    const char* starts;
  };
  for (const Case& c : {
           Case{"libqv-absent-x11.so.6", x11::kXrandrLibrary, x11::kXssLibrary,
                "libqv-absent-x11.so.6 could not be loaded: libqv-absent-x11.so.6: cannot open shared object file"},
           Case{x11::kX11Library, "libqv-absent-xrandr.so.2", x11::kXssLibrary,
                "libqv-absent-xrandr.so.2 could not be loaded: "},
           Case{x11::kX11Library, x11::kXrandrLibrary, "libqv-absent-xss.so.1",
                "libqv-absent-xss.so.1 could not be loaded: "},
           Case{"libz.so.1", x11::kXrandrLibrary, x11::kXssLibrary,
                "libz.so.1 could not be loaded: it has no XInitThreads"},
           Case{x11::kX11Library, "libz.so.1", x11::kXssLibrary,
                "libz.so.1 could not be loaded: it has no XRRQueryExtension"},
       }) {
    auto api = x11::load_xlib(c.x11, c.xrandr, c.xss);
    ASSERT_FALSE(api) << c.starts;
    EXPECT_THAT(api.error().message, ::testing::StartsWith(c.starts));
  }
  auto real = x11::load_xlib();
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_NE(real->XScreenSaverQueryInfo, nullptr);
}

TEST(SharedLibrary, IcuNamesTheLibraryItCouldNotLoadAndThePackage) {
  auto absent = unicode::load_icu("libicui18n-absent.so.72");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message, ::testing::StartsWith("Text handling needs ICU (libicui18n-absent.so.72), which "
                                                            "could not be loaded: libicui18n-absent.so.72: "));
  EXPECT_THAT(absent.error().message, ::testing::EndsWith(". Install the libicu72 package."));

  auto other = unicode::load_icu("libz.so.1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "Text handling needs ICU (libz.so.1), which could not be loaded: it has no u_isalpha_72. Install the "
            "libicu72 package.");
}

bool loaded(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

// ICU's functions keep their names and answers; the library comes with the first call.
TEST(SharedLibrary, IcuLoadsAtTheFirstTextFunction) {
  // ctest runs each test in a process of its own; a whole run of this program loads it earlier.
  if (loaded("libicuuc.so.72")) GTEST_SKIP() << "an earlier test of this process loaded ICU";
  EXPECT_TRUE(u_isalpha(0x00E9));
  EXPECT_TRUE(loaded("libicuuc.so.72"));
  EXPECT_TRUE(loaded(unicode::kIcuLibrary));
  EXPECT_FALSE(u_isdigit('x'));
  EXPECT_TRUE(u_isUWhiteSpace(0x3000));
  EXPECT_EQ(u_tolower(0x00C9), 0x00E9);
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  const std::u16string pattern = u"(?i)\\bRM\\s+-rf";
  URegularExpression* re = uregex_open(pattern.data(), static_cast<int32_t>(pattern.size()), 0, &where, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  const std::u16string line = u"sudo rm -rf /";
  uregex_setText(re, line.data(), static_cast<int32_t>(line.size()), &status);
  EXPECT_TRUE(uregex_find(re, 0, &status));
  uregex_close(re);
}

TEST(SharedLibrary, LibcryptoNamesTheLibraryItCouldNotLoadAndThePackage) {
  auto absent = openssl::load_crypto("libcrypto-absent.so.3");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message,
              ::testing::StartsWith("Quonvelli needs OpenSSL's libcrypto (libcrypto-absent.so.3), which could not be "
                                    "loaded: libcrypto-absent.so.3: "));
  EXPECT_THAT(absent.error().message, ::testing::EndsWith(". Install the libssl3 package."));

  auto other = openssl::load_crypto("libz.so.1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "Quonvelli needs OpenSSL's libcrypto (libz.so.1), which could not be loaded: it has no BIO_free. Install "
            "the libssl3 package.");
}

TEST(SharedLibrary, LibsslNamesTheLibraryItCouldNotLoadAndThePackage) {
  struct Case {
    const char* library;
    const char* reason_start;
  };
  for (const Case& c :
       {Case{"libssl-absent.so.3", "libssl-absent.so.3: "}, Case{"libz.so.1", "it has no SSL_CTX_ctrl"}}) {
    SCOPED_TRACE(c.library);
    auto failed = openssl::load_tls(c.library);
    ASSERT_FALSE(failed);
    const std::string start =
        fmt::format("Quonvelli needs OpenSSL's libssl ({}), which could not be loaded: {}", c.library, c.reason_start);
    EXPECT_THAT(failed.error().message, ::testing::StartsWith(start));
    EXPECT_THAT(failed.error().message, ::testing::EndsWith(". Install the libssl3 package."));
  }
}

// A TLS context is libssl's own, made through the names the streams call.
TEST(SharedLibrary, LibsslLoadsWithTheFirstTlsContext) {
  if (loaded(openssl::kTlsLibrary)) GTEST_SKIP() << "an earlier test of this process loaded libssl";
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(loaded(openssl::kTlsLibrary));
  EXPECT_EQ(SSL_CTX_set_default_verify_paths(context), 1);
  SSL* session = SSL_new(context);
  ASSERT_NE(session, nullptr);
  SSL_set_verify(session, SSL_VERIFY_PEER, nullptr);
  EXPECT_EQ(SSL_get_verify_mode(session), SSL_VERIFY_PEER);
  SSL_free(session);
  SSL_CTX_free(context);
}

// OpenSSL's functions keep their names and answers; the library comes with the first call.
TEST(SharedLibrary, LibcryptoLoadsAtTheFirstCall) {
  if (loaded(openssl::kCryptoLibrary)) GTEST_SKIP() << "an earlier test of this process loaded libcrypto";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ASSERT_NE(SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest), nullptr);
  EXPECT_TRUE(loaded(openssl::kCryptoLibrary));
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  const std::string_view fox = "The quick brown fox jumps over the lazy dog";
  ASSERT_NE(HMAC(EVP_sha256(), "key", 3, reinterpret_cast<const unsigned char*>(fox.data()), fox.size(), mac,
                 &mac_length),
            nullptr);
  EXPECT_EQ(mac_length, 32u);
  EXPECT_EQ(mac[0], 0xf7);  // f7bc83f4...
}

}  // namespace
}  // namespace qv::platform
