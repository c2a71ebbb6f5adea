/*
 * Runs the offer calls against the account server as coroutines. A call first takes a client and
 * then the signer, fails early if either is lacking, and only then signs and sends; server errors
 * come back converted to `PnError`. Both are asked for again on each call, so nothing is kept
 * between calls but the handles. The status, the answer and the cancel fill their path before
 * signing, because the signature needs the same path as the request.
 */
#include "session/wiring/offer_healing_server.hpp"

#include "domain/crypto/server_contract.hpp"
#include "platform/net_cost/registry.hpp"
#include "services/account_link/server_heal.hpp"
#include "session/signal/presence_calls.hpp"
#include "wires/server_api/paths.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn::offers {

namespace asio = boost::asio;

namespace {

class HealingOfferServer final : public OfferServer {
 public:
  HealingOfferServer(std::shared_ptr<account_server::ServerClients> clients,
                     std::function<std::optional<heartbeat::Signer>()> signer, std::shared_ptr<Clock> clock)
      : clients_(std::move(clients)), signer_(std::move(signer)), clock_(std::move(clock)) {}

  // Only a snapshot: the client or the signer may be gone by the next call, so the operations
  // check both again for themselves.
  bool available() override { return clients_->client().has_value() && signer_().has_value(); }

  asio::awaitable<Result<ServerOffer>> create(std::string to_account, std::vector<std::uint8_t> blob,
                                             std::uint64_t total_size) override {
    auto client = clients_->client();
    if (!client) co_return fail(client.error());
    auto signer = signer_();
    if (!signer) co_return fail(PnError::no_account());
    // Handed over as a shared pointer, whereas in the other calls the client lives in the
    // coroutine's own frame until the answer is in.
    auto api = std::make_shared<HealingServerApi>(std::move(*client));
    auto sent = presence_service::send_offer(api, std::move(*signer), std::move(to_account), std::move(blob),
                                             total_size, now_s());
    auto r = co_await std::move(sent);
    if (!r) co_return fail(to_pn_error(std::move(r.error())));
    co_return ServerOffer{r->offer_id, r->status};
  }

  asio::awaitable<StatusAnswer> status(std::string offer_id) override {
    auto client = clients_->client();
    if (!client) co_return StatusAnswer{fail(client.error()), false};
    auto signer = signer_();
    if (!signer) co_return StatusAnswer{fail(PnError::no_account()), false};
    auto path = server_api::fill_path("/api/v1/transfer/offers/{}/status", {offer_id});
    if (!path) co_return StatusAnswer{fail(to_pn_error(std::move(path.error()))), false};
    // Read once and used for both the signed message and the headers. Two reads could fall on
    // either side of a second, such as 1999 ms and 2000 ms giving 1 and 2, and the signature would
    // no longer match the time sent.
    const std::int64_t ts = now_s();
    const std::string message = server_contract::request_signing_message(signer->account_id, "", "GET", *path, ts);
    server_api::SignedHeaders headers{signer->device_id,
                                      server_contract::sign_base64(crypto::as_bytes(message), signer->seed.span()), ts};
    HealingServerApi api(std::move(*client));
    // `offer_id` may be moved only here, after the path was filled from it.
    auto sent = api.offer_status(std::move(offer_id), std::move(headers));
    auto r = co_await std::move(sent);
    if (!r) {
      // The kind is read before the error is moved into the conversion. It lets the caller tell an
      // offer the server does not know from a request that failed, which the earlier returns mark
      // with false.
      const bool not_found = r.error().kind == ServerApiError::Kind::OfferNotFound;
      co_return StatusAnswer{fail(to_pn_error(std::move(r.error()))), not_found};
    }
    co_return StatusAnswer{ServerStatus{r->status, r->responder_device}, false};
  }

  asio::awaitable<RespondAnswer> respond(std::string offer_id, bool accept) override {
    auto client = clients_->client();
    if (!client) co_return RespondAnswer{fail(client.error())};
    auto signer = signer_();
    if (!signer) co_return RespondAnswer{fail(PnError::no_account())};
    auto path = server_api::fill_path("/api/v1/transfer/offers/{}/respond", {offer_id});
    if (!path) co_return RespondAnswer{fail(to_pn_error(std::move(path.error())))};
    // The choice travels in a signed body instead of signed headers, so the path has to be filled
    // before the body is made.
    auto body = presence_service::signed_body(*signer, *path, now_s(), nlohmann::json{{"accept", accept}});
    HealingServerApi api(std::move(*client));
    auto sent = api.respond_offer(std::move(offer_id), std::move(body));
    auto r = co_await std::move(sent);
    if (!r) {
      const bool not_found = r.error().kind == ServerApiError::Kind::OfferNotFound;
      co_return RespondAnswer{fail(to_pn_error(std::move(r.error()))), not_found};
    }
    // A default-built answer means success; nothing from the server's reply is passed on.
    co_return RespondAnswer{};
  }

  // An offer the server does not know is not singled out here, unlike in `status` and `respond`:
  // it comes back as an ordinary error.
  asio::awaitable<Status> cancel(std::string offer_id) override {
    auto client = clients_->client();
    if (!client) co_return fail(client.error());
    auto signer = signer_();
    if (!signer) co_return fail(PnError::no_account());
    auto path = server_api::fill_path("/api/v1/transfer/offers/{}", {offer_id});
    if (!path) co_return fail(to_pn_error(std::move(path.error())));
    const std::int64_t ts = now_s();
    // The method is part of the signed text, so it has to be the one the request is sent with.
    const std::string message = server_contract::request_signing_message(signer->account_id, "", "DELETE", *path, ts);
    server_api::SignedHeaders headers{signer->device_id,
                                      server_contract::sign_base64(crypto::as_bytes(message), signer->seed.span()), ts};
    HealingServerApi api(std::move(*client));
    auto sent = api.cancel_offer(std::move(offer_id), std::move(headers));
    auto r = co_await std::move(sent);
    if (!r) co_return fail(to_pn_error(std::move(r.error())));
    co_return Status{};
  }

  asio::awaitable<void> wait_online() override {
    auto online = platform::net_cost::wait_online();
    co_await std::move(online);
  }

 private:
  // Whole seconds with the rest cut off: 1999 ms gives 1.
  std::int64_t now_s() const { return clock_->unix_now_ms() / 1000; }

  const std::shared_ptr<account_server::ServerClients> clients_;
  const std::function<std::optional<heartbeat::Signer>()> signer_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace

std::shared_ptr<OfferServer> healing_offer_server(std::shared_ptr<account_server::ServerClients> clients,
                                                  std::function<std::optional<heartbeat::Signer>()> signer,
                                                  std::shared_ptr<Clock> clock) {
  return std::make_shared<HealingOfferServer>(std::move(clients), std::move(signer), std::move(clock));
}

}  // namespace pn::offers
