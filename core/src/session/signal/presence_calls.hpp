#pragma once
// The request bodies that carry their own signature, and the best-effort
// presence calls built on them: the push wake, the offer cancel and the
// offer post.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/clock/clock.hpp"
#include "ports/transfer_offer_listener.hpp"
#include "session/signal/heartbeat.hpp"
#include "wires/server_api/ops_offers.hpp"

namespace pn::presence_service {

using heartbeat::Signer;

// The object with device_id and ts set and sig over the canonical body
// (without sig), for a POST to `path`.
nlohmann::json signed_body(const Signer& signer, std::string_view path, std::int64_t ts, nlohmann::json object);

// Asks the server to wake this account's other devices; logs its outcome.
boost::asio::awaitable<void> push_wake(std::shared_ptr<HealingServerApi> client, Signer signer, std::string kind,
                                       std::int64_t now_s);
// Withdraws an offer at the server once online; a failure only logs.
boost::asio::awaitable<void> cancel_offer_on_server(std::shared_ptr<HealingServerApi> client, Signer signer,
                                                    std::string offer_id, std::shared_ptr<Clock> clock);
boost::asio::awaitable<server_api::ServerResult<server_api::OfferCreateResp>> send_offer(
    std::shared_ptr<HealingServerApi> client, Signer signer, std::string to_account,
    std::vector<std::uint8_t> sealed_offer, std::uint64_t total_size, std::int64_t now_s);

// An offer's group tag as the inbox keeps it: none unless the id is 16 or
// 32 lowercase hex characters; the name cut to at most 256 bytes, on a
// character boundary.
std::optional<GroupTag> sanitize_group_tag(GroupTag tag);

}  // namespace pn::presence_service
