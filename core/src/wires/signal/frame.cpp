#include "wires/signal/frame.hpp"

#include "domain/record/record.hpp"

namespace pn::record {

template <>
struct Describe<signalling::DeviceState> {
  static constexpr auto record = make_record<signalling::DeviceState>(
      "DeviceState", required("device_id", &signalling::DeviceState::device_id),
      required("online", &signalling::DeviceState::online));
};

template <>
struct Describe<signalling::Frame> {
  using F = signalling::Frame;
  static constexpr auto record = make_record<F>(
      "Frame", required("v", &F::v), required("t", &F::t), defaulted("device_id", &F::device_id),
      defaulted("to", &F::to), defaulted("from", &F::from), defaulted("payload", &F::payload),
      defaulted("nonce", &F::nonce), defaulted("sig", &F::sig), defaulted("code", &F::code),
      defaulted("msg", &F::msg), defaulted("corr", &F::corr), defaulted("count", &F::count),
      defaulted("item_id", &F::item_id), defaulted("accounts", &F::accounts), defaulted("account", &F::account),
      defaulted("online", &F::online), defaulted("from_account", &F::from_account),
      optional("online_devices", &F::online_devices), optional("devices", &F::devices),
      defaulted("offer_id", &F::offer_id), defaulted("status", &F::status));
};

}  // namespace pn::record

namespace pn::signalling {

namespace {

void text(record::Writer& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.key(key);
  w.string(value);
}

}  // namespace

Result<std::string> Frame::to_json() const {
  record::Writer w;
  w.begin_object();
  w.key("v");
  w.signed_int(v);
  w.key("t");
  w.string(t);
  text(w, "device_id", device_id);
  text(w, "to", to);
  text(w, "from", from);
  text(w, "payload", payload);
  text(w, "nonce", nonce);
  text(w, "sig", sig);
  text(w, "code", code);
  text(w, "msg", msg);
  text(w, "corr", corr);
  if (count != 0) {
    w.key("count");
    w.signed_int(count);
  }
  text(w, "item_id", item_id);
  if (!accounts.empty()) {
    w.key("accounts");
    w.begin_array();
    for (const auto& a : accounts) w.string(a);
    w.end_array();
  }
  text(w, "account", account);
  if (online) {
    w.key("online");
    w.boolean(true);
  }
  text(w, "from_account", from_account);
  if (online_devices) {
    w.key("online_devices");
    w.begin_array();
    for (const auto& d : *online_devices) w.string(d);
    w.end_array();
  }
  if (devices) {
    w.key("devices");
    w.begin_array();
    for (const auto& d : *devices) {
      w.begin_object();
      w.key("device_id");
      w.string(d.device_id);
      w.key("online");
      w.boolean(d.online);
      w.end_object();
    }
    w.end_array();
  }
  text(w, "offer_id", offer_id);
  text(w, "status", status);
  w.end_object();
  return w.take();
}

Result<Frame> Frame::from_json(std::string_view bytes) {
  auto parsed = record::parse(bytes);
  if (!parsed) return fail(ErrorKind::Protocol, "signal frame decode: {}", parsed.error().display());
  // The record reader would also take an array of values; a frame is an object.
  if (parsed->kind != record::Kind::Object)
    return fail(ErrorKind::Protocol, "signal frame decode: invalid type: {}, expected struct Frame",
                record::unexpected_text(*parsed));
  auto frame = record::read_value<Frame>(*parsed, bytes);
  if (!frame) return fail(ErrorKind::Protocol, "signal frame decode: {}", frame.error().display());
  if (frame->v != kFrameVersion) return fail(ErrorKind::Protocol, "signal frame unsupported version v={}", frame->v);
  if (frame->account.size() > kMaxAccountBytes)
    return fail(ErrorKind::Protocol, "signal frame account too long: {} > {}", frame->account.size(), kMaxAccountBytes);
  return std::move(*frame);
}

Frame register_frame(std::string device_id) {
  Frame f;
  f.t = "register";
  f.device_id = std::move(device_id);
  return f;
}

Frame register_proof_frame(std::string sig) {
  Frame f;
  f.t = "register_proof";
  f.sig = std::move(sig);
  return f;
}

Frame relay_send_frame(std::string to, std::string payload) {
  Frame f;
  f.t = "send";
  f.to = std::move(to);
  f.payload = std::move(payload);
  return f;
}

Frame friend_presence_sub_frame(std::vector<std::string> accounts) {
  Frame f;
  f.t = "friend_presence_sub";
  f.accounts = std::move(accounts);
  return f;
}

std::vector<std::uint8_t> register_message(std::span<const std::uint8_t> nonce) {
  std::vector<std::uint8_t> out(kRegisterLabel.begin(), kRegisterLabel.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

}  // namespace pn::signalling
