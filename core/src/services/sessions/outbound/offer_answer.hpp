#pragma once
// Two small pieces facing the receiving side of an exchange: the watch that
// warns when this side has not written its candidates reply by the time the
// sender's wait runs out, and the payload of a user's answer to an offer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/wire/control/carrier_messages.hpp"
#include "platform/clock/clock.hpp"

namespace pn::outbound {

inline constexpr std::chrono::seconds kIdleWatchLimit{15};

// Sleeps 15 s, then warns once when the reply flag is still unset.
boost::asio::awaitable<void> idle_watch(std::shared_ptr<Clock> clock, std::string session_id, std::string peer,
                                        std::string anchor, std::shared_ptr<std::atomic<bool>> reply_written);

// The lane code the negotiation of a key answered (0, 1, 2), or none.
using AnswerOf = std::function<std::optional<std::uint8_t>(const std::string& key)>;

// "accepted" or "declined"; the path the user chose for this offer, and the
// reason "transfer" on a decline.
control::TransferOfferRespond build_offer_answer(const std::string& offer_id, const std::string& status,
                                                 const AnswerOf& answer_of);

}  // namespace pn::outbound
