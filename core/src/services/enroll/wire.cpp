/*
 * Converts enrollment messages between EnrollWireMessage and JSON text. The position of a struct
 * in the variant ties everything together: it picks the "type" name when encoding, and the name
 * found when decoding gives back the position, from which read_variant chooses the struct to fill.
 * For each struct, a read_fields specialization and a fields overload hold the same JSON keys and
 * must be changed together. Decoding checks that members are present and of the right JSON type,
 * but leaves hex text as it is; hex16 and hex32 turn it into bytes later.
 */
#include "services/enroll/wire.hpp"

#include <array>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/record/json_value.hpp"
#include "domain/record/json_writer.hpp"
#include "services/enroll/errors.hpp"

namespace pn::enroll {

namespace {

// The order must be that of the alternatives in EnrollWireMessage, because the index is used in
// both directions. Swapping two names here would make encode_message label one struct as the other
// and decode_message fill the wrong one. A new message needs its name at the same place as its
// struct.
constexpr std::array<std::string_view, 8> kTypes{"enroll-hello",      "enroll-sas", "enroll-confirm",
                                                 "enroll-credential", "enroll-ack", "enroll-abort",
                                                 "enroll-bootstrap",  "enroll-invite"};

PnError decode_error(std::string_view why) {
  return enroll_pn(EnrollErrorKind::Malformed, fmt::format("enroll decode: {}", why));
}

// Reads the members of one message object, refusing a missing key or one of the wrong type.
class Reader {
 public:
  // Holds a reference, so the parsed root must outlive the Reader.
  explicit Reader(const record::Value& root) : root_(root) {}

  // The readers share one pattern: on success they fill out and return true, on failure they leave
  // the reason in why_ and return false. That lets read_fields chain them with &&.
  bool str(std::string_view key, std::string& out) {
    const auto* v = root_.find(key);
    if (!v) return missing(key);
    if (v->kind != record::Kind::String) return wrong(key, "a string");
    out = v->text;
    return true;
  }
  // A missing key and a JSON null both leave out as it was and count as success; a value of
  // another type is still refused.
  bool opt_str(std::string_view key, std::optional<std::string>& out) {
    const auto* v = root_.find(key);
    if (!v || v->is_null()) return true;
    if (v->kind != record::Kind::String) return wrong(key, "a string");
    out = v->text;
    return true;
  }
  bool boolean(std::string_view key, bool& out) {
    const auto* v = root_.find(key);
    if (!v) return missing(key);
    if (v->kind != record::Kind::Bool) return wrong(key, "a boolean");
    out = v->boolean;
    return true;
  }
  // Items are appended as they are checked, so a wrong item late in the array leaves the earlier
  // ones in out. read_variant drops the whole message in that case. An empty array is accepted,
  // and the number of words is not checked here.
  bool words(std::string_view key, std::vector<std::string>& out) {
    const auto* v = root_.find(key);
    if (!v) return missing(key);
    if (v->kind != record::Kind::Array) return wrong(key, "an array of strings");
    for (const auto& item : v->items) {
      if (item.kind != record::Kind::String) return wrong(key, "an array of strings");
      out.push_back(item.text);
    }
    return true;
  }
  // Meaningful after a reader has returned false; until then it is empty.
  const std::string& why() const { return why_; }

