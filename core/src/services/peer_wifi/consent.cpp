/*
 * Decides whether a link may be formed, trying the answers that need no prompt first: a lane or
 * choice that needs no consent, then a recent decline, then a question to the page. The page's
 * answer arrives through a callback that wakes the waiting coroutine over a channel. A decline is
 * kept in the shared formation state, where it cuts short later requests for the same peer.
 */
#include "services/peer_wifi/consent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "obs/log/log.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "services/peer_wifi/handshake.hpp"
#include "services/sessions/outbound/prompt_wait.hpp"

namespace pn::peer_wifi {

namespace {

namespace asio = boost::asio;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

bool needs_no_consent(const ConsentRequest& r) {
  if (r.picked_on_page) return true;
  switch (r.lane) {
    case ElectedLane::Awdl:
      return true;
    case ElectedLane::Host:
      return r.local_caps.host_keeps_sta;
    case ElectedLane::Join:
      // The platform asks the user itself when joining needs a prompt.
      return r.local_caps.join_keeps_sta || r.local_caps.join_needs_prompt;
  }
  return false;
}

// Unanswered means the question could not be put to the page; a prompt that ran out of time gives
// Declined. Only Declined is remembered against the peer.
enum class Outcome { Given, Declined, Unanswered };

asio::awaitable<Outcome> ask_the_page(Formation& formation, const ConsentRequest& r) {
  auto listener = platform::peer_wifi::consent_listener();
  if (!listener) co_return Outcome::Unanswered;
  auto prompt = platform::peer_wifi::add_pending_consent(r.session_id, r.peer_id);
  if (!prompt) co_return Outcome::Unanswered;
  // Room for one signal keeps an answer given before the receive below has started. The callback
  // shares ownership, so the channel outlives this coroutine if an answer comes late.
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
  prompt->on_answer([wake] { (void)wake->try_send(boost::system::error_code{}); });
  listener->on_consent_request(r.session_id, r.peer_id);

  using namespace asio::experimental::awaitable_operators;
  const std::int64_t deadline = formation.clock()->monotonic_ms() + kConsentAnswerLimit.count();
  auto answered = wake->async_receive(asio::as_tuple(asio::use_awaitable));
  (void)co_await (std::move(answered) || formation.clock()->sleep_until(deadline));
  // Reads the answer itself, not which side of the wait ended first, so one that lands right at
  // the deadline still counts.
  if (auto answer = prompt->answer()) co_return *answer ? Outcome::Given : Outcome::Declined;
  // No answer in time counts as declined.
  platform::peer_wifi::drop_pending_consent(r.session_id, *prompt);
  co_return Outcome::Declined;
}

}  // namespace

asio::awaitable<bool> await_consent(Formation& formation, ConsentRequest r) {
  if (needs_no_consent(r)) co_return true;
  const auto& clock = formation.clock();
  if (formation.state().declined_recently(r.peer_id, clock->monotonic_ms())) co_return false;
  const std::int64_t started = clock->monotonic_ms();
  // The 35 s passed here is longer than the 30 s answer limit, which leaves 5 s to spare.
  if (r.receiving && r.wire) co_await send_keep_waiting(r.wire, r.session_id, "consent", kConsentNoticeMs);

  const Outcome outcome = co_await ask_the_page(formation, r);
  const std::int64_t now = clock->monotonic_ms();
  if (outcome == Outcome::Declined) formation.state().remember_decline(r.peer_id, now);
  if (outcome != Outcome::Given)
    log::info(kLog,
              {{"peer", r.peer_id.substr(0, 8)}, {"reason", outcome == Outcome::Declined ? "declined" : "unanswered"}},
              "no consent for the direct wi-fi link for this transfer");
  // Added for every outcome of the prompt, and counted from before the notice to the peer was
  // sent.
  outbound::add_prompt_wait(std::chrono::milliseconds(std::max<std::int64_t>(now - started, 0)));
  co_return outcome == Outcome::Given;
}

}  // namespace pn::peer_wifi
