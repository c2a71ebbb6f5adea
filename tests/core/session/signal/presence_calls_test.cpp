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
  EXPECT_FALSE(crypto::ed25519_verify(pub, crypto::as_bytes(message), s));
}

}  // namespace
}  // namespace pn::presence_service
