#pragma once
// What the signalling client's tests share: a device identity, a scripted
// server's side of the registration, a fixed jitter source and a client on
// a real runtime with a manual clock.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "support/ws_script_server.hpp"
#include "wires/signal/client.hpp"
#include "wires/signal/frame.hpp"

namespace pn::signalling::test {

struct TestDevice {
  crypto::Ed25519KeyPair keys = crypto::generate_ed25519_keypair();
  std::string id = encoding::to_hex(crypto::sha256(keys.public_key));
};

// The identity a core session registers with, from its identity ids.
template <class Ids>
TestDevice device_of(const Ids& ids) {
  TestDevice device;
  device.keys = crypto::ed25519_from_seed(ids.signing_seed);
  device.id = ids.device_id;
  return device;
}

// Always hands out the same four bytes (big-endian `value`).
class FixedRandom final : public crypto::RandomSource {
 public:
  explicit FixedRandom(std::uint32_t value) : value_(value) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(value_ >> (8 * (3 - (i % 4))));
    return {};
  }
  std::uint32_t value_;
};

// Waits in real time (at most 10 s) for `ok`.
inline bool eventually(const std::function<bool()>& ok) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ok();
}

// The clock's sleeper count once it holds across a 30 ms settle (short
// lived sleepers gone); nothing when it did not hold within 10 s. A count
// read before the settle may never come back.
inline std::optional<std::size_t> settled_count(ManualClock& clock) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t last = clock.sleepers();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::size_t now = clock.sleepers();
    if (now == last) return now;
    last = now;
  }
  return std::nullopt;
}

// Waits until exactly `n` sleepers wait on the clock, after letting short
// lived ones (a write's deadline) go.
inline bool settled(ManualClock& clock, std::size_t n) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  return eventually([&] { return clock.sleepers() == n; });
}

// The server's side of a good registration: reads `register`, sends the
// challenge, checks the proof against the device key, answers `registered`.
// False (and nothing answered) when a step does not hold.
inline bool serve_registration(pn::test::WsPeer& peer, const TestDevice& device,
                               const std::string& nonce_b64 = "AAECAwQFBgcICQoLDA0ODw==") {
  auto reg = peer.read();
  if (!reg) return false;
  auto frame = Frame::from_json(*reg);
  if (!frame || frame->t != "register" || frame->device_id != device.id) return false;
  if (!peer.write(R"({"v":1,"t":"challenge","nonce":")" + nonce_b64 + "\"}")) return false;
  auto proof = peer.read();
  if (!proof) return false;
  auto pf = Frame::from_json(*proof);
  if (!pf || pf->t != "register_proof") return false;
  auto sig = encoding::base64_decode(pf->sig);
  auto nonce = encoding::base64_decode(nonce_b64);
  if (!sig || sig->size() != 64 || !nonce) return false;
  crypto::Signature64 s{};
  std::copy(sig->begin(), sig->end(), s.begin());
  if (!crypto::ed25519_verify(device.keys.public_key, register_message(*nonce), s)) return false;
  return peer.write(R"({"v":1,"t":"registered"})");
}

// A server that registers the device and then reads whatever comes until
// the client goes.
inline std::function<void(pn::test::WsPeer&)> registering(const TestDevice& device) {
  return [&device](pn::test::WsPeer& p) {
    if (!serve_registration(p, device)) return;
    while (p.read()) {
    }
  };
}

// A relay that hands every `send` back as a `deliver` from its addressee,
// so a transport to X receives what this device sent to X; an addressee
// beginning "off" is answered with `peer_offline`. The sends are kept.
struct EchoRelay {
  explicit EchoRelay(const TestDevice& device)
      : server([this, &device](pn::test::WsPeer& p) {
          if (!serve_registration(p, device)) return;
          while (auto text = p.read()) {
            auto f = Frame::from_json(*text);
            if (!f || f->t != "send") continue;
            {
              std::lock_guard lock(mutex);
              sends.push_back(*f);
            }
            Frame back;
            if (f->to.starts_with("off")) {
              back.t = "peer_offline";
              back.to = f->to;
            } else {
              back.t = "deliver";
              back.from = f->to;
              back.payload = f->payload;
            }
            p.write(*back.to_json());
          }
        }) {}

  std::vector<std::vector<std::uint8_t>> chunks_to(const std::string& peer) {
    std::lock_guard lock(mutex);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& f : sends)
      if (f.to == peer) out.push_back(encoding::base64_decode(f.payload).value_or(std::vector<std::uint8_t>{}));
    return out;
  }

  std::mutex mutex;
  std::vector<Frame> sends;
  pn::test::WsScriptServer server;
};

class SignalTest : public ::testing::Test {
 protected:
  ~SignalTest() override {
    for (auto& c : clients_) c->stop();
  }

  Result<std::shared_ptr<Client>> start(const std::string& url) {
    auto started = runtime_->block_on(Client::start(url, device_.id, device_.keys.seed, {clock_, &random_}));
    if (started) clients_.push_back(*started);
    return started;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> runtime_ = *SafeRuntime::build();
  FixedRandom random_{0};
  TestDevice device_;
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace pn::signalling::test
