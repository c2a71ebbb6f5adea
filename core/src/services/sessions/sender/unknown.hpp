#pragma once
// The control wire died after a file's last block: keep asking for the
// delivery result for a bounded budget before giving the file up.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"

namespace pn::sessions {

class SenderSession;

inline constexpr std::int64_t kDeliveryBudgetMs = 120'000;

// `deadline` is the file's budget, set by the first call. Success: resolved,
// ask again (after 1 s). Transport "delivery unconfirmed: {}" once the
// budget is spent; the session's cancellation as it is.
boost::asio::awaitable<Status> await_delivery_resolution(std::optional<std::int64_t>& deadline,
                                                         std::shared_ptr<SenderSession> session, PnError failure);

}  // namespace pn::sessions
