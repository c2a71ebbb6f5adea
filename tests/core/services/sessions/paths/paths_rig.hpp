#pragma once
// A small rig for the send path tests: an io_context in virtual time, a LAN
// dialer whose far ends answer (or not) the key-possession probe, and a
// runner for one awaitable.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/probe.hpp"
#include "platform/clock/clock.hpp"
#include "services/sessions/paths/probe.hpp"
#include "support/control_pipe.hpp"

namespace pn::paths::test_rig {

namespace asio = boost::asio;

inline crypto::SecretKey32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return crypto::SecretKey32(k);
}

struct PathsRig {
  asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  void settle() {
    for (int i = 0; i < 10'000; ++i) {
      ctx.restart();
      if (ctx.poll() == 0) return;
    }
  }
  // A second at a time, so every wake-up on the way is seen at its instant.
  void run_for(std::chrono::milliseconds d) {
    settle();
    for (auto left = d; left.count() > 0; left -= std::min(left, std::chrono::milliseconds(1000))) {
      clock->advance(std::min(left, std::chrono::milliseconds(1000)));
      settle();
    }
  }
  // Starts `op`; its result lands in the returned slot once it ends.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(ctx, std::move(op), [slot](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      *slot = std::move(value);
    });
    settle();
    return slot;
  }
};

// Answers one probe-proof under `key` (a wrong key makes a wrong ack).
inline asio::awaitable<void> answer_probe(std::shared_ptr<test::ControlPipeEnd> far, crypto::SecretKey32 key) {
  auto got = co_await far->recv();
  if (!got) co_return;
  if (const auto* p = got->get_if<control::ProbeProof>()) {
    const auto a = crypto::probe::answer(key, p->session_id, p->nonce, p->proof);
    ControlMessage ack(control::ProbeAck{p->session_id, a.ok, a.ack_proof});
    (void)co_await far->send(ack);
  }
}

class ScriptedDialer final : public LanDialer {
 public:
  enum class Far { Refuse, Silent, Answer };
  ScriptedDialer(asio::io_context& ctx, crypto::SecretKey32 key) : ctx_(ctx), key_(std::move(key)) {}

  std::map<std::string, Far> script;  // by "ip:port"; Refuse when absent
  std::vector<std::string> dialled;

  asio::awaitable<Result<ControlTransportHandle>> dial(PeerAddr addr) override {
    const std::string text = socket_addr_text(addr);
    dialled.push_back(text);
    const auto it = script.find(text);
    const Far far = it == script.end() ? Far::Refuse : it->second;
    if (far == Far::Refuse) co_return fail(PnError::transport("connect control " + text + ": refused"));
    auto [near, end] = test::make_control_pipe(ctx_.get_executor(), {.lan = true}, {.lan = true});
    far_ends_.push_back(end);
    if (far == Far::Answer) asio::co_spawn(ctx_, answer_probe(end, key_), asio::detached);
    co_return ControlTransportHandle(near);
  }

 private:
  asio::io_context& ctx_;
  crypto::SecretKey32 key_;
  std::vector<std::shared_ptr<test::ControlPipeEnd>> far_ends_;
};

}  // namespace pn::paths::test_rig
