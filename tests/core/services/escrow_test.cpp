#include "services/recovery/escrow.hpp"

#include <variant>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "support/identity_fixtures.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn::recovery {
namespace {

std::array<std::uint8_t, 16> entropy(std::uint8_t b) {
  std::array<std::uint8_t, 16> e{};
  e.fill(b);
  return e;
}

std::array<std::uint8_t, 32> seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return s;
}

TEST(Escrow, BlobsAreFreshAndBindTheirHeader) {
  auto a = seal_escrow_blob(entropy(1), 7, seed(9)).value();
  auto b = seal_escrow_blob(entropy(1), 7, seed(9)).value();
  EXPECT_EQ(a.size(), kBlobLen);
  EXPECT_EQ(b.size(), kBlobLen);
  EXPECT_NE(a, b);
  EXPECT_EQ(std::string(a.begin(), a.begin() + 4), "PNRE");
  EXPECT_EQ(a[4], 1);
  EXPECT_EQ(a[40], 7);  // blob version, big-endian

  auto opened = open_escrow_blob(a, entropy(1)).value();
  EXPECT_EQ(opened.account_seed, crypto::SecretKey32(seed(9)));
  EXPECT_EQ(opened.blob_version, 7u);

  EXPECT_FALSE(open_escrow_blob(a, entropy(2)).has_value());
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto bad = a;
    bad[i] ^= 0x80;
    auto r = open_escrow_blob(bad, entropy(1));
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(to_pn_error(r.error()).display(), "verification failed: recovery escrow did not open");
  }
}

TEST(Escrow, ErrorsMapToTheCoresKinds) {
  test::SwitchableRandom random;
  random.failing = true;
  auto r = seal_escrow_blob(entropy(1), 1, seed(1), random);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_pn_error(r.error()).display(),
            "internal error: recovery wrap: internal error: csprng: source switched off");
  EXPECT_EQ(to_pn_error(RecoveryError{RecoveryError::InvalidInput{"bad phrase"}}),
            PnError::invalid_argument("bad phrase"));
  auto server = to_pn_error(
      RecoveryError{RecoveryError::Server{ServerApiError::of(ServerApiError::Kind::Transport, "offline")}});
  EXPECT_EQ(server, to_pn_error(ServerApiError::of(ServerApiError::Kind::Transport, "offline")));
}

