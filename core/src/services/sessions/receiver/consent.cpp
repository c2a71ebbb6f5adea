#include "services/sessions/receiver/consent.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/sessions/receiver/session_errors.hpp"

namespace pn::sessions {

namespace {

using K = SessionError::Kind;

// Removes the card when its wait ends while it is still this card and still
// awaiting; then wipes the card's key copy.
struct RemovalGuard {
  std::shared_ptr<ConsentRegistry> registry;
  ConsentKey key;
  std::shared_ptr<ConsentCard> card;
  ~RemovalGuard() {
    {
      auto cards = registry->cards.lock();
      auto it = cards->find(key);
      if (it != cards->end() && it->second == card && *card->decision.lock() == ConsentDecision::Awaiting)
        cards->erase(it);
    }
    *card->session_key.lock() = crypto::SecretKey32{};
  }
};

}  // namespace

std::string_view decision_text(ConsentDecision d) {
  switch (d) {
    case ConsentDecision::Awaiting: return "Awaiting";
    case ConsentDecision::Accepted: return "Accepted";
    case ConsentDecision::Rejected: return "Rejected";
  }
  return "?";
}

void ConsentCard::decide(ConsentDecision d) {
  *decision.lock() = d;
  answered.notify_all();
}

Result<std::shared_ptr<ConsentCard>> ConsentRegistry::find_card(std::string_view session_id) {
  auto id = encoding::from_hex_array<16>(session_id);
  if (!id || session_id.size() != 32) return fail(session_err(K::UnknownNearbySession, std::string(session_id)));
  std::shared_ptr<ConsentCard> found;
  auto map = cards.lock();
  for (const auto& [key, card] : *map) {
    if (key.second != *id) continue;
    if (found) return fail(session_err(K::SessionClaimedTwice, std::string(session_id)));
    found = card;
  }
  if (!found) return fail(session_err(K::UnknownNearbySession, std::string(session_id)));
  return found;
}

Status ConsentRegistry::accept(std::string_view session_id) {
  auto found = find_card(session_id);
  if (!found) return fail(found.error());
  auto card = *found;
  {
    auto d = card->decision.lock();
    if (*d != ConsentDecision::Awaiting)
      return fail(PnError::from_session_error(
          SessionError::not_awaiting_consent(std::string(session_id), std::string(decision_text(*d)))));
    *d = ConsentDecision::Accepted;
  }
  card->answered.notify_all();
  return {};
}

Status ConsentRegistry::decline(std::string_view session_id) {
  auto found = find_card(session_id);
  if (!found) return fail(found.error());
  (*found)->decide(ConsentDecision::Rejected);
  return {};
}

std::size_t ConsentRegistry::size() { return cards.lock()->size(); }

void ConsentRegistry::note_accepted(const ConsentKey& key, const std::set<std::string>& file_ids, std::int64_t now_ms) {
  auto map = accepted_.lock();
  std::erase_if(*map, [&](const auto& e) { return now_ms - e.second.at_ms >= kConsentLifetimeMs; });
  auto& entry = (*map)[key];
  entry.at_ms = now_ms;
  entry.file_ids.insert(file_ids.begin(), file_ids.end());
  while (map->size() > kMaxConsentCards) {
    auto oldest = std::min_element(map->begin(), map->end(),
                                   [](const auto& a, const auto& b) { return a.second.at_ms < b.second.at_ms; });
    map->erase(oldest);
  }
}

bool ConsentRegistry::accepted_before(const ConsentKey& key, const std::set<std::string>& file_ids,
                                      std::int64_t now_ms) {
  auto map = accepted_.lock();
  auto it = map->find(key);
  if (it == map->end()) return false;
  if (now_ms - it->second.at_ms >= kConsentLifetimeMs) {
    map->erase(it);
    return false;
  }
  return !file_ids.empty() && std::ranges::includes(it->second.file_ids, file_ids);
}

std::vector<FileMeta> file_metas(const std::vector<NearbyFileDesc>& files) {
  std::vector<FileMeta> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    FileMeta m;
    if (f.is_text) m.kind = "text";
    m.file_name = f.file_name;
    m.size = f.size;
    m.sha256 = f.sha256;
    m.block_hashes.assign(f.block_hashes.begin(), f.block_hashes.end());
    m.merkle_root = f.merkle_root;
    m.block_size = f.block_size;
    m.file_id = f.file_id;
    out.push_back(std::move(m));
  }
  return out;
}

