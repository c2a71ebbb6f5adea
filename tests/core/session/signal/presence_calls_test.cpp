/*
 * Checks how a presence request is signed and how a group tag is cleaned before use. The signature
 * is verified against a message rebuilt here from the digest, the account, the method, the path
 * and the time, so signer and verifier must agree on each of them.
 */
#include "session/signal/presence_calls.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"

namespace pn::presence_service {
namespace {

TEST(SignedBody, SignsTheCanonicalBodyWithoutItsSignature) {
  Signer signer{std::string(64, 'a'), std::string(64, 'd'), {}};
  signer.seed.data()[0] = 7;
  const auto pub = crypto::ed25519_from_seed(signer.seed).public_key;
  // The device_id, ts and sig here are stale on purpose: signed_body must replace them, not keep
  // what the caller put in.
  nlohmann::json body{{"b", 1}, {"a", 2}, {"device_id", "someone else"}, {"ts", 1}, {"sig", "old"}};
  const nlohmann::json out = signed_body(signer, "/api/v1/presence/ping", 1'750'000'000, body);
  EXPECT_EQ(out["device_id"], signer.device_id);
  EXPECT_EQ(out["ts"], 1'750'000'000);
  // The digest ignores sig, and member order.
  nlohmann::ordered_json reordered{{"ts", 1'750'000'000}, {"a", 2}, {"device_id", signer.device_id}, {"b", 1}};
  const std::string digest = crypto::contract_digest_hex(nlohmann::ordered_json(out));
  EXPECT_EQ(digest, crypto::contract_digest_hex(reordered));
  const std::string message = server_contract::request_signing_message(signer.account_id, digest, "POST",
                                                                       "/api/v1/presence/ping", 1'750'000'000);
  auto sig = encoding::base64_decode(out["sig"].get<std::string>());
  ASSERT_TRUE(sig && sig->size() == 64);
  crypto::Signature64 s{};
  std::copy(sig->begin(), sig->end(), s.begin());
  EXPECT_TRUE(crypto::ed25519_verify(pub, crypto::as_bytes(message), s));
  // Signed for another path, it does not verify for this one.
  const nlohmann::json other = signed_body(signer, "/api/v1/push/wake", 1'750'000'000, body);
  auto sig2 = encoding::base64_decode(other["sig"].get<std::string>());
  std::copy(sig2->begin(), sig2->end(), s.begin());
  // Both bodies have the same digest, as only sig differs and the digest leaves it out. The path
  // alone makes this signature fail.
  EXPECT_FALSE(crypto::ed25519_verify(pub, crypto::as_bytes(message), s));
}

TEST(GroupTagSanitize, KeepsHexIdsAndCutsLongNamesOnACharacter) {
  struct Case {
    std::string id;
    bool kept;
  };
  // An id passes with 16 or 32 lowercase hex digits. Twenty digits fail on length, and fifteen
  // plus "g" fail on the character.
  const Case ids[] = {{"0123456789abcdef", true}, {std::string(32, 'a'), true}, {"0123456789ABCDEF", false},
                      {std::string(20, 'a'), false}, {"", false}, {std::string(15, 'a') + "g", false}};
  for (const auto& c : ids) EXPECT_EQ(sanitize_group_tag({c.id, "n"}).has_value(), c.kept) << c.id;
  EXPECT_EQ(sanitize_group_tag({std::string(16, 'a'), std::string(300, 'x')})->group_name->size(), 256u);
  // "é" is two bytes: with 255 ASCII bytes before it, byte 256 falls inside it.
  const std::string split = std::string(255, 'x') + "\xc3\xa9" + "tail";
  // A plain cut at 256 bytes would leave the first half of "é", so the cut moves back to 255.
  EXPECT_EQ(*sanitize_group_tag({std::string(16, 'a'), split})->group_name, std::string(255, 'x'));
  // Here 254 + 2 is exactly 256, so the whole character stays and only the tail goes.
  const std::string fits = std::string(254, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(*sanitize_group_tag({std::string(16, 'a'), fits})->group_name, std::string(254, 'x') + "\xc3\xa9");
  // A missing name does not reject the tag: it is kept, without a name.
  EXPECT_FALSE(sanitize_group_tag({std::string(16, 'a'), std::nullopt})->group_name);
}

}  // namespace
}  // namespace pn::presence_service
