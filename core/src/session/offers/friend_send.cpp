/*
 * Sends files to a friend in two stages: gather what is known through FriendSendSide, then act on
 * the one route chosen from it. choose_friend_route is a pure function of its inputs, so it can be
 * asked repeatedly while the LAN is being searched. The order in send_to_friend matters: the
 * friendship is checked first, and the device list must be there before LAN reachability can be
 * tested. Refusals are returned as errors whose text is meant for the user.
 */
#include "session/offers/friend_send.hpp"

#include <algorithm>

#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/friends/service_error.hpp"

namespace pn::offers {

namespace {

// The texts carry this run of spaces as the page has always shown them.
constexpr std::string_view kGap = "                      ";
// Stops the build if an editor or formatter changes the run of spaces, which is hard to see by
// eye.
static_assert(kGap.size() == 22);

bool listed(const std::vector<std::string>& devices, const std::string& id) {
  return std::find(devices.begin(), devices.end(), id) != devices.end();
}

}  // namespace

std::string_view route_name(FriendRouteKind kind) {
  switch (kind) {
    case FriendRouteKind::Live: return "live";
    case FriendRouteKind::Unreachable: return "unreachable";
    case FriendRouteKind::NoDevice: return "no-device";
    case FriendRouteKind::OfferAccount: return "offer-account";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return "no-device";
}

// The target is the given device, else the one seen on the LAN. For example, with devices {A, B}
// and no target, an online friend gets Live to A; with target C it is NoDevice, since C is not in
// the list.
FriendRoute choose_friend_route(const FriendRouteInputs& in) {
  const bool lan_reachable = in.lan_target.has_value();
  const std::optional<std::string> target = in.given_target ? in.given_target : in.lan_target;
  // A target on the LAN is enough by itself. Otherwise a signalling client is required, together
  // with presence or some LAN device: a friend who is present still counts as offline when this
  // device has no client.
  const bool online = in.target_on_lan || (in.has_signal_client && (in.friend_present || lan_reachable));
  const bool any = !in.devices.empty();
  if (!target) {
    if (any) return online ? FriendRoute{FriendRouteKind::Live, in.devices.front()} : FriendRoute{FriendRouteKind::Unreachable, {}};
    return online ? FriendRoute{FriendRouteKind::OfferAccount, {}} : FriendRoute{FriendRouteKind::NoDevice, {}};
  }
  if (listed(in.devices, *target))
    return online ? FriendRoute{FriendRouteKind::Live, *target} : FriendRoute{FriendRouteKind::Unreachable, {}};
  // An empty list cannot contradict the target, so an online target is tried as it is; a list that
  // has entries but lacks the target rules it out.
  if (!any && online) return FriendRoute{FriendRouteKind::Live, *target};
  return FriendRoute{FriendRouteKind::NoDevice, {}};
}

Status send_to_friend(FriendSendSide& side, const std::string& account_id,
                      const std::vector<std::pair<FileMeta, std::string>>& files,
                      std::shared_ptr<TransferEventListener> listener, std::optional<std::string> target, bool primary,
                      const std::array<std::uint8_t, 16>& transfer_id) {
  if (files.empty()) return fail(PnError::invalid_argument("send_to_friend: no files"));
  // Dial hints are kept per device when a target is given, else per account. The old hint is
  // dropped before anything can fail, so it does not outlive this new attempt.
  const std::string peer_key = target.value_or(account_id);
  side.forget_dial_hint(peer_key);
  if (auto r = side.check_friend(account_id); !r) return r;
  std::vector<std::string> devices;
  if (auto fetched = side.fetch_friend_devices(account_id)) {
    devices = std::move(*fetched);
  } else if (friends::friendship_unlisted(fetched.error())) {
    // The friendship is over (the server no longer lists it): its words,
    // nothing sent; only a fetch that could not run falls back to the cache.
    return fail(fetched.error());
  } else {
    devices = side.cached_friend_devices(account_id);
    log::debug(log_targets::svc_friends,
               {{"error", fetched.error().display()}, {"cached", std::to_string(devices.size())}},
               "friend key fetch failed — falling back to the cached device ids (local-first)");
  }
  if (auto ws = side.ensure_signal_client(); !ws)
    log::debug(log_targets::svc_friends, {{"error", ws.error().display()}},
               "on-demand WS open failed before the friend send — falling through to the presence gate");
  FriendRouteInputs in;
  in.devices = devices;
  in.given_target = target;
  in.has_signal_client = side.has_signal_client();
  in.friend_present = side.friend_present(account_id);
  // Refreshes both LAN fields of `in` together. The first reachable device in list order wins, and
  // the account's sighting is used only when none is. The LAN device may differ from a given
  // target: with target B and only A reachable, `lan_target` is A while `target_on_lan` stays
  // false.
  const auto find_lan = [&] {
    in.lan_target.reset();
    for (const auto& d : devices)
      if (side.device_lan_reachable(d)) {
        in.lan_target = d;
        break;
      }
    if (!in.lan_target) in.lan_target = side.lan_sighting(account_id);
    const auto chosen_target = target ? target : in.lan_target;
    in.target_on_lan = chosen_target && side.device_lan_reachable(*chosen_target);
  };
  find_lan();
  // Waits only if a later sighting could help: devices are known, the route is Unreachable and a
  // scan is running. The pauses add up to at most 40 times 100 ms, 4 seconds, and end at the first
  // sighting. Presence and the signalling client are not asked again meanwhile.
  if (!devices.empty() && choose_friend_route(in).kind == FriendRouteKind::Unreachable && side.lan_scan_running()) {
    log::debug(log_targets::svc_friends, {{"devices", std::to_string(devices.size())}},
               "friend send: no route yet — looking for the friend's devices on the LAN a moment");
    for (int i = 0; i < kLanSightingPolls && !in.lan_target; ++i) {
      side.pause(kLanSightingPoll);
      find_lan();
    }
    if (in.lan_target)
      log::debug(log_targets::svc_friends, {{"device", in.lan_target->substr(0, 8)}},
                 "friend send: the friend's device was sighted on the LAN while the send looked for it");
  }
  // Serves only the log line below; it repeats the expression in choose_friend_route and has to
  // change along with it.
  const bool online = in.target_on_lan || (in.has_signal_client && (in.friend_present || in.lan_target.has_value()));
  log::debug(log_targets::svc_friends,
             {{"has_signal_client", in.has_signal_client ? "true" : "false"},
              {"friend_present", in.friend_present ? "true" : "false"},
              {"lan_reachable", in.lan_target ? "true" : "false"},
              {"target_on_lan", in.target_on_lan ? "true" : "false"},
              {"online", online ? "true" : "false"},
              {"devices", std::to_string(devices.size())}},
             "post_accept: live-send precondition");
  FriendRoute route = choose_friend_route(in);
  // An account offer is left to the primary attempt, so a retry that would choose it ends in the
  // NoDevice refusal instead.
  if (route.kind == FriendRouteKind::OfferAccount && !primary) route.kind = FriendRouteKind::NoDevice;
  log::debug(log_targets::svc_friends, {{"route", std::string(route_name(route.kind))}},
             "post_accept: friend send route chosen");
  switch (route.kind) {
    case FriendRouteKind::Unreachable:
      if (in.has_signal_client)
        return fail(PnError::transport(fmt::format(
            "friend {} is not reachable right now (offline) — retry, or send via the mailbox", account_id)));
      // The hint is kept only in this case, where the lack of a server connection stopped the
      // send, not the friend being offline.
      side.keep_dial_hint(peer_key, side.signal_configured());
      return fail(PnError::transport(fmt::format(
          "this device has no server connection, so friend {} cannot be reached from here — turn internet on and retry",
          account_id)));
    case FriendRouteKind::NoDevice:
      if (!devices.empty())
        return fail(PnError::invalid_argument(fmt::format("device {} is not available for friend {}{}(revoked, or no longer shared with you)",
                                                          target.value_or(""), account_id, kGap)));
      return fail(PnError::invalid_argument(fmt::format(
          "friend {} is offline and shares no device with this device —{}leave it in their mailbox instead", account_id,
          kGap)));
    case FriendRouteKind::OfferAccount:
      log::info(log_targets::svc_friends, {{"peer", account_id.substr(0, 8)}},
                "friend discloses no device — addressing the ACCOUNT (offer-first)");
      // Neither the listener nor the transfer id goes along with an account offer.
      return side.offer_account(account_id, files);
    case FriendRouteKind::Live:
      log::debug(log_targets::svc_friends, "post_accept: walking the friend anchor ladder (LAN → relay)");
      // Live routes are always built with a device, so the dereference holds. `primary` is passed
      // as `announce`: a retry does not announce the start a second time.
      return side.live_send(account_id, *route.device, files, std::move(listener), transfer_id, primary);
  }
  return fail(PnError::internal("unreachable friend route"));
}

Status send_to_friend_with_id(FriendSendSide& side, const std::string& account_id,
                              const std::vector<std::pair<FileMeta, std::string>>& files,
                              std::shared_ptr<TransferEventListener> listener, std::optional<std::string> target) {
  // The id is drawn before `side` is asked anything, so a failing random source ends the send with
  // no hint dropped and no device fetched.
  auto id = crypto::random_array<16>();
  if (!id) return fail(ErrorKind::Internal, "csprng: {}", id.error());
  return send_to_friend(side, account_id, files, std::move(listener), std::move(target), true, *id);
}

}  // namespace pn::offers
