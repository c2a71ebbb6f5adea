/*
 * Warns when this side's candidates reply is late, and builds the message that carries a user's
 * answer to an offer. The two functions share no state; the watch learns of the reply only through
 * the flag passed to it.
 */
#include "services/sessions/outbound/offer_answer.hpp"

#include "obs/log/log.hpp"

namespace pn::outbound {

boost::asio::awaitable<void> idle_watch(std::shared_ptr<Clock> clock, std::string session_id, std::string peer,
                                        std::string anchor, std::shared_ptr<std::atomic<bool>> reply_written) {
  const bool slept = co_await clock->sleep_for(kIdleWatchLimit);
  // A false sleep means the wait was cut short, which says nothing about the reply, so no warning
  // is logged.
  if (!slept || reply_written->load()) co_return;
  log::warn("pn::svc::nearby",
            {{"session", session_id.substr(0, 12)},
             {"peer", peer.substr(0, 16)},
             {"anchor", anchor},
             {"idle_s", std::to_string(kIdleWatchLimit.count())}},
            "candidate exchange idle — this side has not written its candidates reply; the sender is about to give up");
}

control::TransferOfferRespond build_offer_answer(const std::string& offer_id, const std::string& status,
                                                 const AnswerOf& answer_of) {
  control::TransferOfferRespond out;
  out.offer_id = offer_id;
  out.status = status;
  if (answer_of) {
    // With no lookup, no lane or a code above 2, the path stays unset and the answer still goes
    // out.
    if (auto lane = answer_of(offer_id)) {
      switch (*lane) {
        case 0: out.path = "lan-direct"; break;
        case 1: out.path = "peer-wifi"; break;
        case 2: out.path = "server-p2p"; break;
        default: break;
      }
    }
  }
  if (status == "declined") out.reason = "transfer";
  return out;
}

}  // namespace pn::outbound
