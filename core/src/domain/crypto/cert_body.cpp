#include "domain/crypto/cert_body.hpp"

#include <algorithm>
#include <limits>

#include "domain/crypto/cbor.hpp"
#include "domain/record/text.hpp"

namespace pn {
namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Status read_key32(cbor::Reader& r, crypto::PublicKey32& out) {
  auto b = r.bytes();
  if (!b) return fail(b.error());
  if (b->size() != 32) return fail(ErrorKind::Protocol, "expected 32-byte bstr, got {}", b->size());
  std::copy(b->begin(), b->end(), out.begin());
  return {};
}

}  // namespace

crypto::Bytes CertBody::to_cbor() const {
  crypto::Bytes out;
  out.reserve(100 + name.size() + type.size());
  cbor::write_head(out, cbor::kMap, 6);
  cbor::write_text(out, "v");
  cbor::write_head(out, cbor::kUnsigned, v);
  cbor::write_text(out, "aid");
  cbor::write_bytes(out, aid);
  cbor::write_text(out, "did");
  cbor::write_bytes(out, did);
  cbor::write_text(out, "name");
  cbor::write_text(out, name);
  cbor::write_text(out, "type");
  cbor::write_text(out, type);
  cbor::write_text(out, "enrolled");
  if (enrolled >= 0)
    cbor::write_head(out, cbor::kUnsigned, static_cast<std::uint64_t>(enrolled));
  else
    cbor::write_head(out, cbor::kNegative, static_cast<std::uint64_t>(-1 - enrolled));
  return out;
}

Result<CertBody> CertBody::from_cbor(crypto::ByteView bytes) {
  cbor::Reader r(bytes);
  auto map = r.head();
  if (!map) return fail(map.error());
  if (map->major != cbor::kMap) return fail(ErrorKind::Protocol, "expected CBOR map");
  if (map->argument != 6) return fail(ErrorKind::Protocol, "CertBody CBOR must have 6 fields, got {}", map->argument);

  CertBody body;
  bool has_v = false, has_aid = false, has_did = false, has_name = false, has_type = false, has_enrolled = false;
  for (int i = 0; i < 6; ++i) {
    auto key = r.text();
    if (!key) return fail(key.error());
    if (*key == "v") {
      auto h = r.head();
      if (!h) return fail(h.error());
      if (h->major != cbor::kUnsigned) return fail(ErrorKind::Protocol, "expected unsigned CBOR integer");
      if (h->argument > 0xFF) return fail(ErrorKind::Protocol, "integer out of u8 range");
      body.v = static_cast<std::uint8_t>(h->argument);
      has_v = true;
    } else if (*key == "aid") {
      if (auto s = read_key32(r, body.aid); !s) return fail(s.error());
      has_aid = true;
    } else if (*key == "did") {
      if (auto s = read_key32(r, body.did); !s) return fail(s.error());
      has_did = true;
    } else if (*key == "name" || *key == "type") {
      auto t = r.text();
      if (!t) return fail(t.error());
      (*key == "name" ? body.name : body.type) = std::move(*t);
      (*key == "name" ? has_name : has_type) = true;
    } else if (*key == "enrolled") {
      auto h = r.head();
      if (!h) return fail(h.error());
      if (h->major == cbor::kUnsigned) {
        if (h->argument > kI64Max) return fail(ErrorKind::Protocol, "integer out of i64 range");
        body.enrolled = static_cast<std::int64_t>(h->argument);
      } else if (h->major == cbor::kNegative) {
        if (h->argument > kI64Max) return fail(ErrorKind::Protocol, "negative integer out of i64 range");
        body.enrolled = -1 - static_cast<std::int64_t>(h->argument);
      } else {
        return fail(ErrorKind::Protocol, "expected CBOR integer");
      }
      has_enrolled = true;
    } else {
      return fail(ErrorKind::Protocol, "unexpected CertBody key {}", record::debug_quote(*key));
    }
  }
  if (!r.at_end()) return fail(ErrorKind::Protocol, "trailing bytes after CertBody CBOR");
  if (!has_v) return fail(ErrorKind::Protocol, "missing 'v'");
  if (!has_did) return fail(ErrorKind::Protocol, "missing 'did'");
  if (!has_aid) return fail(ErrorKind::Protocol, "missing 'aid'");
  if (!has_name) return fail(ErrorKind::Protocol, "missing 'name'");
  if (!has_type) return fail(ErrorKind::Protocol, "missing 'type'");
  if (!has_enrolled) return fail(ErrorKind::Protocol, "missing 'enrolled'");
  return body;
}

}  // namespace pn
