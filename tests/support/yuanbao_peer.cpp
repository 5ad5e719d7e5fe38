/*
 * Plays the platform's two servers for tests: an HTTP handler that checks the sign-in signature
 * and hands out kToken, and a gateway handler that decodes each binary frame, records its head and
 * returns the frames to send back. A client signs in first, then binds with that token, then pings
 * and sends replies. Both handlers and the accessors share the counters and records under mu_. The
 * small encoder and decoder at the top serve the gateway handler and the static push builder.
 */
#include "tests/support/yuanbao_peer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <thread>

#include "app/core/json.h"

namespace qv::test {

namespace {

// Writes seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02. The do loop makes zero one byte instead of none.
void varint(std::string& out, std::uint64_t v) {
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (v != 0);
}

// Wire type 2 holds a length and then the bytes, which also carries nested messages. Field 2 gets
// the key 2 << 3 | 2 = 0x12.
void field(std::string& out, std::uint64_t number, std::string_view bytes) {
  varint(out, number << 3 | 2);
  varint(out, bytes.size());
  out.append(bytes);
}

// Wire type 0, whose key is just the shifted number: field 1 gets 0x08.
void number_field(std::string& out, std::uint64_t number, std::uint64_t v) {
  varint(out, number << 3);
  varint(out, v);
}

// Field number → (bytes or the varint as decimal); the first of each wins. Only the two wire
// types the protocol uses.
struct Fields {
  std::vector<std::pair<std::uint64_t, std::string>> bytes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> numbers;
  std::string text(std::uint64_t n) const {
    for (const auto& [k, v] : bytes)
      if (k == n) return v;
    return {};
  }
  std::optional<std::uint64_t> number(std::uint64_t n) const {
    for (const auto& [k, v] : numbers)
      if (k == n) return v;
    return std::nullopt;
  }
};

// Reads one level; a nested message stays as bytes until it is decoded again. The key 0x12 splits
// into field 2 and wire type 2.
Fields decode(std::string_view in) {
  Fields out;
  std::size_t at = 0;
  const auto read = [&]() {
    std::uint64_t v = 0;
    for (int shift = 0; at < in.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(in[at++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  while (at < in.size()) {
    const std::uint64_t key = read();
    if ((key & 7) == 0) {
      out.numbers.emplace_back(key >> 3, read());
    } else if ((key & 7) == 2) {
      const std::uint64_t n = read();
      // substr cuts a length that runs past the end down to what is there, so a truncated field is
      // still recorded.
      out.bytes.emplace_back(key >> 3, std::string(in.substr(at, n)));
      at += n;
    } else {
      // The length of another wire type is not known here, so reading stops and keeps the fields
      // found so far.
      break;
    }
  }
  return out;
}

// Field 1 is the head and field 2 the body, after the kBinary prefix that marks the string for
// GatewayPeer. Type 0, an empty module and an empty body are left out, and a reader takes a
// missing field as zero or empty.
std::string frame(std::uint64_t type, std::string_view command, std::string_view message_id, std::string_view module,
                  std::string_view body, bool need_ack = false) {
  std::string head;
  if (type != 0) number_field(head, 1, type);
  field(head, 2, command);
  field(head, 4, message_id);
  if (!module.empty()) field(head, 5, module);
  if (need_ack) number_field(head, 6, 1);
  std::string out;
  field(out, 1, head);
  if (!body.empty()) field(out, 2, body);
  return std::string(GatewayPeer::kBinary) + out;
}

std::string hmac_hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

constexpr std::string_view kToken = "yb-connection-token";

}  // namespace

YuanbaoPeer::YuanbaoPeer(Options options, AfterBind after_bind) : options_(std::move(options)) {
  api_ = std::make_unique<RawHttpServer>([this](const RawRequest& r) {
    if (r.target != "/api/v5/robotLogic/sign-token") return RawReply::text(404, "{}");
    const Json body = Json::parse(r.body, nullptr, false);
    std::lock_guard lock(mu_);
    // Counted before the check, so sign_ins() includes the refused attempts.
    ++sign_ins_;
    const std::string nonce = body.value("nonce", ""), stamp = body.value("timestamp", "");
    // The signature is keyed with the secret and also covers it as the last part of the message.
    // The request must not carry the secret in its body.
    const bool signed_well =
        body.value("app_key", "") == options_.app_id && nonce.size() == 32 && stamp.ends_with("+08:00") &&
        body.value("signature", "") == hmac_hex(options_.secret, nonce + stamp + options_.app_id + options_.secret) &&
        r.header("X-AppVersion") == std::optional<std::string>("0.1.1") && r.body.find(options_.secret) == std::string::npos;
    if (!signed_well) {
      ++refused_;
      // A refusal still has HTTP status 200, so a client has to read the code in the body.
      return RawReply::text(200, R"({"code":40001,"msg":"signature mismatch"})");
    }
    return RawReply::text(200, Json{{"code", 0},
                                    {"data", {{"token", kToken}, {"bot_id", options_.bot_id}, {"source", ""}}}}
                                   .dump());
  });
  gateway_ = std::make_unique<GatewayPeer>(std::vector<std::string>{}, [this, after_bind](const std::string& bytes) {
    const Fields outer = decode(bytes);
    const Fields head = decode(outer.text(1));
    Head seen{head.number(1).value_or(0), head.text(2), head.number(3), head.text(4), head.text(5)};
    std::vector<std::string> answers;
    std::lock_guard lock(mu_);
    heads_.push_back(seen);
    // Types other than 0 are recorded and get no answer; acknowledgements end here.
    if (seen.type != 0) return answers;
    if (seen.command == "auth-bind") {
      const Fields bind = decode(outer.text(2));
      const Fields auth = decode(bind.text(2));
      std::string answer;
      if (auth.text(2) == kToken && bind.text(1) == "ybBot") {
        number_field(answer, 1, 0);
        field(answer, 3, "conn-" + std::to_string(++bound_));
        // A new bind restarts the ping count, so after_ping counts within the latest connection.
        pings_ = 0;
      } else {
        number_field(answer, 1, 41001);
        field(answer, 2, "token unknown");
      }
      answers.push_back(frame(1, "auth-bind", seen.message_id, "conn_access", answer));
      if (auth.text(2) == kToken && after_bind)
        for (auto& f : after_bind(bound_)) answers.push_back(std::move(f));
    } else if (seen.command == "ping") {
      if (options_.answer_pings) answers.push_back(frame(1, "ping", seen.message_id, "conn_access", ""));
      if (++pings_ == options_.after_ping)
        answers.insert(answers.end(), options_.after_ping_frames.begin(), options_.after_ping_frames.end());
    } else if (seen.command == "send_c2c_message" || seen.command == "send_group_message") {
      const Fields body = decode(outer.text(2));
      // The message element sits in field 5 of a direct reply and in field 6 of a group reply.
      const std::uint64_t at = seen.command == "send_c2c_message" ? 5 : 6;
      const Fields element = decode(body.text(at));
      const Fields content = decode(element.text(2));
      // An element that is not TIMTextElem is recorded with element_field 0, which a test can tell
      // from 5 or 6.
      replies_.push_back({seen.command, seen.message_id, body.text(2), body.text(3), element.text(1) == "TIMTextElem" ? at : 0,
                          content.text(1)});
      ReplyTurn turn;
      if (options_.on_reply) turn = options_.on_reply(replies_.back());
      std::string confirmation;
      // The reply is already in replies_, so refuse_first_replies = 2 refuses sizes 1 and 2 and
      // accepts the third. An accepted reply leaves the confirmation empty, without a code field.
      if (replies_.size() <= options_.refuse_first_replies || turn.refuse) number_field(confirmation, 1, 50001);
      answers.push_back(frame(1, seen.command, seen.message_id, "yuanbao_vavedava_proxy", confirmation));
      for (auto& f : turn.then) answers.push_back(std::move(f));
      // The close request is queued last, after the confirmation and the scripted frames.
      if (options_.close_after_replies != 0 && replies_.size() == options_.close_after_replies)
        answers.push_back(std::string(GatewayPeer::kCloseWith) + std::to_string(options_.close_code));
    }
    return answers;
  });
}

// Members go in reverse order, so the gateway and then the HTTP server are destroyed before the
// mutex and records their handlers use.
YuanbaoPeer::~YuanbaoPeer() = default;

std::vector<YuanbaoPeer::Head> YuanbaoPeer::received() const {
  std::lock_guard lock(mu_);
  return heads_;
}

std::vector<YuanbaoPeer::Reply> YuanbaoPeer::replies() const {
  std::lock_guard lock(mu_);
  return replies_;
}

std::size_t YuanbaoPeer::sign_ins() const {
  std::lock_guard lock(mu_);
  return sign_ins_;
}

std::size_t YuanbaoPeer::refused_signatures() const {
  std::lock_guard lock(mu_);
  return refused_;
}

// Calls done without holding mu_, so the condition may use the locking accessors. It is tested
// before the time, so one that already holds succeeds even with a zero limit.
bool YuanbaoPeer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Type 2 marks a push; the empty module is left out of the head.
std::string YuanbaoPeer::push(std::string_view command, std::string_view message_id, std::string_view body, bool need_ack) {
  return frame(2, command, message_id, "", body, need_ack);
}

// The group decides the kind: when empty, the command is the C2C one and group_code is absent.
std::string YuanbaoPeer::text_body(std::string_view from, std::string_view nickname, std::string_view msg_id,
                                   std::uint64_t msg_time, std::string_view text, std::string_view group) {
  Json body{{"callback_command", group.empty() ? "C2C.CallbackAfterSendMsg" : "Group.CallbackAfterSendMsg"},
            {"from_account", from},
            {"sender_nickname", nickname},
            {"msg_id", msg_id},
            {"msg_time", msg_time},
            {"msg_body", Json::array({{{"msg_type", "TIMTextElem"}, {"msg_content", {{"text", text}}}}})}};
  if (!group.empty()) body["group_code"] = group;
  return body.dump();
}

}  // namespace qv::test
