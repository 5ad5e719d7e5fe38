// Request bodies of web-API operations: the bytes and the Content-Type each media type gives.
#include "app/connectors/request_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>


namespace qv::connectors {
namespace {

// Feeds declared media types and JSON bodies to the request encoder and compares the exact bytes,
// Content-Type or refusal sentence that come back. Whole bodies go through encode(), which
// reorders the arguments and fills in the optional ones, mostly from a table run by one loop.
// Multipart tests also need upload_input_schema(), as the schema decides which fields are uploads,
// and boundary_of(), as the boundary differs from call to call. Base64 decoding, header escaping
// and value text are also called directly.
const OrderedJson kNoEncoding = nullptr;

OrderedJson parse(std::string_view text) { return OrderedJson::parse(text); }

// The body comes second here but fourth in encode_request_body; encoding, schema and body are all
// OrderedJson, so swapping two of them would still compile.
Result<EncodedBody> encode(std::string_view declared, const OrderedJson& body,
                           std::optional<std::string> concrete = std::nullopt,
                           const OrderedJson& encoding = kNoEncoding, const OrderedJson& schema = OrderedJson::object()) {
  return encode_request_body(declared, encoding, schema, body, concrete);
}

TEST(RequestBodies, EachMediaTypeGivesItsBytesAndContentType) {
  struct Case {
    const char* name;
    const char* declared;
    const char* body;
    std::optional<std::string> concrete;
    const char* content_type;
    // A std::string, because the octet-stream row begins with a zero byte: a C string would end
    // there, while the explicit length of 4 keeps 00 01 02 ff.
    std::string bytes;
  };
  // Each body is JSON text, parsed before use. The quoted aGk= is thus a JSON string whose base64
  // stands for the two bytes "hi", and \n in the CSV row reaches the encoder as one newline byte.
  const Case cases[] = {
      {"json keeps member order, compact", "application/json", R"({"z":[1, 2],"a":null})", {}, "application/json",
       R"({"z":[1,2],"a":null})"},
      {"a +json type is json", "application/vnd.api+json; charset=utf-8", R"({"a":"é"})", {},
       "application/vnd.api+json; charset=utf-8", R"({"a":"é"})"},
      {"a wildcard takes the concrete type, parameters included", "image/*", R"("aGk=")",
       std::string("image/png; q=1"), "image/png; q=1", "hi"},
      {"*/* takes any concrete type", "*/*", R"("aGk=")", std::string("application/pdf"), "application/pdf", "hi"},
      {"text is sent as its own bytes", "text/csv", R"("a,b\n1,2")", {}, "text/csv", "a,b\n1,2"},
      {"other types are base64 bytes", "application/octet-stream", R"("AAEC/w==")", {}, "application/octet-stream",
       std::string("\x00\x01\x02\xff", 4)},
      {"an empty form object is an empty body", "application/x-www-form-urlencoded", "{}", {},
       "application/x-www-form-urlencoded", ""},
  };
  for (const auto& c : cases) {
    auto encoded = encode(c.declared, parse(c.body), c.concrete);
    ASSERT_TRUE(encoded) << c.name << ": " << encoded.error().message;
    EXPECT_EQ(encoded->content_type, c.content_type) << c.name;
    EXPECT_EQ(encoded->bytes, c.bytes) << c.name;
  }
}

TEST(RequestBodies, ContentTypesThatDoNotFitAreRefused) {
  const std::string mismatch = "The request content type does not match its API description.";
  struct Case {
    const char* declared;
    std::optional<std::string> concrete;
  };
  // imagex/png begins with "image", so comparing a bare prefix without the slash would let it
  // through. Repeating the wildcard does not make it a concrete type either.
  const Case cases[] = {
      {"image/*", std::string("text/plain")},
      {"image/*", std::nullopt},  // a wildcard always needs a concrete type
      {"image/*", std::string("image/*")},
      {"image/*", std::string("imagex/png")},
      {"application/json", std::string("application/xml")},
  };
  for (const auto& c : cases) {
    // The body is valid base64 and also a valid JSON string, so in each row only the type can
    // cause the refusal.
    auto encoded = encode(c.declared, parse(R"("aGk=")"), c.concrete);
    ASSERT_FALSE(encoded) << c.declared << " / " << c.concrete.value_or("none");
    EXPECT_EQ(encoded.error().message, mismatch) << c.declared << " / " << c.concrete.value_or("none");
  }
  EXPECT_EQ(encode("image/*", parse(R"("aGk=")"), std::string("image/png x")).error().message,
            "Invalid request media type.");
}

TEST(RequestBodies, BytesAndTextNeedAStringAndCanonicalBase64) {
  EXPECT_EQ(encode("text/plain", parse("5")).error().message, "Binary and text request bodies must be strings.");
  // Canonical means one spelling per byte string. aGl= differs from aGk= only in the low bits of
  // its third letter (l is 100101, k is 100100), which the padding leaves unused, so a lenient
  // decoder would read both as "hi".
  for (const char* bad : {"aGk", "aGk=\n", " aGk=", "aGl=", "aG==k", "a$k="}) {
    auto decoded = decode_upload_base64(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().message, "Enter valid base64-encoded request bytes.") << bad;
  }
  EXPECT_EQ(*decode_upload_base64(""), "");
  EXPECT_EQ(*decode_upload_base64("aGk="), "hi");
}

TEST(RequestBodies, FormsFollowTheirSerialisationStyles) {
  struct Case {
    const char* name;
    const char* body;
    // JSON text too; "null" parses to the same value as kNoEncoding and leaves the defaults, under
    // which arrays and objects explode.
    const char* encoding;
    const char* bytes;
  };
  // Items are joined first and percent-encoded afterwards, so the separator is encoded too: [1,2]
  // becomes 1,2 and then 1%2C2. A space turns into + both between items and inside one, hence
  // 1+a+b. The marks * - . _ stay as they are while ~ becomes %7E, and ü goes out as its two UTF-8
  // bytes.
  const Case cases[] = {
      {"spaces and reserved bytes", R"({"q":"a b&c","t":"~ü*-._"})", "null", "q=a+b%26c&t=%7E%C3%BC*-._"},
      {"arrays explode by default", R"({"ids":[1,2]})", "null", "ids=1&ids=2"},
      {"an empty exploded array sends nothing", R"({"ids":[],"x":1})", "null", "x=1"},
      {"form without explode joins with commas", R"({"ids":[1,2]})", R"({"ids":{"explode":false}})", "ids=1%2C2"},
      {"space delimited", R"({"ids":[1,"a b"]})", R"({"ids":{"style":"spaceDelimited"}})", "ids=1+a+b"},
      {"pipe delimited", R"({"ids":[1,2]})", R"({"ids":{"style":"pipeDelimited"}})", "ids=1%7C2"},
      {"deep objects", R"({"f":{"a":1,"b":"x y"}})", R"({"f":{"style":"deepObject"}})", "f%5Ba%5D=1&f%5Bb%5D=x+y"},
      {"exploded objects use their own keys", R"({"f":{"a":1,"b":true}})", "null", "a=1&b=true"},
      {"unexploded objects alternate keys and values", R"({"f":{"a":1,"b":null}})", R"({"f":{"explode":false}})",
       "f=a%2C1%2Cb%2Cnull"},
      {"scalars as text, null as null", R"({"x":null,"n":2.5,"s":"1"})", "null", "x=null&n=2.5&s=1"},
  };
  for (const auto& c : cases) {
    auto encoded = encode("application/x-www-form-urlencoded", parse(c.body), std::nullopt, parse(c.encoding));
    ASSERT_TRUE(encoded) << c.name << ": " << encoded.error().message;
    EXPECT_EQ(encoded->bytes, c.bytes) << c.name;
  }

  struct Refusal {
    const char* body;
    const char* encoding;
    const char* message;
  };
  // A style must suit the shape of its value: deepObject is refused for an array and pipeDelimited
  // for an object. Nesting ends after one level, so even an empty object is refused as a property.
  const Refusal refusals[] = {
      {"[1]", "null", "The form body must be an object."},
      {R"({"a":[[1]]})", "null", "Form arrays require scalar items."},
      {R"({"a":[1]})", R"({"a":{"style":"deepObject"}})", "Unsupported form array style."},
      {R"({"a":{"b":{}}})", "null", "Form objects require scalar properties."},
      {R"({"a":{"b":1}})", R"({"a":{"style":"pipeDelimited"}})", "Unsupported form object style."},
  };
  for (const auto& r : refusals) {
    auto encoded = encode("application/x-www-form-urlencoded", parse(r.body), std::nullopt, parse(r.encoding));
    ASSERT_FALSE(encoded) << r.body;
    EXPECT_EQ(encoded.error().message, r.message) << r.body;
  }
}

// An input schema whose body has an upload, a list of uploads, a note and a count.
OrderedJson upload_input_schema() {
  // The body and the uploads sit behind $ref, so the fields are found only by resolving references
  // into $defs. The x-quonvelli-file mark sets an upload apart from a plain object such as meta,
  // and file is the only required field.
  return parse(R"({"type":"object","properties":{"body":{"$ref":"#/$defs/Form"}},"$defs":{
    "Upload":{"type":"object","x-quonvelli-file":true},
    "Form":{"type":"object","required":["file"],"properties":{
      "file":{"$ref":"#/$defs/Upload"},
      "files":{"type":"array","items":{"$ref":"#/$defs/Upload"}},
      "meta":{"type":"object"},
      "count":{"type":"integer"},
      "tags":{"type":"array","items":{"type":"string"}}}}}})");
}