boost::asio::awaitable<Result<bool>> await_consent(ConsentRequest request) {
  using namespace boost::asio::experimental::awaitable_operators;
  Clock& clock = *request.clock;
  auto card = std::make_shared<ConsentCard>(clock.monotonic_ms(), request.session_key);
  std::vector<std::shared_ptr<ConsentCard>> purged;
  bool full = false;
  {
    auto cards = request.registry->cards.lock();
    if (cards->size() >= kMaxConsentCards) {
      std::erase_if(*cards, [](const auto& e) { return *e.second->decision.lock() != ConsentDecision::Awaiting; });
      if (cards->size() >= kMaxConsentCards) {
        const std::int64_t now = card->created_ms;
        for (auto it = cards->begin(); it != cards->end();) {
          if (now - it->second->created_ms >= kConsentPurgeAgeMs) {
            purged.push_back(it->second);
            it = cards->erase(it);
          } else {
            ++it;
          }
        }
      }
      full = cards->size() > kMaxConsentCards - 1;
    }
    if (!full) (*cards)[request.key] = card;
  }
  for (auto& c : purged) {
    c->lapsed.store(true);
    c->decide(ConsentDecision::Rejected);
  }
  if (full) co_return fail(session_err(K::TooManyConsentSessions));
  RemovalGuard guard{request.registry, request.key, card};

  if (request.listener) {
    async_runtime::run_blocking([&] {
      if (request.quick_share)
        request.listener->on_quick_share_incoming(request.session, file_metas(request.files));
      else
        request.listener->on_incoming_session(request.session, file_metas(request.files), {});
    });
  }

  // Nothing goes to the sender while the card is open: it waits for the
  // session-ack as the next line and takes no other. The card's age is read
  // on the monotonic clock alone, the one its timer and the table's expiry
  // run on: a wall clock that steps can neither stretch the card's life nor
  // let a timer fire before the table agrees and leave the card open for
  // good.
  // A card nobody answered leaves the page's screen as a cancel from here.
  auto lapse = [&] {
    if (!request.session_listener) return;
    async_runtime::run_blocking([&] { request.session_listener->on_transfer_cancelled(request.session.session_id, false); });
  };
  for (;;) {
    const auto ticket = card->answered.arm();
    const ConsentDecision d = *card->decision.lock();
    if (d == ConsentDecision::Accepted) co_return false;
    if (d == ConsentDecision::Rejected) {
      if (card->lapsed.load()) lapse();
      co_return true;
    }
    if (!request.peer_name) {
      auto answer = card->answered.wait(ticket);
      if (!co_await std::move(answer)) co_return fail(PnError::cancelled());
      continue;
    }
    const std::int64_t age = clock.monotonic_ms() - card->created_ms;
    if (age < kConsentLifetimeMs) {
      auto answer = card->answered.wait(ticket);
      // Until the card's own end, not for its rest as read now: the timer
      // starts only once the race runs, and time that passed before that
      // must not be added to the card's life.
      auto timer = clock.sleep_until(card->created_ms + kConsentLifetimeMs);
      auto race = std::move(answer) || std::move(timer);
      auto first = co_await std::move(race);
      if (first.index() == 0) {
        if (!std::get<0>(first)) co_return fail(PnError::cancelled());
        continue;
      }
      if (!std::get<1>(first)) co_return fail(PnError::cancelled());
      continue;  // the age is read again: a timer that woke early sleeps the rest
    }
    // The card's own lifetime is up: the table releases its row (and says so).
    if (request.table)
      (void)request.table->apply_event(*request.peer_name, sm::PeerTransferEvent::consent_tick(clock.monotonic_ms()));
    log::info(log_targets::svc_sessions, {{"peer", request.peer_name->substr(0, 16)}},
              "declining a consent card nobody answered within its TTL");
    lapse();
    co_return true;
  }
}

}  // namespace pn::sessions
