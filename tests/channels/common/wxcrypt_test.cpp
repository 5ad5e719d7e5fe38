// The WeChat and WeCom message security against published vectors (the WeCom callback
// samples, SP 800-38A for AES-CBC) and against payloads sealed here with OpenSSL itself: the
// signature, every check of a decryption in its order, the flat XML reader and the seen list.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/wxcrypt.h"
#include "app/channels/connections.h"
#include "app/channels/registries.h"
#include "app/core/base64.h"
#include "app/core/hex.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
namespace {

// WeCom's published URL-check sample, sealed for this corp.
constexpr std::string_view kToken = "QDG6eK";
constexpr std::string_view kCorpId = "wx5823bf96d3bd56c7";
constexpr std::string_view kAesKey = "jWaGi1cf9iCvKQrPAlJpGcgo8JC8bnEo3jzmA2v6E8H";
constexpr std::string_view kEchoSignature = "5c45ff5e21c57e6ad56bac8758b79b1d9ac89fd3";
constexpr std::string_view kEchoTimestamp = "1409659589";
constexpr std::string_view kEchoNonce = "263014780";
constexpr std::string_view kEchoCipher =
    "P9nAzCzyDtyTWESHep1vC5X9xho/qYX3Zpb4yKa9SKld1DsH3Iyt3tP3zNdtp+4RPcs8TgAE7OaBO+FZXvnaqQ==";
// The parsed result is dereferenced without a check, so pass well-formed hex literals only.
std::string hex(std::string_view text) { return *from_hex(text); }

// Token and key stay those of the sample whatever receiver is asked for, so a wrong receiver still
// gets through the signature and the decryption and is stopped by the account check. The settings
// must be valid, since the result is dereferenced unchecked.
WxCrypto sample_crypto(std::string_view receiver = kCorpId) {
  return *wx_crypto_settings(std::string(kToken), std::string(kAesKey), std::string(receiver));
}

// Takes the digest from OpenSSL directly and not through wx_signature, so that expected signatures
// do not come from the code under test. Each byte becomes two lower-case digits, 40 in all.
std::string sha1_of(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// AES-256-CBC with OpenSSL's own padding turned off, the key's first 16 bytes as the IV.
std::string seal_raw(std::string_view key, std::string_view plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, k);
  // Callers have already padded the text by the 32-byte rule. With OpenSSL's padding left on,
  // another 1 to 16 bytes would follow and the last byte would no longer be the one a case put
  // there. In return the plaintext must be a multiple of 16 bytes long, or the final step is left
  // with a partial block it cannot encrypt.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  // The buffer was made 32 bytes larger than the plaintext, so it is cut to what was written: 64
  // bytes in give 64 bytes out.
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Adds 1 to 32 bytes that each hold the count. A layout of 49 bytes gets 15 bytes of value 15 and
// becomes 64; a text that already fills its 32 gets 32 more, so there is a count to read in the
// last byte in that case too.
std::string pad32(std::string plain) {
  const std::size_t n = 32 - plain.size() % 32;
  plain.append(n, static_cast<char>(n));
  return plain;
}

// The platform's plaintext layout: 16 random bytes, the length, the message, the receiver.
std::string layout(std::string_view message, std::string_view receiver, std::uint32_t length) {
  // The length is an argument of its own and is not taken from the message, so that a case can
  // state one that does not fit.
  std::string plain(16, 'r');
  // Most significant byte first: 11 becomes 00 00 00 0b.
  for (int shift : {24, 16, 8, 0}) plain += static_cast<char>((length >> shift) & 0xFF);
  plain += message;
  plain += receiver;
  return plain;
}

// The error sentence shows which check stopped a case. A changed timestamp, nonce, token or
// signature stops at the signature, while a changed receiver, which the signature does not cover,
// is noticed only after decryption. The shortened receiver proves that the id is compared whole
// and not just at its start.
TEST(WxCrypto, ThePublishedSampleChecksAndOpensOnlyForItsSignatureAndAccount) {
  const WxCrypto crypto = sample_crypto();
  std::string shouted(kEchoSignature);
  // The cast matters because toupper is undefined for a negative char other than EOF.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    WxCrypto crypto;
    std::string signature, timestamp, nonce, cipher;
    std::string error;  // empty: opens
  };
  const std::string ts(kEchoTimestamp), nonce(kEchoNonce), cipher(kEchoCipher), sig(kEchoSignature);
  // The unpadded case needs a signature of its own, because the signature is taken over the
  // ciphertext as text: dropping the two '=' changes what is hashed, though not the bytes it
  // decodes to.
  const std::vector<Case> cases{
      {"as published", crypto, sig, ts, nonce, cipher, ""},
      {"upper-case signature with blanks", crypto, "  " + shouted + "\n", ts, nonce, cipher, ""},
      {"unpadded ciphertext", crypto, wx_signature({crypto.token, ts, nonce, cipher.substr(0, cipher.size() - 2)}), ts,
       nonce, cipher.substr(0, cipher.size() - 2), ""},
      {"another timestamp", crypto, sig, "1409659590", nonce, cipher, "The callback signature is invalid."},
      {"another nonce", crypto, sig, ts, "263014781", cipher, "The callback signature is invalid."},
      {"another token", *wx_crypto_settings("QDG6eL", kAesKey, kCorpId), sig, ts, nonce, cipher,
       "The callback signature is invalid."},
      {"signature one digit short", crypto, sig.substr(1), ts, nonce, cipher, "The callback signature is invalid."},
      {"sealed for another corp", sample_crypto("wx5823bf96d3bd56c8"), sig, ts, nonce, cipher,
       "The callback was sealed for another account."},
      {"receiver id a prefix of the real one", sample_crypto("wx5823bf96d3bd56"), sig, ts, nonce, cipher,
       "The callback was sealed for another account."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = wx_decrypt(c.crypto, c.signature, c.timestamp, c.nonce, c.cipher);
    if (c.error.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      EXPECT_FALSE(opened->empty());
      // Digits alone show that the random bytes, the length and the receiver id have all been
      // taken off, without fixing the echo's value here.
      EXPECT_TRUE(std::all_of(opened->begin(), opened->end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
          << "a URL check carries a bare echo number: " << *opened;
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().message, c.error);
    }
  }
}

TEST(WxCrypto, TheSignatureIsSha1OfTheSortedPartsInAnyOrder) {
  // The parts are written here already sorted. The timestamp 1409659589 comes before the nonce
  // 263014780 because '1' sorts before '2', although as numbers they would stand the other way
  // round; the ciphertext with its 'P' and the token with its 'Q' follow.
  const std::string expected = sha1_of(fmt::format("{}{}{}{}", kEchoTimestamp, kEchoNonce, kEchoCipher, kToken));
  EXPECT_EQ(expected, std::string(kEchoSignature)) << "byte order, not numeric order";
  EXPECT_EQ(wx_signature({std::string(kToken), std::string(kEchoTimestamp), std::string(kEchoNonce), std::string(kEchoCipher)}),
            std::string(kEchoSignature));
  EXPECT_EQ(wx_signature({std::string(kEchoCipher), std::string(kEchoNonce), std::string(kToken), std::string(kEchoTimestamp)}),
            std::string(kEchoSignature));
  // Outer blanks and the case of the digits do not count, but the length does, and an empty
  // signature does not match.
  EXPECT_TRUE(wx_signature_matches(" ABCdef ", "abcdef"));
  EXPECT_FALSE(wx_signature_matches("abcde", "abcdef"));
  EXPECT_FALSE(wx_signature_matches("", "abcdef"));
}

// Each case is signed correctly after it has been spoiled, so it gets past the signature and
// reaches the check it is named for.
TEST(WxCrypto, EachCheckOfADecryptionFailsClosedWithItsOwnSentence) {
  const WxCrypto crypto = sample_crypto();
  const std::string receiver(kCorpId);
  struct Case {
    std::string name;
    std::string cipher;  // base64 text
    std::string error;   // empty: opens to "<xml></xml>"
  };
  const auto sealed = [&](std::string plain) { return base64_encode(seal_raw(crypto.key, plain)); };
  // Some numbers behind the cases: 40 bytes are two and a half AES blocks; 19 bytes are one fewer
  // than the 20 that the random bytes and the length take; and a stated length of 31 runs two past
  // the 29 bytes of message and receiver that follow it.
  const std::vector<Case> cases{
      {"sound", sealed(pad32(layout("<xml></xml>", receiver, 11))), ""},
      {"unpadded base64", [&] {
         // The 64 sealed bytes encode to 88 characters ending in two '=', which the loop removes;
         // the payload must open all the same.
         std::string t = sealed(pad32(layout("<xml></xml>", receiver, 11)));
         while (t.ends_with('=')) t.pop_back();
         return t;
       }(), ""},
      {"not base64", "@@@@", "The callback payload is not base64."},
      {"not block aligned", base64_encode(std::string(40, 'x')), "AES input is not block aligned."},
      {"padding byte zero", [&] {
         std::string plain = layout("<xml></xml>", receiver, 11);
         // The 49 bytes of layout are filled up to 64 so that the block check passes. The last
         // byte is read as the padding count, and zero is refused because padding is at least one
         // byte long.
         plain.resize(64, 'p');
         plain.back() = '\0';
         return sealed(plain);
       }(), "The callback payload padding is invalid."},
      {"padding past 32", [&] {
         std::string plain = layout("<xml></xml>", receiver, 11);
         // 0x21 is 33, one more than the largest count allowed, so the limit of 32 is tested at
         // its edge.
         plain.resize(64, '\x21');
         plain.back() = '\x21';
         return sealed(plain);
       }(), "The callback payload padding is invalid."},
      {"too short", sealed(pad32(std::string(19, 'r'))), "The callback payload is too short."},
      {"length past the end", sealed(pad32(layout("<xml></xml>", receiver, 12 + 18 + 1))), "The callback payload length is invalid."},
      {"not UTF-8", sealed(pad32(layout("\xff\xfe", receiver, 2))), "The callback payload is not UTF-8."},
      {"no receiver", sealed(pad32(layout("<xml></xml>", "", 11))), "The callback was sealed for another account."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sort and the hash are done here and not by wx_signature, so a mistake there cannot
    // cancel itself out.
    const std::string signature = sha1_of([&] {
      std::vector<std::string> parts{std::string(kToken), "1700000000", "n0nce", c.cipher};
      std::sort(parts.begin(), parts.end());
      return parts[0] + parts[1] + parts[2] + parts[3];
    }());
    auto opened = wx_decrypt(crypto, signature, "1700000000", "n0nce", c.cipher);
    if (c.error.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      EXPECT_EQ(*opened, "<xml></xml>");
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().message, c.error);
    }
  }
}

TEST(WxCrypto, AesCbcMatchesSp80038aAndChecksLengthsInOrder) {
  const std::string iv = hex("000102030405060708090a0b0c0d0e0f");
  // F.2.2 (AES-128) and F.2.6 (AES-256), the first two blocks each.
  EXPECT_EQ(aes_cbc_decrypt(hex("2b7e151628aed2a6abf7158809cf4f3c"), iv,
                            hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"))
                .value(),
            hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"));
  // The key's length alone selects AES-256; the plaintext is the same as that of the AES-128
  // vector.
  EXPECT_EQ(aes_cbc_decrypt(hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"), iv,
                            hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"))
                .value(),
            hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"));
  struct Case {
    std::size_t key, iv, data;
    std::string error;
  };
  // Rows that break several rules at once fix the order of the checks: data length first, then the
  // IV, then the key. The second row shows that empty data counts as not aligned, and the last
  // that a 24-byte key is refused although AES itself has that size.
  for (const auto& c : std::vector<Case>{{5, 16, 15, "AES input is not block aligned."},
                                         {5, 3, 0, "AES input is not block aligned."},
                                         {5, 15, 16, "AES IV must be 16 bytes."},
                                         {24, 16, 32, "AES key must be 16 or 32 bytes."}}) {
    SCOPED_TRACE(c.error);
    auto r = aes_cbc_decrypt(std::string(c.key, 'k'), std::string(c.iv, 'i'), std::string(c.data, 'd'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  // Padding may fill the whole input: 0x20 is 32, so all 32 bytes go and an empty string is left,
  // which differs from the nullopt of a failure.
  EXPECT_EQ(pkcs7_unpad(std::string(32, '\x20'), 32), "");
  // The input need not be a multiple of 32 long; that number only limits the count.
  EXPECT_EQ(pkcs7_unpad("abc\x02\x02", 32), "abc");
  // Four refusals follow: a count of zero, a count of 33 even though every byte agrees with it, a
  // last byte of 2 whose neighbour is 1, and an empty input, which has no last byte to read.
  EXPECT_EQ(pkcs7_unpad(std::string(31, 'a') + '\0', 32), std::nullopt);
  EXPECT_EQ(pkcs7_unpad(std::string(33, '\x21'), 32), std::nullopt);
  EXPECT_EQ(pkcs7_unpad("ab\x01\x02", 32), std::nullopt);
  EXPECT_EQ(pkcs7_unpad("", 32), std::nullopt);
}

TEST(WxCrypto, TheKeyIsFortyThreeBase64CharactersAndTheSettingsCheckInOrder) {
  // 43 base64 characters carry 258 bits, enough for the 32 bytes of an AES-256 key. Blanks around
  // the key are dropped before it is measured.
  EXPECT_EQ(decode_encoding_aes_key("  " + std::string(kAesKey) + "\n").value().size(), 32u);
  // One character short, one too many, then two of the right length ending in '-' and '_', which
  // belong to the URL variant of base64 and are not accepted.
  for (std::string bad : {std::string(kAesKey.substr(1)), std::string(kAesKey) + "A", std::string(kAesKey.substr(1)) + "-",
                          std::string(kAesKey.substr(1)) + "_"}) {
    SCOPED_TRACE(bad);
    auto key = decode_encoding_aes_key(bad);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message, kBadEncodingAesKey);
  }
  // The first two calls have later fields wrong as well, so the sentence shows what is looked at
  // first: the token, then the account ID, then the key. A lone blank counts as empty.
  EXPECT_EQ(wx_crypto_settings(" ", "bad", " ").error().message, "Enter the Token.");
  EXPECT_EQ(wx_crypto_settings("t", "bad", " ").error().message, "Enter the account ID.");
  EXPECT_EQ(wx_crypto_settings("t", "bad", "id").error().message, kBadEncodingAesKey);
}

TEST(WxCrypto, TheXmlReaderTakesFlatTextElementsAndStopsAtAnythingElse) {
  struct Case {
    std::string xml, name;
    std::optional<std::string> value;
  };
  // CDATA is taken as it stands, while plain text has its entities decoded once and loses its
  // outer blanks. Names are compared with their case, and the first of two equal names wins. An
  // attribute, a comment, a nested element or an unclosed CDATA ends the reading, so a B that
  // comes later is not found.
  const std::vector<Case> cases{
      {"<xml><Content><![CDATA[a &amp; b]]></Content></xml>", "Content", "a &amp; b"},
      {"<xml><Content>a &amp; b</Content></xml>", "Content", "a & b"},
      {"<xml><Content>&amp;lt;</Content></xml>", "Content", "&lt;"},
      {"<xml><Content>&lt;b&gt; &quot;q&quot; &apos;</Content></xml>", "Content", "<b> \"q\" '"},
      {"<?xml version=\"1.0\"?>\n<xml>\n  <A>1</A>\n  <B> 2 </B>\n</xml>", "B", "2"},
      {"<xml><A>1</A><A>2</A></xml>", "A", "1"},
      {"<xml><a>1</a></xml>", "A", std::nullopt},
      {"<xml><A x=\"1\">1</A><B>2</B></xml>", "B", std::nullopt},
      {"<xml><!-- c --><B>2</B></xml>", "B", std::nullopt},
      {"<xml><A><![CDATA[</A>]]></A><B>2</B></xml>", "A", "</A>"},
      {"<xml><A><![CDATA[x</A><B>2</B></xml>", "B", std::nullopt},
      {"<xml><A>1<B>2</B></xml>", "B", std::nullopt},
      {"<xml><A><![CDATA[x]]>y]]></A></xml>", "A", "<![CDATA[x]]>y]]>"},
      {"<doc><A>1</A></doc>", "A", std::nullopt},
  };
  // Where a CDATA end mark appears twice before the closing tag, the element is not unwrapped at
  // all: its text comes back with the CDATA marks still on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(wx_xml_parse(c.xml, c.name), c.value);
  }
}

TEST(WxCrypto, TheSeenListKeepsTheNewestThreeHundredAndOtherStateMembers) {
  // Declared before the state, so it is destroyed after it and outlives the store.
  test::TempAppDirs dirs;
  ChannelsState channels;
  auto db = channels.store.open();
  ASSERT_TRUE(db.ok());
  // The stored list begins with a number beside k0, and the state has a member that is no part of
  // the list. The number must give way like any old entry, and the member must survive the
  // rewriting.
  ASSERT_TRUE(db->run("INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config, state) VALUES "
                      "('w1', 'wechat', 'OA', 'quon', 1, '{}', '{\"since\":7,\"seen\":[1,\"k0\"]}')")
                  .ok());
  // False means the id was already on the list, true that it was new and has been added.
  EXPECT_EQ(wxcrypt_save_seen(channels, "w1", "k0").value(), false);
  // Together with the two seeded entries these would make 302. The oldest leave first, so the
  // number and k0 go and k1 to k300 remain.
  for (int i = 1; i <= 300; ++i) ASSERT_EQ(wxcrypt_save_seen(channels, "w1", fmt::format("k{}", i)).value(), true) << i;
  const OrderedJson state = load_connection_state(channels.store, "w1").value();
  EXPECT_EQ(state["since"], 7);
  ASSERT_EQ(state["seen"].size(), 300u);
  EXPECT_EQ(state["seen"].front(), "k1");
  EXPECT_EQ(state["seen"].back(), "k300");
  EXPECT_EQ(wxcrypt_save_seen(channels, "w1", "k300").value(), false);
  EXPECT_EQ(wxcrypt_save_seen(channels, "w1", "k0").value(), true) << "pushed out, so new again";
  // An unknown connection is an error and not a plain false, so a caller can tell it from a
  // repeated message.
  EXPECT_FALSE(wxcrypt_save_seen(channels, "missing", "k").ok());
}

TEST(AdapterHelpers, RepliesAreCutAtTwoThousandBytesWithoutSplittingACharacter) {
  const std::string han = "\xe4\xb8\xad";  // 3 bytes
  struct Case {
    std::string name, text;
    std::vector<std::size_t> sizes;
  };
  // 1999 bytes and then a three-byte character: a cut at 2000 would part its first byte from the
  // other two, so the piece ends at 1999 and the character moves whole into the next.
  std::string mixed(1999, 'a');
  mixed += han;
  std::string hans;
  // 2100 bytes in all. The first piece takes 666 characters, which is 1998 bytes, since one more
  // would make 2001; the other 34 characters are the 102 bytes left.
  for (int i = 0; i < 700; ++i) hans += han;
  const std::vector<Case> cases{
      {"empty", "", {}},
      {"exactly 2000", std::string(2000, 'a'), {2000}},
      {"5000 ASCII", std::string(5000, 'a'), {2000, 2000, 1000}},
      {"a character across the line", mixed, {1999, 3}},
      {"700 three-byte characters", hans, {1998, 102}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text gives no pieces at all, not one empty piece.
    const auto pieces = split_text_2000_bytes(c.text);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& p : pieces) {
      sizes.push_back(p.size());
      joined += p;
    }
    EXPECT_EQ(sizes, c.sizes);
    // Joined again the pieces must equal the input, so nothing is dropped or added at a cut.
    EXPECT_EQ(joined, c.text);
  }
}

}  // namespace
}  // namespace qv::channels