TEST(Escrow, UploadBodyIsSignedOverTheRequestMessage) {
  const auto device = crypto::generate_ed25519_keypair();
  const std::int64_t now_ms = 1'700'000'123'456;
  auto body = escrow_upload_body("acct", "dev", device.seed.span(), entropy(3), 5, seed(4), now_ms).value();
  EXPECT_EQ(body["ts"], 1'700'000'123);
  EXPECT_EQ(body["blob_version"], 5);
  auto blob = encoding::base64_decode(body["blob"].get<std::string>()).value();
  EXPECT_EQ(open_escrow_blob(blob, entropy(3))->account_seed, crypto::SecretKey32(seed(4)));

  auto unsigned_body = body;
  unsigned_body.erase("sig");
  std::string canonical;
  server_contract::canonical_json(unsigned_body, canonical);
  EXPECT_EQ(canonical.substr(0, 14), "{\"account_id\":");
  const auto digest = encoding::to_hex(crypto::sha256(crypto::as_bytes(canonical)));
  const auto message = fmt::format(
      "{{\"account_id\":\"acct\",\"body_sha256\":\"{}\",\"method\":\"PUT\",\"path\":\"/api/v1/recovery/escrow\","
      "\"ts\":1700000123,\"v\":1}}",
      digest);
  auto sig = encoding::base64_decode(body["sig"].get<std::string>()).value();
  ASSERT_EQ(sig.size(), 64u);
  crypto::Signature64 s{};
  std::copy(sig.begin(), sig.end(), s.begin());
  EXPECT_TRUE(crypto::ed25519_verify(device.public_key, crypto::as_bytes(message), s));
}

class RecordingServer final : public EscrowServer {
 public:
  nlohmann::ordered_json seen;
  std::optional<ServerApiError> refuse;
  boost::asio::awaitable<std::expected<nlohmann::json, ServerApiError>> put_recovery_escrow(
      nlohmann::ordered_json body) override {
    seen = std::move(body);
    if (refuse) co_return std::unexpected(*refuse);
    co_return nlohmann::json{{"ok", true}};
  }
  boost::asio::awaitable<std::expected<void, ServerApiError>> request_recovery_otp(std::string) override {
    co_return std::expected<void, ServerApiError>{};
  }
  // The blob of the last upload, or the refusal.
  boost::asio::awaitable<std::expected<server_api::EscrowBlob, ServerApiError>> fetch_recovery_escrow(
      std::string, std::string) override {
    if (refuse) co_return std::unexpected(*refuse);
    server_api::EscrowBlob out;
    out.blob = stored;
    co_return out;
  }
  std::vector<std::uint8_t> stored;
};

TEST(Escrow, TheOpenerTakesAnyLengthTheServerKeepsAndNothingMalformed) {
  const auto good = seal_escrow_blob(entropy(3), 9, seed(4)).value();
  // A longer ciphertext of the same header: 42 to 4096 bytes are read.
  auto longer_of = [&](std::size_t plaintext_len) {
    crypto::Bytes blob(good.begin(), good.begin() + kBlobHeaderLen);
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 12> nonce{};
    std::copy_n(blob.begin() + 5, 16, salt.begin());
    std::copy_n(blob.begin() + 21, 12, nonce.begin());
    const std::vector<std::uint8_t> plain(plaintext_len, 0x5A);
    const auto sealed = crypto::aead::seal(wrap_key(salt, entropy(3)).span(), nonce, blob, plain);
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return blob;
  };
  auto version_2 = good;
  version_2[4] = 2;
  auto magic = good;
  magic[0] = 'X';
  struct Case {
    const char* name;
    crypto::Bytes blob;
  };
  const Case refused[] = {
      {"41 bytes", crypto::Bytes(good.begin(), good.begin() + 41)},
      {"4097 bytes", longer_of(4097 - 41 - 16)},
      {"version byte 2", version_2},
      {"magic", magic},
      {"31-byte plaintext", longer_of(31)},
      {"33-byte plaintext", longer_of(33)},
  };
  for (const auto& c : refused) {
    auto r = open_escrow_blob(c.blob, entropy(3));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(std::holds_alternative<RecoveryError::BlobDidNotOpen>(r.error().value)) << c.name;
  }
  EXPECT_EQ(longer_of(4096 - 41 - 16).size(), 4096u);
  EXPECT_EQ(open_escrow_blob(good, entropy(3))->blob_version, 9u);
}

TEST(Escrow, AMissingEscrowReadsLikeAWrongPhrase) {
  auto rt = SafeRuntime::build().value();
  auto server = std::make_shared<RecordingServer>();
  server->stored = seal_escrow_blob(entropy(5), 3, seed(6)).value();
  crypto::SecretArray<16> right(std::span<const std::uint8_t, 16>(entropy(5)));
  crypto::SecretArray<16> wrong(std::span<const std::uint8_t, 16>(entropy(6)));
  auto opened = rt->block_on(fetch_and_open_escrow(server, "h", "c", right));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, crypto::SecretKey32(seed(6)));
  auto not_ours = rt->block_on(fetch_and_open_escrow(server, "h", "c", wrong));
  ASSERT_FALSE(not_ours.has_value());
  EXPECT_EQ(to_pn_error(not_ours.error()).display(), "verification failed: recovery escrow did not open");

  server->refuse = ServerApiError::of(ServerApiError::Kind::EscrowNotFound, "none");
  auto missing = rt->block_on(fetch_and_open_escrow(server, "h", "c", right));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(std::holds_alternative<RecoveryError::BlobDidNotOpen>(missing.error().value));
  server->refuse = ServerApiError::of(ServerApiError::Kind::Transport, "offline");
  auto offline = rt->block_on(fetch_and_open_escrow(server, "h", "c", right));
  ASSERT_FALSE(offline.has_value());
  EXPECT_TRUE(std::holds_alternative<RecoveryError::Server>(offline.error().value));
}

