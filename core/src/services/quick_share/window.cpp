/*
 * Tests whether a hello may take the quick-share window and keeps the per-host records that limit
 * retries. A hello is checked against the window's expiry and nonce, while source_host turns a raw
 * source into the host key that the record methods expect. Those methods work on two maps in the
 * window, one counting bad attempts and one holding the time each wait ends. No lock is taken
 * here, so the caller must hold the one guarding the window.
 */
#include "services/quick_share/window.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "services/quick_share/code.hpp"
#include "transports/lan/server/gate.hpp"

namespace pn::quick_share {

bool matches_hello(const QuickWindow& window, const pairing::NearbyPairHello& hello, std::int64_t now_ms) {
  if (now_ms >= window.expiry_ms) return false;
  if (hello.mode != "quick-send" || !hello.quick_proof) return false;
  // The proof must come unpadded: 32 bytes encode to 43 characters without '='.
  if (hello.quick_proof->find('=') != std::string::npos) return false;
  auto proof = encoding::base64url_decode(*hello.quick_proof);
  if (!proof || proof->size() != 32) return false;
  const auto expected = quick_proof(window.nonce, hello.pairing_id, hello.s_eph_pub, hello.mode);
  // Compared in constant time, so timing does not show how much of a wrong proof matched.
  return crypto::ct_equal(*proof, expected);
}

std::string source_host(std::string_view source) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(source), ec);
  // A source that is no IP address, such as a Bluetooth LE link id, counts under its own text.
  if (ec) return "src:" + std::string(source);
  return transports::lan::host_group(address);
}

bool QuickWindow::host_waits(const std::string& host, std::int64_t now_ms) const {
  auto it = waiting_until.find(host);
  return it != waiting_until.end() && now_ms < it->second;
}

void QuickWindow::hold_off(const std::string& host, std::int64_t now_ms) {
  // Ended waits go first, so the size test below counts only live ones.
  std::erase_if(waiting_until, [&](const auto& e) { return e.second <= now_ms; });
  // A host already waiting only has its time renewed, so it pushes nobody out.
  if (waiting_until.size() >= kMaxBadSources && !waiting_until.contains(host)) {
    // Full of live waits: the one ending soonest makes room.
    auto soonest = std::min_element(waiting_until.begin(), waiting_until.end(),
                                    [](const auto& x, const auto& y) { return x.second < y.second; });
    waiting_until.erase(soonest);
  }
  waiting_until[host] = now_ms + kDismissedWaitMs;
}

bool QuickWindow::source_barred(const std::string& source) const {
  auto it = bad_by_source.find(source);
  // With a limit of 5, the fifth counted attempt bars the host.
  return it != bad_by_source.end() && it->second >= kMaxBadAttempts;
}

void QuickWindow::count_bad(const std::string& source) {
  if (auto it = bad_by_source.find(source); it != bad_by_source.end())
    ++it->second;
  else if (bad_by_source.size() < kMaxBadSources)
    bad_by_source.emplace(source, 1);
}

}  // namespace pn::quick_share
