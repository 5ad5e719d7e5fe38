// libcurl as the client loads it: the installed library resolves completely, and a missing
// one is named in the sentence together with the package that brings it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/http/curl_api.h"

namespace qv::http {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// The load result wraps a handle to the function table, hence the double dereference below. The
// ASSERT must come first, since a failed load has no table to read and its message says why.
TEST(CurlLibrary, TheInstalledLibraryResolvesEveryFunctionOnce) {
  auto first = detail::curl();
  ASSERT_TRUE(first) << first.error().message;
  const detail::CurlApi& api = **first;
  // The pointers have different function types, so each is cast to `const void*` to fit one list.
  // A function added to the table is checked only once it is listed here.
  for (const void* fn :
       {reinterpret_cast<const void*>(api.global_init), reinterpret_cast<const void*>(api.easy_strerror),
        reinterpret_cast<const void*>(api.easy_init), reinterpret_cast<const void*>(api.easy_setopt),
        reinterpret_cast<const void*>(api.easy_getinfo), reinterpret_cast<const void*>(api.easy_cleanup),
        reinterpret_cast<const void*>(api.multi_init), reinterpret_cast<const void*>(api.multi_setopt),
        reinterpret_cast<const void*>(api.multi_cleanup), reinterpret_cast<const void*>(api.multi_add_handle),
        reinterpret_cast<const void*>(api.multi_remove_handle),
        reinterpret_cast<const void*>(api.multi_socket_action), reinterpret_cast<const void*>(api.multi_info_read),
        reinterpret_cast<const void*>(api.slist_append), reinterpret_cast<const void*>(api.slist_free_all),
        reinterpret_cast<const void*>(api.url), reinterpret_cast<const void*>(api.url_cleanup),
        reinterpret_cast<const void*>(api.url_set), reinterpret_cast<const void*>(api.url_get),
        reinterpret_cast<const void*>(api.free), reinterpret_cast<const void*>(api.ssl_ctx_cert_store)})
    EXPECT_NE(fn, nullptr);
  auto again = detail::curl();
  ASSERT_TRUE(again);
  // Compares the handles, not the contents: a second call must hand back the same table rather
  // than load another.
  EXPECT_EQ(*again, *first);
  // A call through the table shows that the pointer leads to the right function, which a null
  // check cannot. The text is libcurl's own wording.
  EXPECT_STREQ(api.easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

TEST(CurlLibrary, AMissingLibraryOrOneWithoutCurlsFunctionsIsNamed) {
  // The middle of this message is the loader's own reason, which varies by system, so only its
  // start and end are compared.
  auto absent = detail::load_curl("libcurl-absent.so.4");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message,
              StartsWith("Web requests need libcurl (libcurl-absent.so.4), which could not be loaded: "));
  EXPECT_THAT(absent.error().message, EndsWith(". Install the libcurl4 package."));

  // zlib loads but lacks curl's functions, so the reason is the first one missed and the whole
  // sentence can be compared. The machine needs libz.so.1 for this.
  auto other = detail::load_curl("libz.so.1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "Web requests need libcurl (libz.so.1), which could not be loaded: it has no curl_global_init. Install the "
            "libcurl4 package.");
}

TEST(CurlLibrary, AnAddressHandleReadsAndWritesParts) {
  detail::CurlUrl u;
  ASSERT_TRUE(u);
  ASSERT_TRUE(u.set(CURLUPART_URL, "https://user@Example.com:8443/a/b?x=1"));
  EXPECT_EQ(u.get(CURLUPART_HOST), "Example.com");
  EXPECT_EQ(u.get(CURLUPART_PORT), "8443");
  EXPECT_EQ(u.get(CURLUPART_USER), "user");
  // The address has a user but no password; the absent part reads as nullopt, not as an empty
  // string.
  EXPECT_EQ(u.get(CURLUPART_PASSWORD), std::nullopt);
  // Replacing the scheme leaves the other parts alone, including the explicit port 8443.
  ASSERT_TRUE(u.set(CURLUPART_SCHEME, "http"));
  EXPECT_EQ(u.get(CURLUPART_URL), "http://user@Example.com:8443/a/b?x=1");
  // Port 99999 is above the highest port, 65535, so the whole address is refused.
  EXPECT_FALSE(u.set(CURLUPART_URL, "http://example.com:99999/"));
}

}  // namespace
}  // namespace qv::http
