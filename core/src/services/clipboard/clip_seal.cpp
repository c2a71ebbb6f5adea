/*
 * Turns clip bodies and pull answers into JSON, and seals any body for the wire. Sealing prefixes
 * a body with its length, pads it with zeros, encrypts it under a key derived from the session
 * key, and encodes nonce and ciphertext as base64url. open_body runs that path backwards, while
 * open stops before the padding is removed. The associated data is not part of Sealed, so both
 * ends must build identical bytes or the open fails. No state is kept between calls.
 */
#include "services/clipboard/clip_seal.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/record/record.hpp"

namespace pn::clipboard {

namespace {

using K = ClipboardError::Kind;

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

std::unexpected<ClipboardError> seal_error(std::string text) {
  return std::unexpected(ClipboardError::seal(std::move(text)));
}

// A FileMeta's kind is "file" or "text"; the codec alone takes any text.
bool kinds_known(const std::optional<std::vector<FileMeta>>& files) {
  // An absent list and an absent kind both pass; a single unknown kind rejects the whole body.
  if (!files) return true;
  return std::all_of(files->begin(), files->end(),
                     [](const FileMeta& f) { return !f.kind || *f.kind == "file" || *f.kind == "text"; });
}

// An ordinary file is written without a kind.
std::optional<std::vector<FileMeta>> normalised(std::optional<std::vector<FileMeta>> files) {
  // "file" and no kind mean the same, so both end up as the same JSON. The list is taken by value,
  // which leaves the caller's record unchanged.
  if (files)
    for (auto& f : *files)
      if (f.kind && *f.kind != "text") f.kind.reset();
  return files;
}

}  // namespace

crypto::SecretKey32 clip_key(SessionKey session_key) {
  const std::array<std::uint8_t, 32> zero_salt{};
  auto prk = crypto::kdf::hkdf_extract(zero_salt, session_key);
  // The label is bound into the key, so changing it cuts off peers using the old one. Every kind
  // of body under one session key shares this key; only the associated data separates them.
  return crypto::kdf::hkdf_expand32(prk.span(), kUpdateLabel);
}

// The zero bytes mark where each field ends, so moving characters from one field to the next
// changes the result. The time needs no separator after it, being last and of fixed width.
Bytes update_aad(std::string_view clip_id, std::string_view origin_device, std::int64_t ts_ms) {
  Bytes out;
  append(out, kUpdateLabel);
  out.push_back(0);
  append(out, clip_id);
  out.push_back(0);
  append(out, origin_device);
  out.push_back(0);
  const auto v = static_cast<std::uint64_t>(ts_ms);
  // Big-endian, highest byte first: a ts_ms of 258 gives six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (56 - 8 * i)));
  return out;
}

Bytes label_aad(std::string_view label, std::string_view extra) {
  Bytes out;
  append(out, label);
  out.push_back(0);
  append(out, extra);
  return out;
}

// The order is part of the format: clip id first, then requester.
Bytes fetch_aad(std::string_view clip_id, std::string_view requester) {
  Bytes out;
  append(out, kFetchLabel);
  out.push_back(0);
  append(out, clip_id);
  out.push_back(0);
  append(out, requester);
  return out;
}

std::size_t padded_size(std::size_t body_len) {
  const std::size_t n = 4 + body_len;
  // Integer division rounds up to whole blocks. A body of 65,533 bytes makes n 65,537 and gives
  // 131,072, while 65,532 still fits 65,536 below.
  if (n >= 65'537) return (n + 65'535) / 65'536 * 65'536;
  // The prefix counts towards the size: a body of 252 bytes fits 256, one of 253 takes 512.
  std::size_t target = 256;
  while (target < n) target *= 2;
  return target;
}

Bytes pad(std::span<const std::uint8_t> body) {
  Bytes out(padded_size(body.size()), 0);
  // The prefix has 32 bits, so a body must be shorter than 4 GiB. A length of 300 is written as 0,
  // 0, 1, 44.
  const auto len = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<std::uint8_t>(len >> 24);
  out[1] = static_cast<std::uint8_t>(len >> 16);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

std::expected<Bytes, ClipboardError> unpad(std::span<const std::uint8_t> padded) {
  if (padded.size() < 4) return seal_error("padded body shorter than its length prefix");
  const std::size_t len = (std::size_t{padded[0]} << 24) | (std::size_t{padded[1]} << 16) |
                          (std::size_t{padded[2]} << 8) | std::size_t{padded[3]};
  // The subtraction cannot wrap, because sizes under 4 were refused above. A padded body of 256
  // bytes allows a length of at most 252.
  if (len > padded.size() - 4) return seal_error("padded body length prefix overruns the body");
  return Bytes(padded.begin() + 4, padded.begin() + 4 + static_cast<std::ptrdiff_t>(len));
}

std::expected<Sealed, ClipboardError> seal(SessionKey session_key, std::span<const std::uint8_t> aad,
                                           std::span<const std::uint8_t> body, crypto::RandomSource& random) {
  // The key repeats for a whole session, so each call needs a new nonce; without one nothing is
  // encrypted.
  auto nonce = crypto::random_array<crypto::aead::kNonceLen>(random);
  if (!nonce) return seal_error("csprng: " + nonce.error());
  const auto key = clip_key(session_key);
  // Padding comes before encryption, so the ciphertext's length shows only the size step.
  const auto padded = pad(body);
  const auto ct = crypto::aead::seal(key.span(), *nonce, aad, padded);
  return Sealed{encoding::base64url_encode(*nonce), encoding::base64url_encode(ct)};
}

std::expected<Bytes, ClipboardError> open(SessionKey session_key, std::string_view nonce, std::string_view sealed,
                                          std::span<const std::uint8_t> aad) {
  auto n = encoding::base64url_decode(nonce);
  if (!n) return seal_error("nonce b64: not unpadded base64url");
  // Must come before the fixed 12-byte span below, which does not check the length itself.
  if (n->size() != crypto::aead::kNonceLen) return seal_error("nonce must be 12 bytes");
  auto ct = encoding::base64url_decode(sealed);
  if (!ct) return seal_error("ciphertext b64: not unpadded base64url");
  const auto key = clip_key(session_key);
  auto plain = crypto::aead::open(key.span(), std::span<const std::uint8_t, 12>(n->data(), 12), aad, *ct);
  // A wrong session key, different associated data and altered ciphertext all end here and are not
  // told apart.
  if (!plain) return seal_error("aead open: the body does not authenticate");
  return Bytes(plain->begin(), plain->end());
}

std::expected<Bytes, ClipboardError> open_body(SessionKey session_key, std::string_view nonce,
                                               std::string_view sealed, std::span<const std::uint8_t> aad) {
  auto padded = open(session_key, nonce, sealed, aad);
  if (!padded) return std::unexpected(padded.error());
  return unpad(*padded);
}

ClipBody ClipBody::from_record(const ClipRecord& clip) {
  return ClipBody{std::string(kind_tag(clip.kind)), clip.text, normalised(clip.files), clip.rel_paths};
}

// Normalises again because a ClipBody can be filled in without from_record; a second pass changes
// nothing.
std::string write_clip_body(const ClipBody& body) {
  ClipBody out = body;
  out.files = normalised(out.files);
  return record::write(out);
}

std::expected<ClipBody, ClipboardError> read_clip_body(std::string_view json) {
  auto r = record::read<ClipBody>(json);
  if (!r) return seal_error("decode: " + r.error().display());
  if (!kinds_known(r->files)) return seal_error("decode: a file's kind is neither \"file\" nor \"text\"");
  return std::move(*r);
}

// Serialises the whole clip to measure it, so the cost grows with the clip. The prefix, padding
// and base64 are not counted.
std::size_t clip_body_len(const ClipRecord& clip) { return write_clip_body(ClipBody::from_record(clip)).size(); }

// A null clip gives an answer without a clip, which read_pull_answer accepts.
PullAnswer PullAnswer::from_record(const ClipRecord* clip) {
  PullAnswer a;
  if (clip)
    a.clip = PullClip{clip->clip_id, clip->origin_device, clip->ts_ms, std::string(kind_tag(clip->kind)),
                      clip->text, normalised(clip->files), clip->rel_paths};
  return a;
}

// Writes file kinds as they stand, unlike write_clip_body; from_record has already normalised
// them.
std::string write_pull_answer(const PullAnswer& answer) { return record::write(answer); }

std::expected<PullAnswer, ClipboardError> read_pull_answer(std::string_view json) {
  auto r = record::read<PullAnswer>(json);
  if (!r) return seal_error("decode: " + r.error().display());
  if (r->clip && !kinds_known(r->clip->files)) return seal_error("decode: a file's kind is neither \"file\" nor \"text\"");
  return std::move(*r);
}

}  // namespace pn::clipboard