 private:
  bool missing(std::string_view key) {
    why_ = fmt::format("missing field `{}`", key);
    return false;
  }
  bool wrong(std::string_view key, std::string_view expected) {
    why_ = fmt::format("invalid type for `{}`, expected {}", key, expected);
    return false;
  }
  const record::Value& root_;
  std::string why_;
};

// Has no general body, so a message struct without its own specialization breaks the build instead
// of being decoded with no fields.
template <class M>
bool read_fields(Reader& r, M& m);

template <>
bool read_fields(Reader& r, Hello& m) {
  // && stops at the first failure, so the reason kept is that of the first bad field in this
  // order. Keys not asked for are ignored.
  return r.str("enrollId", m.enroll_id) && r.str("ephPub", m.eph_pub) && r.str("devicePub", m.device_pub) &&
         r.str("x25519Pub", m.x25519_pub) && r.str("name", m.name) && r.str("deviceType", m.device_type) &&
         r.str("codeCommit", m.code_commit);
}
template <>
bool read_fields(Reader& r, Sas& m) {
  return r.str("enrollId", m.enroll_id) && r.words("sas", m.sas);
}
template <>
bool read_fields(Reader& r, Confirm& m) {
  return r.str("enrollId", m.enroll_id) && r.boolean("match", m.match) && r.str("codeReveal", m.code_reveal);
}
template <>
bool read_fields(Reader& r, Credential& m) {
  return r.str("enrollId", m.enroll_id) && r.str("envelope", m.envelope);
}
template <>
bool read_fields(Reader& r, Ack& m) {
  // The two self-cert members are optional one by one: an ack with the body and no signature
  // decodes, and whoever uses it has to check for both.
  return r.str("enrollId", m.enroll_id) && r.boolean("ok", m.ok) && r.opt_str("selfCertBody", m.self_cert_body) &&
         r.opt_str("selfCertSig", m.self_cert_sig);
}
template <>
bool read_fields(Reader& r, Abort& m) {
  return r.str("enrollId", m.enroll_id) && r.str("reason", m.reason);
}
template <>
bool read_fields(Reader& r, Bootstrap& m) {
  return r.str("enrollId", m.enroll_id) && r.str("ephPub", m.eph_pub) && r.str("devicePub", m.device_pub);
}
template <>
bool read_fields(Reader& r, Invite& m) {
  return r.str("enrollId", m.enroll_id) && r.str("ephPub", m.eph_pub) && r.str("devicePub", m.device_pub) &&
         r.str("offererName", m.offerer_name) && r.str("offererDeviceType", m.offerer_device_type) &&
         r.str("offererAccountId", m.offerer_account_id);
}

template <std::size_t I = 0>
Result<EnrollWireMessage> read_variant(std::size_t index, const record::Value& root) {
  if constexpr (I < std::variant_size_v<EnrollWireMessage>) {
    if (index != I) return read_variant<I + 1>(index, root);
    std::variant_alternative_t<I, EnrollWireMessage> m{};
    Reader r(root);
    if (!read_fields(r, m)) return fail(decode_error(r.why()));
    return EnrollWireMessage(std::move(m));
  } else {
    return fail(decode_error("unknown message type"));
  }
}

// Members are written in the order of these calls, so moving one changes the text on the wire. The
// reader finds members by key and does not depend on the order.
void fields(record::Writer& w, const Hello& m) {
  w.key("enrollId"), w.string(m.enroll_id), w.key("ephPub"), w.string(m.eph_pub);
  w.key("devicePub"), w.string(m.device_pub), w.key("x25519Pub"), w.string(m.x25519_pub);
  w.key("name"), w.string(m.name), w.key("deviceType"), w.string(m.device_type);
  w.key("codeCommit"), w.string(m.code_commit);
}
void fields(record::Writer& w, const Sas& m) {
  w.key("enrollId"), w.string(m.enroll_id), w.key("sas");
  w.begin_array();
  for (const auto& s : m.sas) w.string(s);
  w.end_array();
}
void fields(record::Writer& w, const Confirm& m) {
  w.key("enrollId"), w.string(m.enroll_id), w.key("match"), w.boolean(m.match);
  w.key("codeReveal"), w.string(m.code_reveal);
}
void fields(record::Writer& w, const Credential& m) {
  w.key("enrollId"), w.string(m.enroll_id), w.key("envelope"), w.string(m.envelope);
}
void fields(record::Writer& w, const Ack& m) {
  w.key("enrollId"), w.string(m.enroll_id), w.key("ok"), w.boolean(m.ok);
  // An unset member is left out altogether, not written as null, and opt_str reads the gap back as
  // unset.
  if (m.self_cert_body) w.key("selfCertBody"), w.string(*m.self_cert_body);
  if (m.self_cert_sig) w.key("selfCertSig"), w.string(*m.self_cert_sig);
}
void fields(record::Writer& w, const Abort& m) {
  w.key("enrollId"), w.string(m.enroll_id), w.key("reason"), w.string(m.reason);
}
void fields(record::Writer& w, const Bootstrap& m) {
  w.key("enrollId"), w.string(m.enroll_id), w.key("ephPub"), w.string(m.eph_pub);
  w.key("devicePub"), w.string(m.device_pub);
}
void fields(record::Writer& w, const Invite& m) {
  w.key("enrollId"), w.string(m.enroll_id), w.key("ephPub"), w.string(m.eph_pub);
  w.key("devicePub"), w.string(m.device_pub), w.key("offererName"), w.string(m.offerer_name);
  w.key("offererDeviceType"), w.string(m.offerer_device_type);
  w.key("offererAccountId"), w.string(m.offerer_account_id);
}

// The key serves the error text alone: a bad "ephPub" gives "bad ephPub (need 32-byte hex)". For N
// = 32 the text must hold 64 hex digits.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> hex_n(std::string_view text, std::string_view key) {
  auto v = encoding::from_hex_array<N>(text);
  if (!v) return fail(enroll_pn(EnrollErrorKind::Malformed, fmt::format("bad {} (need {}-byte hex)", key, N)));
  return *v;
}

}  // namespace

std::string_view type_name(const EnrollWireMessage& m) { return kTypes[m.index()]; }

std::string encode_message(const EnrollWireMessage& m) {
  record::Writer w;
  w.begin_object();
  w.key("type");
  w.string(type_name(m));
  // The visit picks the overload by the struct's type, after "type" has been written and while the
  // object is still open.
  std::visit([&](const auto& v) { fields(w, v); }, m);
  w.end_object();
  return w.take();
}

Result<EnrollWireMessage> decode_message(std::string_view text) {
  auto parsed = record::parse(text);
  if (!parsed) return fail(decode_error(parsed.error().display()));
  const record::Value& root = *parsed;
  if (root.kind != record::Kind::Object) return fail(decode_error("expected an enrollment message object"));
  const auto* type = root.find("type");
  if (!type) return fail(decode_error("missing field `type`"));
  if (type->kind != record::Kind::String) return fail(decode_error("invalid type for `type`, expected a string"));
  // The name must match exactly, case included; its place in kTypes becomes the variant index.
  for (std::size_t i = 0; i < kTypes.size(); ++i)
    if (type->text == kTypes[i]) return read_variant(i, root);
  return fail(decode_error(fmt::format("unknown variant `{}`", type->text)));
}

Result<std::array<std::uint8_t, 16>> hex16(std::string_view text, std::string_view key) { return hex_n<16>(text, key); }
Result<std::array<std::uint8_t, 32>> hex32(std::string_view text, std::string_view key) { return hex_n<32>(text, key); }

}  // namespace pn::enroll
