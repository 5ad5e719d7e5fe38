// Reading received mail and writing replies: header fields, encoded words, transfer
// encodings, HTML made plain, the text of multipart bodies, the sender of a From field, the
// owner's proof in the receiving server's Authentication-Results, the threaded reply, and the
// SMTP data block and IMAP quoting that keep a value from ending its line early.
#include <gtest/gtest.h>

#include "app/channels/email/imap.h"
#include "app/channels/email/mime.h"
#include "app/channels/email/runner.h"
#include "app/channels/email/smtp.h"

namespace qv::channels {
using namespace email;
namespace {

// Takes a raw message along the path from text to words: parse_headers splits it at the first
// blank line, then extract_text picks and decodes the readable part. The 0 is the starting depth,
// so the nesting cases below count their levels from the outermost body.
std::string text_of(const std::string& message) {
  const MailPart part = parse_headers(message);
  return extract_text(part.headers, part.body, 0);
}

// The folded Subject shows the join: the line break and the tab after it become one space, giving
// "Lunch plans for Friday". The later SUBJECT has the same name once lower-cased, and first()
// still returns the earlier value.
TEST(MailHeaders, FieldsAreUnfoldedLowerCasedAndTheFirstOfANameCounts) {
  const MailPart part = parse_headers(
      "From: Ana <ana@example.org>\r\nSubject: Lunch\r\n\tplans for Friday\r\nnot a field\r\nSUBJECT: second\r\n"
      "X-Empty:\r\n\r\nBody line\r\n\r\nafter a blank line");
  EXPECT_EQ(part.headers.first("subject"), "Lunch plans for Friday");
  EXPECT_EQ(part.headers.first("from"), "Ana <ana@example.org>");
  // A field with no value is present and empty. first() returns an optional, so a missing field
  // would compare unequal to "" and fail here.
  EXPECT_EQ(part.headers.first("x-empty"), "");
  // The four are From, both Subject fields and X-Empty: a repeated name stays in the list, and it
  // is first() that prefers the earlier one.
  EXPECT_EQ(part.headers.fields.size(), 4u);  // the line without ":" is dropped, not the end of the block
  // The first blank line alone ends the headers; the later one belongs to the body and is kept
  // with its line breaks.
  EXPECT_EQ(part.body, "Body line\r\n\r\nafter a blank line");
  EXPECT_EQ(parse_headers("Subject: only headers").body, "");
  // A continuation line with no field before it has nothing to join and is dropped, which leaves
  // "A: b". The bare LF line ends are accepted like CRLF.
  EXPECT_EQ(parse_headers("\tcontinued first\nA: b\n\n").headers.fields.size(), 1u);
}

TEST(MailHeaders, EncodedWordsAndComments) {
  struct Case {
    std::string in, out;
  };
  // In the second case "_" stands for a space and Yw== is "c", so "a b" and "c" join into "a bc".
  // Blanks go just between two adjacent words: around the plain "and" they stay. The lone byte E9
  // is not valid UTF-8 by itself, so it comes out as the replacement character EF BF BD. A word
  // that cannot be decoded is left exactly as written.
  const std::vector<Case> words = {
      {"=?UTF-8?Q?Caf=C3=A9?= time", "Café time"},
      {"=?utf-8?q?a_b?= =?utf-8?b?Yw==?=", "a bc"},             // the space between two words goes
      {"=?ISO-8859-1?Q?=E9?=", "\xEF\xBF\xBD"},                  // the charset is not used
      {"=?UTF-8?X?abc?= plain", "=?UTF-8?X?abc?= plain"},        // unknown encoding stays
      {"=?UTF-8?Q?bad=ZZ?=", "=?UTF-8?Q?bad=ZZ?="},              // a pair that is no hex fails the word
      {"=?UTF-8?B?Y?=", "=?UTF-8?B?Y?="},                        // base64 without canonical padding
      {"x =?UTF-8?Q?end=", "x =?UTF-8?Q?end="},                  // no closing "?="
      {"=?UTF-8?Q?a?= and =?UTF-8?Q?b?=", "a and b"},
      {"no words here", "no words here"},
  };
  for (const auto& c : words) EXPECT_EQ(decode_encoded_words(c.in), c.out) << c.in;
  // Comments nest, so the first ")" closes only the inner one. Nothing is put in a comment's
  // place, which leaves two spaces after Ana. Parentheses inside a quoted string are text, and the
  // escaped quote does not end that string.
  EXPECT_EQ(strip_comments(R"(Ana (work (nested)) <ana@example.org> "a (kept) \" q")"),
            R"(Ana  <ana@example.org> "a (kept) \" q")");
  // Unbalanced input does not fail: the stray ")" is dropped, and the "(" that is never closed
  // takes everything after it.
  EXPECT_EQ(strip_comments("a) b (c"), "a b ");
}

TEST(MailBodies, TransferEncodings) {
  struct Case {
    std::optional<std::string> encoding;
    std::string in, out;
  };
  // Quoted-printable drops "=" at a line end as a soft break, for CRLF and LF alike, and reads hex
  // in either letter case: =3D is "=", =4a is "J". A "=" without two hex digits stays as text. The
  // encoding's name is matched after trimming and without regard to case. Base64 skips line
  // breaks, but any other foreign character returns the whole input undecoded.
  const std::vector<Case> cases = {
      {"quoted-printable", "soft=\r\nbreak=\nhere a=3Db =4a =zz end=", "softbreakhere a=b J =zz end="},
      {" Quoted-Printable ", "caf=C3=A9", "café"},
      {"base64", "aGVs\r\nbG8=\r\n", "hello"},
      {"base64", "aGVs*G8=", "aGVs*G8="},  // a broken character: the bytes as they came
      {"8bit", "=41", "=41"},
      {std::nullopt, "=41", "=41"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_transfer(c.encoding, c.in), c.out) << c.in;
}

TEST(MailBodies, HtmlBecomesPlainText) {
  struct Case {
    std::string in, out;
  };
  // The neighbouring </p><p> gives one line break, not two, while runs of spaces are kept. Numeric
  // references are decoded just for real characters: D800 is a surrogate and 1114112 is 0x110000,
  // one past the last code point, so both stay as written. The contents of style, script and head
  // go with their tags, whose closing names match in any letter case. An unclosed tag or style
  // block swallows the rest of the input.
  const std::vector<Case> cases = {
      {"one<br>two", "one\ntwo"},
      {"<p>Hi</p><p>there</p>", "\nHi\nthere\n"},
      {"a &lt;b&gt; &amp; &quot;c&quot; &#39;d&apos; e&nbsp;f", "a <b> & \"c\" 'd' e f"},
      {"&#128512; &#x1F600; &#X41;", "\xF0\x9F\x98\x80 \xF0\x9F\x98\x80 A"},
      {"&unknown; &#xD800; &#1114112; &toolongreference12;", "&unknown; &#xD800; &#1114112; &toolongreference12;"},
      {"x<style>p { color: red }</style>y<script>alert(1)</SCRIPT>z", "xyz"},
      {"<HEAD><title>t</title></head>body", "body"},
      {"keep<br/>same line", "keepsame line"},  // the slash belongs to the name
      {"<!-- note --><b>bold</b>", "bold"},
      {"before <a href=x unclosed", "before "},
      {"<style>never closed", ""},
      {"<DIV>  spaced   out </DIV>", "\n  spaced   out \n"},
      // The name is the first word after the slashes, wherever the space falls.
      {"one</ p>two< / li >three<style >x</style>four", "one\ntwo\nthreefour"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << c.in;
}

TEST(MailBodies, TheTextOfEachKindOfMessage) {
  const std::string alternative =
      "Content-Type: multipart/alternative; boundary=\"Alt-B\"\r\n\r\npreamble\r\n--Alt-B\r\n"
      "Content-Type: text/plain\r\n\r\nplain words\r\n--Alt-B\r\nContent-Type: text/html\r\n\r\n<b>html</b> words\r\n"
      "--Alt-B--\r\nepilogue";
  // The plain part holds only blanks, which counts as empty, so the choice falls to the HTML. That
  // part is decoded from quoted-printable before its tags are removed, hence "\ncafé\n". The
  // message uses bare LF throughout, so delimiters are found without CR too.
  const std::string empty_plain =
      "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\n  \n--b\n"
      "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n<p>caf=C3=A9</p>\n--b--\n";
  const std::string mixed =
      "Content-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\n"
      "Content-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\nContent-Type: text/plain\r\n\r\n"
      "from the alternative\r\n--inner\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--inner--\r\n--outer\r\n"
      "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--outer--\r\n";
  // Builds from the inside out: the text part is wrapped once per level, and b1 ends up outermost.
  // Each level needs a boundary of its own, or an inner delimiter would end the outer part.
  // nested(3) puts the text under three multiparts, nested(4) under four.
  auto nested = [](int levels) {
    std::string body = "Content-Type: text/plain\r\n\r\ndeep";
    for (int i = levels; i > 0; --i) {
      const std::string b = "b" + std::to_string(i);
      body = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + body + "\r\n--" + b + "--\r\n";
    }
    return body;
  };
  struct Case {
    std::string name, message, text;
  };
  // A part counts once a further delimiter ends it, which is why "second, unfinished" is lost
  // while "first" is returned. The parameter name BOUNDARY matches in any case but its value does
  // not, so --mixed is mere preamble before --MiXeD. A part without a Content-Type is read as
  // plain text.
  const std::vector<Case> cases = {
      {"alternative gives the plain part", alternative, "plain words"},
      {"an empty plain part gives the html", empty_plain, "\ncafé\n"},
      {"mixed gives the alternative's plain text", mixed, "from the alternative"},
      {"three levels are read", nested(3), "deep"},
      {"the fourth level is empty", nested(4), ""},
      {"without a closing delimiter the last part is lost",
       "Content-Type: multipart/mixed; boundary=z\n\n--z\nContent-Type: text/plain\n\nfirst\n--z\n"
       "Content-Type: text/plain\n\nsecond, unfinished\n",
       "first"},
      {"a single unfinished part gives nothing",
       "Content-Type: multipart/mixed; boundary=z\n\n--z\nContent-Type: text/plain\n\nonly\n", ""},
      {"a boundary is matched in its own letter case",
       "Content-Type: multipart/mixed; BOUNDARY=MiXeD\n\n--mixed\nnot a part\n--MiXeD\n\nreal\n--MiXeD--\n", "real"},
      {"without content type it is plain", "Subject: x\r\n\r\n=41 as is", "=41 as is"},
      {"an image gives nothing", "Content-Type: image/png\r\n\r\n\x89PNG", ""},
      {"html alone", "Content-Type: TEXT/HTML\r\n\r\nHi<br>you", "Hi\nyou"},
      {"a bare text type gives nothing", "Content-Type: text\r\n\r\nwords", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.message), c.text) << c.name;
}

TEST(MailSender, TheSingleSenderOfAFromField) {
  struct Case {
    std::string from;
    // Both are empty when the field is refused. An accepted address without a display name has the
    // name "", not nullopt.
    std::optional<std::string> address, name;
  };
  // Two addresses are refused outright instead of the first being chosen, since the answer and the
  // access check need one sender. The encoded name José comes back still encoded: email_sender
  // splits the field and leaves decoding to its caller. A trailing comment is dropped and does not
  // serve as a name.
  const std::vector<Case> cases = {
      {"Ana Lima <ana@example.org>", "ana@example.org", "Ana Lima"},
      {"\"Lima, Ana\" <ana@example.org>", "ana@example.org", "Lima, Ana"},
      {"ana@example.org (Ana at work)", "ana@example.org", ""},
      {"  <ana@example.org>  ", "ana@example.org", ""},
      {"=?UTF-8?Q?Jos=C3=A9?= <jose@example.org>", "jose@example.org", "=?UTF-8?Q?Jos=C3=A9?="},
      {"ana@example.org, bo@example.org", std::nullopt, std::nullopt},
      {"Ana <ana.example.org>", std::nullopt, std::nullopt},
      {"Ana <ana@example.org> trailing", std::nullopt, std::nullopt},
      {"Ana <ana@example.org", std::nullopt, std::nullopt},
      {"a@b@example.org", std::nullopt, std::nullopt},
      {"@example.org", std::nullopt, std::nullopt},
      {"Ana <ana@exa\rmple.org>", std::nullopt, std::nullopt},
      {"ana\xC2\xA0x@example.org", std::nullopt, std::nullopt},  // a no-break space
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto sender = email_sender(c.from);
    // Must be an ASSERT: the lines below dereference both optionals, which is valid only when they
    // agree on having a value.
    ASSERT_EQ(sender.has_value(), c.address.has_value()) << c.from;
    if (!sender) continue;
    EXPECT_EQ(sender->address, *c.address) << c.from;
    EXPECT_EQ(sender->name, *c.name) << c.from;
  }
}

TEST(MailOwnerProof, OnlyTheReceivingServersPassForTheSendersDomainProves) {
  struct Case {
    std::string name;
    std::vector<std::string> results;  // Authentication-Results fields, topmost first
    std::string address;
    bool proven;
  };
  // The signing domain may equal the sender's, or be its parent or child, compared by whole
  // labels: "xample.org" ends "example.org" as a string but is another domain. Letter case,
  // comments and a closing dot do not matter. The topmost field bearing the server's own name
  // decides alone, so a pass further down cannot replace its dkim=none, while fields with other
  // names are skipped. A domain without a dot proves nothing, even when both sides are equal.
  const std::vector<Case> cases = {
      {"dkim pass for the domain", {"mx.example.net; dkim=pass header.d=example.org"}, "ana@example.org", true},
      {"dkim pass of a parent domain", {"mx.example.net; dkim=pass header.d=example.org"}, "ana@mail.example.org", true},
      {"dkim pass of a child domain", {"mx.example.net; dkim=pass header.d=mail.example.org"}, "ana@example.org", true},
      {"dkim pass through header.i", {"mx.example.net; dkim=pass header.i=\"@example.org\""}, "ana@example.org", true},
      {"dkim pass of another domain", {"mx.example.net; dkim=pass header.d=example.com"}, "ana@example.org", false},
      {"dkim of a look-alike suffix", {"mx.example.net; dkim=pass header.d=xample.org"}, "ana@example.org", false},
      {"dkim fail", {"mx.example.net; dkim=fail header.d=example.org"}, "ana@example.org", false},
      {"dkim without a signer", {"mx.example.net; dkim=pass"}, "ana@example.org", false},
      {"comments and letter case", {"MX.Example.NET (v) 1; DKIM=Pass (good) header.d=Example.ORG."}, "Ana@Example.org",
       true},
      {"dmarc pass naming the sender's domain", {"mx.example.net; spf=pass; dmarc=pass header.from=example.org"},
       "ana@example.org", true},
      {"dmarc pass without header.from", {"mx.example.net; dmarc=pass"}, "ana@example.org", false},
      {"dmarc pass for another domain", {"mx.example.net; dmarc=pass header.from=example.com"}, "ana@example.org",
       false},
      {"spf alone", {"mx.example.net; spf=pass smtp.mailfrom=example.org"}, "ana@example.org", false},
      {"a foreign authserv-id", {"attacker.example; dkim=pass header.d=example.org"}, "ana@example.org", false},
      {"a forged field below the server's own",
       {"mx.example.net; dkim=none", "mx.example.net; dkim=pass header.d=example.org"}, "ana@example.org", false},
      {"the server's field below a foreign one",
       {"attacker.example; dkim=fail", "mx.example.net; dkim=pass header.d=example.org"}, "ana@example.org", true},
      {"a domain without a dot", {"mx.example.net; dkim=pass header.d=localhost"}, "ana@localhost", false},
      {"no results at all", {}, "ana@example.org", false},
  };
  for (const auto& c : cases) {
    // Built by hand instead of parsed, so the names are written in lower case as parse_headers
    // would store them, and the order of the vector is the order from the top of the message.
    MailHeaders headers;
    headers.fields.emplace_back("from", c.address);
    for (const auto& r : c.results) headers.fields.emplace_back("authentication-results", r);
    EXPECT_EQ(sender_authenticated(headers, c.address, "mx.example.net"), c.proven) << c.name;
  }
}

TEST(MailReply, TheReplyIsThreadedAndItsValuesCannotStartHeadersOfTheirOwn) {
  EmailSettings mail;
  mail.address = "quon@example.net";
  // A fixed moment makes the Date field predictable: the first number is midnight UTC on 1 January
  // 2026, and the rest adds 3 hours, 4 minutes and 5 seconds.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600 + 3 * 3600 + 4 * 60 + 5));
  const std::string reply = email_reply_message(mail, "ana@example.org", "  Lunch  ", " <m1@example.org> ", "See you.", when);
  const MailPart part = parse_headers(reply);
  std::vector<std::string> names;
  for (const auto& [name, value] : part.headers.fields) names.push_back(name);
  // Comparing the whole list, order included, also catches a field that is added or repeated,
  // which single lookups would miss.
  EXPECT_EQ(names, (std::vector<std::string>{"from", "to", "subject", "in-reply-to", "references", "message-id", "date",
                                             "mime-version", "content-type", "content-transfer-encoding"}));
  EXPECT_EQ(part.headers.first("from"), "quon@example.net");
  EXPECT_EQ(part.headers.first("to"), "ana@example.org");
  EXPECT_EQ(part.headers.first("subject"), "Re: Lunch");
  EXPECT_EQ(part.headers.first("in-reply-to"), "<m1@example.org>");
  EXPECT_EQ(part.headers.first("references"), "<m1@example.org>");
  EXPECT_EQ(part.headers.first("date"), "Thu, 01 Jan 2026 03:04:05 +0000");
  EXPECT_EQ(part.headers.first("content-type"), "text/plain; charset=utf-8");
  const std::string id = part.headers.first("message-id").value_or("");
  // The length is 11 for "<quonvelli-", 16 for the part between, and 13 for "@example.net>". The
  // domain comes from the mailbox's own address.
  EXPECT_TRUE(id.starts_with("<quonvelli-") && id.ends_with("@example.net>") && id.size() == 11 + 16 + 13) << id;
  EXPECT_EQ(part.body, "See you.");
  EXPECT_NE(email_reply_message(mail, "a@b.c", "", "", "x", when), reply);

  struct Case {
    std::string subject, message_id, expected_subject;
    bool threaded;
  };
  // A subject that already starts with "RE:" gets no second prefix. In the last case CR and LF
  // each turn into a space, hence the two spaces before "Bcc". All three have an empty Message-ID,
  // so In-Reply-To is left out.
  const std::vector<Case> cases = {
      {"RE: Lunch", "", "RE: Lunch", false},
      {"", "", "Re:", false},
      {"Two\r\nBcc: x@example.com", "", "Re: Two  Bcc: x@example.com", false},
  };
  for (const auto& c : cases) {
    const MailPart p = parse_headers(email_reply_message(mail, "ana@example.org", c.subject, c.message_id, "x", when));
    EXPECT_EQ(p.headers.first("subject"), c.expected_subject) << c.subject;
    EXPECT_EQ(p.headers.first("in-reply-to").has_value(), c.threaded) << c.subject;
    EXPECT_FALSE(p.headers.first("bcc")) << c.subject;
  }
  // A lone CR or LF in the incoming Message-ID must not become a header line of its own.
  const std::string smuggled = email_reply_message(mail, "ana@example.org", "Hi", "<m1@x>\rBcc: x@example.com", "x", when);
  EXPECT_EQ(smuggled.find("\rBcc"), std::string::npos);
  // In the Message-ID the break is removed, not turned into a space as in the subject, so the rest
  // stays attached to the same value.
  EXPECT_EQ(parse_headers(smuggled).headers.first("in-reply-to"), "<m1@x>Bcc: x@example.com");
  const std::string unix_break = email_reply_message(mail, "ana@example.org", "Hi", "<m1@x>\nBcc: y@example.com", "x", when);
  // parse_headers takes a bare LF as a line end, so a break that survived would show up here as a
  // bcc field.
  EXPECT_FALSE(parse_headers(unix_break).headers.first("bcc"));
}

TEST(MailWire, TheDataBlockAndTheQuotedStringKeepEachValueOnItsLine) {
  struct Case {
    std::string message, block;
  };
  // Every line end becomes CRLF and a dot that starts a line is doubled, because a line with a
  // single dot ends the data in SMTP. For "x\r.\r\nrest" the lone CR becomes a full break, so the
  // dot now starts a line and is doubled too. A message that already ends in a break gets no
  // second one, and an empty message still yields a break before the final dot.
  const std::vector<Case> cases = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"bare\nline ends\n", "bare\r\nline ends\r\n.\r\n"},
      {".leading dot\n..two\nmid.dle", "..leading dot\r\n...two\r\nmid.dle\r\n.\r\n"},
      {"no break at the end", "no break at the end\r\n.\r\n"},
      // A lone CR must not pair with a later LF into the end of the data.
      {"x\r.\r\nrest", "x\r\n..\r\nrest\r\n.\r\n"},
      {"", "\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(smtp_data_block(c.message), c.block) << c.message;

  EXPECT_EQ(*imap_quote(R"(a"b\c)"), R"("a\"b\\c")");
  // The first value would otherwise put a command of its own on the next line. The last needs its
  // length of 4, since a string built from the literal alone would stop at the NUL; that byte is
  // refused with the same message.
  for (std::string bad : {std::string("pw\r\na2 DELETE INBOX"), std::string("pw\nx"), std::string("pw\rx"),
                          std::string("pw\0x", 4)}) {
    auto quoted = imap_quote(bad);
    ASSERT_FALSE(quoted) << bad;
    EXPECT_EQ(quoted.error().message, "The address or password holds a line break, which the email server cannot take.");
  }
}

TEST(MailWire, SearchAnswerLines) {
  struct Case {
    std::string line;
    std::optional<std::vector<std::uint64_t>> uids;
  };
  // The numbers keep the server's order. A bare "* SEARCH" gives an empty list, meaning no match,
  // while nullopt means the line is no usable search answer. One bad number rejects the whole
  // line, so the valid 4 after "12x" is not returned. 18446744073709551616 is 2^64, one more than
  // a 64-bit value holds, and is refused instead of wrapping to 0.
  const std::vector<Case> cases = {
      {"* SEARCH 3 1 2", std::vector<std::uint64_t>{3, 1, 2}},
      {"* search +7", std::vector<std::uint64_t>{7}},
      {"* SEARCH", std::vector<std::uint64_t>{}},
      {"* SEARCH 12x 4", std::nullopt},
      {"* SEARCH 18446744073709551616", std::nullopt},
      {"* 3 EXISTS", std::nullopt},
      {"* SEARCHED 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(search_uids(c.line), c.uids) << c.line;
}

}  // namespace
}  // namespace qv::channels
