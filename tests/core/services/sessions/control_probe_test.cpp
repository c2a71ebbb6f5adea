// The probe run over a real control transport (an in-memory pipe through the
// line writer and reader), against a receiver that answers with the
// answerer's steps.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "domain/crypto/probe.hpp"
#include "services/sessions/sender/control_probe.hpp"
#include "support/control_pipe.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;

crypto::SecretKey32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return crypto::SecretKey32(k);
}

const crypto::probe::SessionId kSession = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                           0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};

// Reads one probe-proof and answers it; `first` goes out before the answer.
boost::asio::awaitable<void> answer(std::shared_ptr<test::ControlPipeEnd> end, std::array<std::uint8_t, 32> key,
                                    std::optional<ControlMessage> first) {
  auto proof = co_await end->recv();
  if (!proof || !proof->get_if<control::ProbeProof>()) co_return;
  const auto& p = *proof->get_if<control::ProbeProof>();
  if (first) co_await end->send(*first);
  const auto a = crypto::probe::answer(key, p.session_id, p.nonce, p.proof);
  const ControlMessage ack(control::ProbeAck{p.session_id, a.ok, a.ack_proof});
  co_await end->send(ack);
}

Status run(std::uint8_t receiver_key, std::optional<ControlMessage> first = {}) {
  boost::asio::io_context ctx;
  ManualClock clock;
  auto [sender, receiver] = test::make_control_pipe(ctx.get_executor());
  std::array<std::uint8_t, 32> rk{};
  rk.fill(receiver_key);
  boost::asio::co_spawn(ctx, answer(receiver, rk, std::move(first)), boost::asio::detached);
  std::optional<Status> result;
  auto transport = std::make_shared<ControlProbeTransport>(sender);
  boost::asio::co_spawn(ctx, run_probe(*transport, kSession, key_of(7), clock),
                        [&](std::exception_ptr e, Status s) {
                          if (e) std::rethrow_exception(e);
                          result = std::move(s);
                        });
  ctx.run_for(10s);  // a bound on a hang, not a timing
  EXPECT_TRUE(result);
  EXPECT_EQ(sender->sent_lines().size(), 1u);
  return result.value_or(fail(PnError::internal("probe did not finish")));
}

TEST(ControlProbe, ProofAndAckTravelAsControlLines) {
  EXPECT_TRUE(run(7));
  const Status wrong_key = run(8);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().message(), "probe rejected");
  // Another kind where the ack is awaited ends the probe.
  const Status other = run(7, ControlMessage(control::Pause{"0123456789abcdef1032547698badcfe"}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "expected probe-ack");
}

}  // namespace
}  // namespace pn::sessions
