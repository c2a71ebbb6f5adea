// Fuzzes the reader of a mailbox envelope's block 0. The input is read two
// ways: whole, as a downloaded block 0 that must fail cleanly under a key it
// was not made for; and as the metadata text, sealed into a well-formed
// block 0 for a fixed recipient, so that the metadata reader and the hex
// checks behind the AEAD see it, with the input's first bytes after it
// inside N as the sender's proof. Whatever opens keeps the reader's bounds
// (32-byte hashes, 16-byte ids, a group name of at most 256 bytes), reads
// the same again once written back, and a proof it found is checked without
// harm (no input holds a signature of the key it is checked under).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "domain/crypto/mailbox.hpp"
#include "transfer/mailbox.hpp"

namespace {

namespace mb = pn::mailbox;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "mailbox_envelope_fuzz: %s\n", what);
  std::abort();
}

class FixedRandom final : public pn::crypto::RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0x40 + i);
    return {};
  }
};

const pn::crypto::SecretKey32& secret() {
  static const pn::crypto::SecretKey32 s(std::array<std::uint8_t, 32>{9, 8, 7, 6, 5, 4, 3, 2, 1});
  return s;
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void check_opened(const mb::OpenedEnvelope& o) {
  require(!o.group_name || o.group_name->size() <= mb::kGroupNameCap, "group name past its cap");
  require(o.group_id.has_value() == o.group_name.has_value(), "group id without its name");
  require(!o.from_device || o.from_device->size() == 64, "from_device of the wrong shape");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<pn::crypto::SecretKey32> secrets{secret()};
  // Whole: never opens (nobody holds the wrap key of random bytes), never crashes.
  {
    auto opened = mb::open_block0(std::span<const std::uint8_t>(data, size), secrets);
    if (opened) check_opened(*opened);
  }
  // As metadata behind a valid seal.
  static FixedRandom random;
  const pn::crypto::SecretKey32 envelope_key(std::array<std::uint8_t, 32>{1, 1, 2, 3, 5, 8, 13, 21});
  const auto own = pn::crypto::x25519_from_secret(secret());
  auto wrap = pn::crypto::mailbox::wrap_envelope_key(envelope_key, own.public_key, random);
  require(wrap.has_value(), "wrap for a valid key failed");
  const auto sealed = pn::crypto::mailbox::seal_meta(envelope_key, pn::crypto::ByteView(data, size));
  const std::size_t proof = std::min<std::size_t>(size, size % 80);
  std::vector<std::uint8_t> block(4 + 84 + sealed.size() + proof + (size % 7), 0);
  put_u32(block.data(), static_cast<std::uint32_t>(84 + sealed.size() + proof));
  std::copy(wrap->begin(), wrap->end(), block.begin() + 4);
  put_u32(block.data() + 84, static_cast<std::uint32_t>(sealed.size()));
  std::copy(sealed.begin(), sealed.end(), block.begin() + 88);
  std::copy(data, data + proof, block.begin() + 88 + static_cast<std::ptrdiff_t>(sealed.size()));
  auto opened = mb::open_block0(block, secrets);
  auto meta = mb::read_meta(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!meta) {
    require(!opened, "opened metadata the reader refuses");
    require(opened.error().kind == mb::MailboxError::Kind::Envelope, "a refusal of another kind");
    return 0;
  }
  auto again = mb::read_meta(mb::write_meta(*meta));
  require(again.has_value(), "written metadata does not read back");
  require(again->block_hashes_hex == meta->block_hashes_hex && again->filename == meta->filename &&
              again->pb == meta->pb && again->file_size == meta->file_size &&
              again->group.has_value() == meta->group.has_value() && again->from_device == meta->from_device,
          "written metadata reads back different");
  if (opened) {
    check_opened(*opened);
    require(opened->block_hashes.size() == meta->block_hashes_hex.size(), "a block hash lost");
    require(!mb::verify_sender(*opened, own.public_key), "a proof nobody signed verified");
  }
  return 0;
}
