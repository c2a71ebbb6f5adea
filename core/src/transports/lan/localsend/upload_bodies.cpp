/*
 * Writes the JSON request of prepare-upload, reads the answer strictly and escapes query values.
 * The writer builds an ordered document from the file list. The reader parses the text once, then
 * picks the array or the object form; both pass their values through the same three type checks,
 * and the first fault ends the read with a Protocol error.
 */
#include "transports/lan/localsend/upload_bodies.hpp"

#include <nlohmann/json.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/record/json_value.hpp"

namespace pn::transports::lan {

std::string prepare_upload_body(const Id16& session_id, std::span<const std::uint8_t, 32> session_pub_key,
                                const std::vector<FileMeta>& files) {
  // ordered_json writes members in the order they are assigned, so moving an assignment below
  // changes the bytes of the body.
  nlohmann::ordered_json body;
  body["session_id"] = encoding::to_hex(session_id);
  body["session_pub_key"] = encoding::base64url_encode(session_pub_key);
  auto list = nlohmann::ordered_json::array();
  for (const FileMeta& f : files) {
    nlohmann::ordered_json d;
    d["file_id"] = encoding::to_hex(f.file_id);
    d["file_name"] = f.file_name;
    d["size"] = f.size;
    d["sha256"] = encoding::to_hex(f.sha256);
    d["merkle_root"] = encoding::to_hex(f.merkle_root);
    // Created as an array up front: a file without block hashes then sends [], where a
    // default-made value would send null.
    auto hashes = nlohmann::ordered_json::array();
    for (const auto& h : f.block_hashes) hashes.push_back(encoding::to_hex(h));
    d["block_hashes"] = std::move(hashes);
    d["block_size"] = f.block_size;
    // An unset kind leaves the member out rather than sending null.
    if (f.kind) d["kind"] = *f.kind;
    list.push_back(std::move(d));
  }
  body["files"] = std::move(list);
  // dump() in its default mode throws on text that is not valid UTF-8, so file_name and kind must
  // be valid UTF-8 on entry.
  return body.dump();
}

namespace {

Result<std::string> text_of(const record::Value& v, std::string_view field) {
  if (v.kind != record::Kind::String) return fail(ErrorKind::Protocol, "invalid type for field `{}`: expected a string", field);
  return v.text;
}

// Maps file id to token. An empty object is accepted and gives an empty map; one value that is not
// a string refuses the whole answer.
Result<std::map<std::string, std::string>> tokens_of(const record::Value& v) {
  if (v.kind != record::Kind::Object)
    return fail(ErrorKind::Protocol, "invalid type for field `tokens`: expected an object");
  std::map<std::string, std::string> out;
  for (const auto& m : v.members) {
    if (m.value.kind != record::Kind::String)
      return fail(ErrorKind::Protocol, "invalid type for token of file `{}`: expected a string", m.key);
    // emplace keeps the first entry and reports false for a repeated key, so a second token for a
    // file is an error instead of being silently dropped.
    if (!out.emplace(m.key, m.value.text).second)
      return fail(ErrorKind::Protocol, "duplicate token for file `{}`", m.key);
  }
  return out;
}

// Only a JSON boolean passes; 1, "true" and null are refused, so null is not the same as an absent
// flag.
Result<bool> flag_of(const record::Value& v) {
  if (v.kind != record::Kind::Bool) return fail(ErrorKind::Protocol, "invalid type for field `upload_stream`: expected a boolean");
  return v.boolean;
}

}  // namespace

Result<PrepareUploadResp> read_prepare_resp(std::string_view text) {
  auto parsed = record::parse(text);
  if (!parsed) return fail(ErrorKind::Protocol, "{}", parsed.error().display());
  const record::Value& v = *parsed;
  PrepareUploadResp out;
  if (v.kind == record::Kind::Array) {
    // Two or three items pass: ["ab", {}] leaves upload_stream at its default and ["ab", {}, true]
    // sets it. One item is reported as an invalid length, four as trailing fields.
    if (v.items.size() < 2) return fail(ErrorKind::Protocol, "invalid length {}, expected 2 or 3 fields", v.items.size());
    if (v.items.size() > 3) return fail(ErrorKind::Protocol, "trailing fields: expected at most 3, got {}", v.items.size());
    auto sid = text_of(v.items[0], "session_id");
    if (!sid) return fail(sid.error());
    auto tokens = tokens_of(v.items[1]);
    if (!tokens) return fail(tokens.error());
    out.session_id = std::move(*sid);
    out.tokens = std::move(*tokens);
    if (v.items.size() == 3) {
      auto flag = flag_of(v.items[2]);
      if (!flag) return fail(flag.error());
      out.upload_stream = *flag;
    }
    return out;
  }
  if (v.kind != record::Kind::Object) return fail(ErrorKind::Protocol, "invalid type: expected an object or an array");
  // Presence is tracked apart from the values, because an empty session id or token map is a valid
  // value and could not stand for a missing member.
  bool have_sid = false, have_tokens = false, have_flag = false;
  for (const auto& m : v.members) {
    if (m.key == "session_id") {
      // Repeats are tested before the type, so a second session_id is reported as a duplicate
      // whatever it holds.
      if (have_sid) return fail(ErrorKind::Protocol, "duplicate field `session_id`");
      auto sid = text_of(m.value, "session_id");
      if (!sid) return fail(sid.error());
      out.session_id = std::move(*sid);
      have_sid = true;
    } else if (m.key == "tokens") {
      if (have_tokens) return fail(ErrorKind::Protocol, "duplicate field `tokens`");
      auto tokens = tokens_of(m.value);
      if (!tokens) return fail(tokens.error());
      out.tokens = std::move(*tokens);
      have_tokens = true;
    } else if (m.key == "upload_stream") {
      if (have_flag) return fail(ErrorKind::Protocol, "duplicate field `upload_stream`");
      auto flag = flag_of(m.value);
      if (!flag) return fail(flag.error());
      out.upload_stream = *flag;
      have_flag = true;
    }
  }
  // Checked after the loop since members may come in any order; with both missing, session_id is
  // the one named.
  if (!have_sid) return fail(ErrorKind::Protocol, "missing field `session_id`");
  if (!have_tokens) return fail(ErrorKind::Protocol, "missing field `tokens`");
  return out;
}

// Works byte by byte: a space becomes "%20" and the UTF-8 bytes C3 A9 become "%C3%A9". '%' is
// escaped as well, so a value must be passed raw: "%20" would turn into "%2520".
std::string query_escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // unsigned char matters: with a signed char a byte from 0x80 up would be negative and c >> 4
  // would index before kHex.
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: 0xC3 gives index 12, 'C', then index 3, '3'.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace pn::transports::lan