// Reads the random boundary back so that a test can build the bytes it expects. ASSERT cannot be
// used in a function that returns a value, hence the EXPECT.
std::string boundary_of(const EncodedBody& body) {
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_TRUE(body.content_type.starts_with(prefix)) << body.content_type;
  return body.content_type.substr(prefix.size());
}

TEST(RequestBodies, MultipartPartsCarryUploadsAndFieldsInTheBodysOrder) {
  const OrderedJson body = parse(R"({"count":5,"file":{"data":"aGk="},"meta":{"a":[1,2]},
    "files":[{"data":"AA==","filename":"a\"b\\c.txt","content_type":"text/plain"}],"tags":["x","y"]})");
  auto encoded = encode("multipart/form-data", body, std::nullopt, kNoEncoding, upload_input_schema());
  ASSERT_TRUE(encoded) << encoded.error().message;
  const std::string b = boundary_of(*encoded);
  // Ten characters of prefix and 48 hex digits make 58. The digit check starts at index 10 because
  // the prefix has letters that are not hex.
  ASSERT_EQ(b.size(), std::string("quonvelli-").size() + 48);
  EXPECT_TRUE(b.starts_with("quonvelli-"));
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 10), std::string::npos);
  // The parts follow the body's order, count first, although the schema lists file first. file
  // brings neither name nor type and gets "upload" and application/octet-stream; tags gives one
  // part per item under the same name. The zero byte needs std::string with a length, as the bare
  // literal would append nothing.
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"count\"\r\nContent-Type: text/plain\r\n\r\n5\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\n" +
      "Content-Type: application/octet-stream\r\n\r\nhi\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"meta\"\r\nContent-Type: application/json\r\n\r\n" +
      R"({"a":[1,2]})" + "\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a\\\"b\\\\c.txt\"\r\n" +
      "Content-Type: text/plain\r\n\r\n" + std::string("\0", 1) + "\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"tags\"\r\nContent-Type: text/plain\r\n\r\nx\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"tags\"\r\nContent-Type: text/plain\r\n\r\ny\r\n" +
      "--" + b + "--\r\n";
  EXPECT_EQ(encoded->bytes, expected);

  // A fresh boundary for every request.
  auto again = encode("multipart/form-data", body, std::nullopt, kNoEncoding, upload_input_schema());
  ASSERT_TRUE(again);
  // Both calls get the same body, so a boundary derived from the content alone would fail here.
  EXPECT_NE(boundary_of(*again), b);

  // An unexploded list is one JSON part; the encoding's content type replaces the default.
  auto joined = encode("multipart/form-data", parse(R"({"file":{"data":""},"tags":["x","y"]})"), std::nullopt,
                       parse(R"({"tags":{"explode":false,"contentType":"application/json"}})"), upload_input_schema());
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_NE(joined->bytes.find("name=\"tags\"\r\nContent-Type: application/json\r\n\r\n[\"x\",\"y\"]\r\n"),
            std::string::npos);
}

