/*
 * Turns file descriptors from the control wire into fixed-size binary form, lists their ids as hex
 * text and builds the session ack.
 */
#include "services/sessions/session_types/session_ops.hpp"

#include "domain/crypto/encoding.hpp"

namespace pn::sessions::session_types {

namespace {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exact_hex(const std::string& text) {
  // Two hex digits make one byte, so N = 16 needs exactly 32 digits.
  if (text.size() % 2 != 0) return std::nullopt;
  auto v = encoding::from_hex(text);
  // The size must match before the copy below, which would otherwise write past `out` on longer
  // input.
  if (!v || v->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(v->begin(), v->end(), out.begin());
  return out;
}

}  // namespace

// One bad hash or id rejects the whole descriptor, so a caller never gets a partly filled one.
Result<NearbyFileDesc> parse_wire(const control::NearbyFileDesc& wire) {
  NearbyFileDesc d;
  d.block_hashes.reserve(wire.block_hashes.size());
  for (const auto& h : wire.block_hashes) {
    auto b = exact_hex<32>(h);
    if (!b) return fail(ErrorKind::Protocol, "nearby file desc: bad 32-byte hex");
    d.block_hashes.push_back(*b);
  }
  auto sha = exact_hex<32>(wire.sha256);
  auto root = exact_hex<32>(wire.merkle_root);
  if (!sha || !root) return fail(ErrorKind::Protocol, "nearby file desc: bad 32-byte hex");
  auto id = exact_hex<16>(wire.file_id);
  if (!id) return fail(ErrorKind::Protocol, "nearby file desc: bad 16-byte hex");
  d.sha256 = *sha;
  d.merkle_root = *root;
  d.file_id = *id;
  d.file_name = wire.file_name;
  d.size = wire.size;
  d.block_size = wire.block_size;
  return d;
}

// Encoding from the parsed bytes gives each id a single spelling, whatever case the wire used.
// Duplicate ids collapse, so the set can be smaller than `files`.
std::set<std::string> offered_file_ids(const std::vector<NearbyFileDesc>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(encoding::to_hex(f.file_id));
  return out;
}

ControlMessage build_session_ack(const std::string& session_id, bool accept) {
  return ControlMessage(control::SessionAck{session_id, "", encoding::base64_encode(std::array<std::uint8_t, 32>{}),
                                            accept, std::string(64, '0'),
                                            encoding::base64_encode(std::array<std::uint8_t, 64>{}), std::nullopt});
}

}  // namespace pn::sessions::session_types