TEST(Escrow, UploadHandsTheBodyToTheServerAndMapsItsRefusal) {
  auto rt = SafeRuntime::build().value();
  auto server = std::make_shared<RecordingServer>();
  const auto device = crypto::generate_ed25519_keypair();
  auto ok = rt->block_on(
      upload_escrow(server, "a", "d", device.seed, entropy(1), 2, crypto::SecretKey32(seed(2)), 5'000));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(server->seen["account_id"], "a");
  EXPECT_EQ(server->seen["ts"], 5);

  server->refuse = ServerApiError::of(ServerApiError::Kind::EscrowStaleVersion, "older than the server's");
  auto refused = rt->block_on(
      upload_escrow(server, "a", "d", device.seed, entropy(1), 2, crypto::SecretKey32(seed(2)), 5'000));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<RecoveryError::Server>(refused.error().value));
}

TEST(ServerContract, CanonicalJsonOrdersKeysAndEscapes) {
  nlohmann::ordered_json v;
  v["v"] = 1;
  v["ts"] = -5;
  v["path"] = "/a/b";
  v["Z"] = true;
  v["pa"] = nullptr;
  v["x"] = nlohmann::ordered_json::array({"\u2028", "\xc3\xa9", std::string("\x1f\"\\\b\t\n\f\r", 8)});
  std::string out;
  server_contract::canonical_json(v, out);
  EXPECT_EQ(out,
            "{\"Z\":true,\"pa\":null,\"path\":\"/a/b\",\"ts\":-5,\"v\":1,"
            "\"x\":[\"\\u2028\",\"\xc3\xa9\",\"\\u001f\\\"\\\\\\b\\t\\n\\f\\r\"]}");
  EXPECT_EQ(server_contract::sign_base64(crypto::as_bytes("m"), seed(1)).size(), 88u);
}

// ---- the phrase: twelve BIP-39 words, read back however the user typed them ----

std::string abandons(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + std::string("abandon");
  return out;
}

TEST(RecoveryPhrase, WordsAndEntropyGoBothWays) {
  const std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(entropy_to_phrase(zeros), abandons(11) + " about");
  // Published vector: 16 bytes of 0x7f.
  std::array<std::uint8_t, 16> sevens{};
  sevens.fill(0x7F);
  EXPECT_EQ(entropy_to_phrase(sevens), "legal winner thank year wave sausage worth useful legal winner thank yellow");
  for (int i = 0; i < 64; ++i) {
    std::array<std::uint8_t, 16> e{};
    crypto::os_random().fill(e).value();
    auto back = phrase_to_entropy(entropy_to_phrase(e));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(std::equal(e.begin(), e.end(), back->span().begin()));
  }
}

TEST(RecoveryPhrase, TypedPhrasesReadOrFailWithTheirReason) {
  const std::string zero_phrase = abandons(11) + " about";
  struct Case {
    const char* name;
    std::string typed;
    std::string error;  // empty: reads to sixteen zero bytes
  };
  const Case cases[] = {
      {"as written", zero_phrase, ""},
      {"upper case, doubled and outer spaces", "  ABANDON abandon  Abandon " + abandons(8) + "\tabout\n", ""},
      {"no-break and ideographic spaces", abandons(10) + "\xC2\xA0" + "abandon\xE3\x80\x80" + "about", ""},
      {"eleven words", abandons(10) + " about", "recovery phrase must be 12 words, got 11"},
      {"thirteen words", zero_phrase + " about", "recovery phrase must be 12 words, got 13"},
      {"empty", "   ", "recovery phrase must be 12 words, got 0"},
      {"misspelt third word", "abandon abandon abandn " + abandons(8) + " about",
       "recovery phrase word 3 is not in the BIP-39 wordlist"},
      {"non-ASCII letters are not folded", abandons(11) + " \xC3\x81" "bout",
       "recovery phrase word 12 is not in the BIP-39 wordlist"},
      {"twelve times abandon", abandons(12), "recovery phrase checksum invalid — check for a mistyped word"},
      {"last word swapped", abandons(11) + " above", "recovery phrase checksum invalid — check for a mistyped word"},
  };
  for (const auto& c : cases) {
    auto r = phrase_to_entropy(c.typed);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
      EXPECT_TRUE(std::all_of(r->span().begin(), r->span().end(), [](auto b) { return b == 0; })) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace pn::recovery