TEST(RequestBodies, MultipartRefusalsSendNothing) {
  struct Case {
    const char* body;
    const char* encoding;
    const char* message;
  };
  const std::string long_name(501, 'n');
  const Case cases[] = {
      {"[]", "null", "The multipart body must be an object."},
      {R"({"count":1})", "null", "Missing multipart field file. No request was sent."},
      {R"({"file":null})", "null", "Missing multipart field file. No request was sent."},
      {R"({"file":{"data":"aGk="},"other":1})", "null", "An upload field is not declared in this API."},
      {R"({"file":{"data":"aGk="},"count":1})", R"({"count":{"headers":{"X-A":{}}}})",
       "Custom multipart part headers are not implemented yet."},
      {R"({"file":"aGk="})", "null", "Upload files need an object with base64 data and optional filename/content_type."},
      {R"({"file":{"data":"aGk=","path":"/etc/passwd"}})", "null", "An upload file has unknown metadata."},
      {R"({"file":{"data":"aGk=","filename":3}})", "null", "The upload filename must be a string."},
      {R"({"file":{"data":"aGk=","content_type":3}})", "null", "The upload content type must be a string."},
      {R"({"file":{"data":"aGk=","filename":""}})", "null", "Invalid upload field name or filename."},
      {R"({"file":{"data":"aGk=","filename":"a\u0085b"}})", "null", "Invalid upload field name or filename."},
      {R"({"file":{"filename":"a"}})", "null", "Upload files need base64 data."},
      {R"({"file":{"data":"aGk"}})", "null", "Enter valid base64-encoded request bytes."},
      {R"({"file":{"data":"aGk=","content_type":"text/*"}})", "null",
       "The request content type does not match its API description."},
      {R"({"file":{"data":"aGk="}})", R"({"file":{"contentType":"image/*"}})",
       "The request content type does not match its API description."},
  };
  for (const auto& c : cases) {
    auto encoded = encode("multipart/form-data", parse(c.body), std::nullopt, parse(c.encoding), upload_input_schema());
    ASSERT_FALSE(encoded) << c.body;
    EXPECT_EQ(encoded.error().message, c.message) << c.body;
  }
  // This description declares no properties for the body, so even an empty object is refused.
  auto no_fields = encode("multipart/form-data", parse("{}"), std::nullopt, kNoEncoding,
                          parse(R"({"properties":{"body":{"type":"object"}}})"));
  ASSERT_FALSE(no_fields);
  EXPECT_EQ(no_fields.error().message, "The multipart body needs named fields in its description.");

  // The declared upload type admits the file's own concrete type.
  auto typed = encode("multipart/form-data", parse(R"({"file":{"data":"aGk=","content_type":"image/png"}})"),
                      std::nullopt, parse(R"({"file":{"contentType":"image/*"}})"), upload_input_schema());
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_NE(typed->bytes.find("Content-Type: image/png\r\n\r\nhi\r\n"), std::string::npos);
}

TEST(RequestBodies, DispositionNamesAreEscapedWithinTheirLimit) {
  EXPECT_EQ(*escape_disposition_text(R"(a"b\c)"), R"(a\"b\\c)");
  EXPECT_TRUE(escape_disposition_text(std::string(500, 'n')));
  EXPECT_FALSE(escape_disposition_text(std::string(501, 'n')));
  // Control characters are refused, not escaped: tab and DEL (0x7f) both fail, while the two bytes
  // of é, though above 0x7f, pass.
  EXPECT_FALSE(escape_disposition_text("a\tb"));
  EXPECT_FALSE(escape_disposition_text("a\x7f"));
  EXPECT_TRUE(escape_disposition_text("caf\xc3\xa9"));
}

TEST(RequestBodies, TheSizeLimitHoldsBeforeAndAfterEncoding) {
  const std::string too_long = "The request body exceeds its size limit.";
  // The argument itself, measured as compact JSON.
  const OrderedJson huge = std::string(kRequestBodyLimit, 'a');
  // The text alone has exactly kRequestBodyLimit bytes; its two JSON quotes take the argument two
  // bytes over, so the measure is the JSON and not the text that would be sent.
  EXPECT_EQ(encode("text/plain", huge).error().message, too_long);
  // A form body whose encoding triples it.
  OrderedJson form = OrderedJson::object();
  // As JSON this is about half the limit and passes the first check; each & then becomes %26,
  // which takes the body to one and a half times the limit.
  form["a"] = std::string(kRequestBodyLimit / 2, '&');
  EXPECT_EQ(encode("application/x-www-form-urlencoded", form).error().message, too_long);
  // Parts whose headers add up past the limit of a small argument: refused once the body is too long.
  OrderedJson parts = OrderedJson::object();
  parts["file"] = {{"data", "aGk="}};
  parts["tags"] = OrderedJson::array();
  // An empty item costs three bytes of JSON, about 600 KB in all, but a whole part in the body: a
  // 62-byte boundary line, 71 bytes of headers and two line ends make 137, so about 27 MB.
  for (int i = 0; i < 200'000; ++i) parts["tags"].push_back("");
  auto encoded = encode("multipart/form-data", parts, std::nullopt, kNoEncoding, upload_input_schema());
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message, "The multipart request exceeds its size limit.");
}

TEST(RequestBodies, ValuesAsParameterText) {
  // A string gives its bare characters without quotes; the other values give compact JSON with the
  // member order kept.
  EXPECT_EQ(value_to_text(OrderedJson("a b")), "a b");
  EXPECT_EQ(value_to_text(OrderedJson(nullptr)), "null");
  EXPECT_EQ(value_to_text(OrderedJson(true)), "true");
  EXPECT_EQ(value_to_text(parse("[1, 2]")), "[1,2]");
  EXPECT_EQ(value_to_text(parse(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace qv::connectors
