// The friend graph's requests as built and its answers as checked: the
// target of a request, the served account key against the requested id,
// and which devices of a key listing count.
#include "services/friends/relations.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"

namespace pn::friends {
namespace {

// The input is trimmed of Unicode spaces, loses one leading @ and is trimmed again, which is how
// "@ alice" becomes alice while "@@alice" keeps its second @. If exactly 64 hex digits are left,
// they are lowercased and taken as an id; anything else counts as a name.
TEST(FriendRelations, ATargetIsAnIdOfExactly64HexDigitsElseAName) {
  const std::string upper(64, 'A');
  const std::string mixed = std::string(32, 'A') + std::string(32, 'f');
  const struct {
    std::string input;
    bool account;
    std::string text;
  } cases[] = {
      {"  @alice ", false, "alice"},
      {"@@alice", false, "@alice"},
      {"\xE2\x80\x83@bob\xE3\x80\x80", false, "bob"},  // em space, ideographic space
      {"@" + upper, true, std::string(64, 'a')},
      {mixed, true, std::string(32, 'a') + std::string(32, 'f')},
      {std::string(63, 'a'), false, std::string(63, 'a')},
      {std::string(65, 'a'), false, std::string(65, 'a')},
      {std::string(63, 'a') + "g", false, std::string(63, 'a') + "g"},
      {"@ alice", false, "alice"},
  };
  for (const auto& c : cases) {
    const FriendTarget t = friend_target(c.input);
    EXPECT_EQ(t.account, c.account) << c.input;
    EXPECT_EQ(t.text, c.text) << c.input;
  }
}

// The seed is a 9 followed by 31 zero bytes, so keys and id are the same on every run. The id is
// the hex SHA-256 of the public key, which is what lets a served key be checked against it.
struct Account {
  crypto::Ed25519KeyPair keys = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{9});
  std::string id() const { return encoding::to_hex(crypto::sha256(keys.public_key)); }
};

// The signer and the account named in the payload are separate arguments, so a test can build a
// certificate that names one account under another's signature. The device id is the hash of the
// device key, just as an account id is of its own key.
server_contract::DeviceCert cert(const crypto::Ed25519KeyPair& signer, const std::string& account_id, std::uint8_t dev,
                                 const std::string& name) {
  std::array<std::uint8_t, 32> pub{};
  pub.fill(dev);
  server_contract::DeviceCert c;
  c.payload = {account_id, encoding::to_hex(crypto::sha256(pub)), encoding::base64_encode(pub), 1, name, "desktop", 1};
  // Signs the finished payload; a member changed after this point would break the signature.
  c.sig = server_contract::sign_base64(crypto::as_bytes(server_contract::cert_payload_bytes(c.payload)),
                                       signer.seed.span());
  return c;
}

server_contract::Revocation revoke(const crypto::Ed25519KeyPair& signer, const std::string& account_id,
                                   const std::string& device) {
  server_contract::Revocation r;
  r.payload = {account_id, device, 2, 1, 1};
  r.sig = server_contract::sign_base64(crypto::as_bytes(server_contract::revocation_payload_bytes(r.payload)),
                                       signer.seed.span());
  return r;
}

server_api::X25519FieldResp field(const std::string& name, nlohmann::ordered_json value) {
  return {name, std::move(value), "w", 1};
}

TEST(FriendRelations, TheServedKeyMustDecodeAndHashToTheRequestedId) {
  Account a;
  const std::string b64 = encoding::base64_encode(a.keys.public_key);
  EXPECT_EQ(*served_account_key(a.id(), b64), a.keys.public_key);
  const struct {
    std::string id;
    std::string served;
    std::string display;
  } cases[] = {
      {a.id(), "not base64!", "friend key decode error: account_pubkey is not base64"},
      {a.id(), encoding::base64_encode(std::vector<std::uint8_t>(31, 1)),
       "friend key decode error: account_pubkey must be 32 bytes"},
      {std::string(64, 'b'), b64,
       "account id " + std::string(64, 'b') + " does not match served pubkey (got " + a.id() + ")"},
      // An id in upper case is not the one the key hashes to.
      {[&] {
         std::string up = a.id();
         for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return up;
       }(),
       b64, ""},
  };
  // An empty display marks the upper-case row, where the refusal alone is checked.
  for (const auto& c : cases) {
    auto got = served_account_key(c.id, c.served);
    ASSERT_FALSE(got) << c.served;
    if (!c.display.empty()) EXPECT_EQ(got.error().display(), c.display);
  }
}

TEST(FriendRelations, OnlyVerifiedUnrevokedDevicesWithA32ByteFieldCount) {
  Account a;
  const Account stranger{crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{3})};
  server_api::KeysResp keys;
  keys.account_pubkey = encoding::base64_encode(a.keys.public_key);
  keys.devices = {cert(a.keys, a.id(), 1, "one"), cert(a.keys, a.id(), 2, "two"), cert(a.keys, a.id(), 3, "gone"),
                  cert(stranger.keys, a.id(), 4, "forged")};
  // Repeats the id derivation in cert, so id_of(3) is the device that was built with 3.
  const auto id_of = [](std::uint8_t b) {
    std::array<std::uint8_t, 32> pub{};
    pub.fill(b);
    return encoding::to_hex(crypto::sha256(pub));
  };
  // Device 3 is revoked by the account itself. The revocation of 2 carries a stranger's signature
  // and has no effect, so 2 stays usable.
  keys.revocations = {revoke(a.keys, a.id(), id_of(3)), revoke(stranger.keys, a.id(), id_of(2))};
  const std::string x32 = encoding::base64_encode(std::vector<std::uint8_t>(32, 0x55));
  // Device 1 comes up three times: the number and the 31-byte value are passed over, and the
  // 32-byte one after them still counts. A bad field neither fails the listing nor rules out its
  // device.
  keys.x25519_fields = {
      field("x25519." + id_of(2), x32),
      field("x25519." + id_of(3), x32),                                                 // revoked
      field("x25519." + id_of(4), x32),                                                 // forged certificate
      field("x25519." + id_of(5), x32),                                                 // not in the roster
      field("x25519." + id_of(1), 7),                                                   // a number
      field("x25519." + id_of(1), encoding::base64_encode(std::vector<std::uint8_t>(31, 1))),  // 31 bytes
      field("x25519." + id_of(1), x32),
      field("profile.name", "x"),
  };
  auto got = usable_device_keys(a.id(), a.keys.public_key, keys);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  // The result follows the order of the fields and not that of the roster: the field of 2 stands
  // before the first good one of 1.
  EXPECT_EQ((*got)[0].device_id, id_of(2));
  EXPECT_EQ((*got)[0].name, "two");
  EXPECT_EQ((*got)[1].device_id, id_of(1));
  EXPECT_EQ((*got)[1].x25519[0], 0x55);

