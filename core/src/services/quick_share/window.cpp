#include "services/quick_share/window.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "services/quick_share/code.hpp"

namespace pn::quick_share {

bool matches_hello(const QuickWindow& window, const pairing::NearbyPairHello& hello, std::int64_t now_ms) {
  if (now_ms >= window.expiry_ms) return false;
  if (hello.mode != "quick-send" || !hello.quick_proof) return false;
  if (hello.quick_proof->find('=') != std::string::npos) return false;
  auto proof = encoding::base64url_decode(*hello.quick_proof);
  if (!proof || proof->size() != 32) return false;
  const auto expected = quick_proof(window.nonce, hello.pairing_id, hello.s_eph_pub, hello.mode);
  return crypto::ct_equal(*proof, expected);
}

bool QuickWindow::source_barred(const std::string& source) const {
  auto it = bad_by_source.find(source);
  return it != bad_by_source.end() && it->second >= kMaxBadAttempts;
}

void QuickWindow::count_bad(const std::string& source) {
  if (auto it = bad_by_source.find(source); it != bad_by_source.end())
    ++it->second;
  else if (bad_by_source.size() < kMaxBadSources)
    bad_by_source.emplace(source, 1);
}

}  // namespace pn::quick_share