  // The served key is checked against the id before the pin is looked at.
  auto mismatch = usable_device_keys(std::string(64, 'c'), a.keys.public_key, keys);
  // The served key and the pin agree here, so the error can come from the id alone.
  EXPECT_EQ(mismatch.error().kind, ServiceError::Kind::PubkeyMismatch);
  auto pin = usable_device_keys(a.id(), std::array<std::uint8_t, 32>{}, keys);
  EXPECT_EQ(pin.error().kind, ServiceError::Kind::PinMismatch);
}

bool verifies(const crypto::PublicKey32& pub, const std::string& message, const std::string& sig_b64) {
  auto raw = encoding::base64_decode(sig_b64);
  // The length is checked before the copy, which would otherwise write past the 64 bytes of sig
  // for a longer input.
  if (!raw || raw->size() != 64) return false;
  crypto::Signature64 sig{};
  std::copy(raw->begin(), raw->end(), sig.begin());
  return crypto::ed25519_verify(pub, crypto::as_bytes(message), sig);
}

TEST(FriendRelations, BodiesAndPathsAreSignedOverTheirRequest) {
  const auto seed = std::array<std::uint8_t, 32>{4};
  const auto pair = crypto::ed25519_from_seed(seed);
  // The span views seed instead of copying it, so the seed is a named local that outlives the
  // calls below.
  const Signer signer{std::string(64, 'a'), std::string(64, 'd'), std::span<const std::uint8_t, 32>(seed)};
  auto body = signed_body(nlohmann::json{{"to_account", "x"}}, signer, "POST", kRequestPath, 1234);
  EXPECT_EQ(body["device_id"], signer.device_id);
  EXPECT_EQ(body["ts"], 1234);
  // The body already carries sig when it is hashed here. A signature cannot cover itself, so the
  // match below depends on the contract digest leaving sig out.
  const std::string digest = crypto::contract_digest_hex(nlohmann::ordered_json(body));
  const std::string message = server_contract::request_signing_message(signer.account_id, digest, "POST", kRequestPath, 1234);
  EXPECT_TRUE(verifies(pair.public_key, message, body["sig"].get<std::string>()));

  auto headers = signed_path(signer, "DELETE", kFriendPattern, "abc", 99);
  // A request without a body is signed over an empty digest and the final path, with abc put in
  // for the variable part of the pattern. A signature over the bare pattern would not verify.
  const std::string path_message =
      server_contract::request_signing_message(signer.account_id, "", "DELETE", "/api/v1/friends/abc", 99);
  EXPECT_TRUE(verifies(pair.public_key, path_message, headers.signature));
}

}  // namespace
}  // namespace pn::friends
