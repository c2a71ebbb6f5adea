// pnctl presence-session: a core session's signalling client, presence
// heartbeat and TURN credential task on a manual clock, driven from
// standard input, so a test can line the server's log up against them.
//
// One JSON object per line; one answer line each:
//   {"op":"start_signal"}          ensure the signalling client runs
//   {"op":"clear_signal"}          clear_signal_server
//   {"op":"stop_signal"}           the signalling client's stop, the URL kept
//   {"op":"foreground","on":B}     the app's lifecycle edge
//   {"op":"start_heartbeat"}       {"op":"stop_heartbeat"}
//   {"op":"advance","ms":N}        the clock moves on
//   {"op":"turn"}                  the cached TURN credential (no password), or null
//   {"op":"events"}                mailbox notices, send receipts and unified rows heard so far
//   {"op":"lan_book"}              the LAN address book's device ids
//   {"op":"push_wake","kind":K}    {"op":"cancel_offer","offer_id":O}   the best-effort server calls
//   {"op":"sleepers"}              how many sleepers wait on the clock
//   {"op":"anchor","peer":D}       the same-account server anchor to a device of the account
//   {"op":"relay_send","peer":D,"size":N,"parallel":K}
//                                  K candidate messages of about N bytes at once on the anchor
//   {"op":"relay_recv","peer":D}   the anchor's next message, or its error

#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "identity_args.hpp"
#include "platform/clock/clock.hpp"
#include "platform/net_cost/registry.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"
#include "runtime/core_session/verbs/friends.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "runtime/core_session/verbs/accounts.hpp"
#include "wires/server_api/pool.hpp"

namespace {

using nlohmann::ordered_json;

// One object is registered for both listener roles, so notices, receipts and device rows end up in
// one list in the order they were heard. Callbacks can arrive while the stdin loop reads the list,
// so each access holds the mutex. The list is not emptied by reading: each "events" step returns
// everything since the start.
struct Heard final : pn::TransferOfferListener, pn::UnifiedDeviceListener {
  void on_transfer_history_changed() override {}
  void on_settings_changed() override {}
  void on_mailbox_notify(std::string_view item, std::string_view from, std::int64_t size) override {
    std::lock_guard lock(mutex);
    events.push_back({{"mailbox", item}, {"from", from}, {"size", size}});
  }
  void on_friend_send_receipt(std::string_view batch, std::string_view state) override {
    std::lock_guard lock(mutex);
    events.push_back({{"receipt", batch}, {"state", state}});
  }
  // The event name is itself the key that holds the device key, as in {"appeared": key,
  // "on_server": true}. A lost device comes with a key alone, so that callback builds its own
  // entry.
  void row(const char* what, const pn::UnifiedDevice& d) {
    std::lock_guard lock(mutex);
    events.push_back({{what, d.key}, {"on_server", d.on_server}});
  }
  void on_device_appeared(pn::UnifiedDevice d) override { row("appeared", d); }
  void on_device_updated(pn::UnifiedDevice d) override { row("updated", d); }
  void on_device_lost(std::string key) override {
    std::lock_guard lock(mutex);
    events.push_back({{"lost", key}});
  }
  std::mutex mutex;
  ordered_json events = ordered_json::array();
};

// A candidates message whose text is `size` bytes long (or the shortest one).
pn::ControlMessage padded_candidates(std::size_t size, int n) {
  pn::control::Candidates c;
  // The number n + 1 as 32 hex digits gives each message of a parallel batch its own session id;
  // message 0 gets 31 zeros and a 1.
  c.session_id = fmt::format("{:032x}", n + 1);
  c.candidates.push_back({"relay-test", ""});
  // Measures the whole serialised message, so the padding stays right if the encoding around it
  // changes.
  auto length = [&] { return pn::ControlMessage(c).to_json()->size(); };
  const std::size_t bare = length();
  // A plain letter takes one byte in JSON and needs no escaping, so the padding adds exactly the
  // missing length: if the bare text had 150 bytes, a size of 1000 would add 850 letters. The
  // letter follows n, "a" for message 0 and "b" for message 1, which tells the messages of a batch
  // apart.
  if (size > bare) c.candidates.back().addr.assign(size - bare, static_cast<char>('a' + n % 26));
  return pn::ControlMessage(std::move(c));
}

ordered_json status(const pn::Status& s) {
  if (s) return {{"ok", true}};
  return {{"ok", false}, {"error", s.error().display()}};
}

}  // namespace

// Each step is answered before the next line is read, so a test can send a step, wait for its
// answer and know that the call has returned. An unknown op is answered with an error and the run
// goes on, but a line that is not a JSON object ends it. The end of the input leads to the orderly
// shutdown and exit code 0.
PNCTL_COMMAND(cmd_presence_session, "presence-session",
              "<data-dir> <signal-url> <start-unix-ms> : drive the session's signalling, heartbeat and TURN tasks "
              "from stdin steps") {
  if (args.size() != 3) return pnctl::usage_error("presence-session takes <data-dir> <signal-url> <start-unix-ms>");
  std::int64_t start = 0;
  try {
    start = std::stoll(args[2]);
  } catch (const std::exception&) {
    return pnctl::usage_error("bad start time");
  }
  // The command keeps its own pointer to the clock it gives the session, so the "advance" and
  // "sleepers" steps act on the very clock the session runs on.
  auto clock = std::make_shared<pn::ManualClock>(start);
  pn::OpenOptions o;
  o.data_dir = args[0];
  o.clock = clock;
  auto opened = pn::CoreSession::open(std::move(o));
  if (!opened) {
    fmt::print(stderr, "pnctl: {}\n", opened.error().display());
    return 1;
  }
  std::shared_ptr<pn::CoreSession> session = *opened;
  // The URL is set before the first step is read, so "start_signal" and "start_heartbeat" need no
  // setup step of their own.
  if (auto r = session->signalling()->set_server_url(args[1]); !r) return pnctl::fail_with(r.error());
  (void)session->settings().update_app_settings([](pn::AppPrefs& p) { p.presence_online = true; }, false);
  // Open anchors by peer id. They have to outlive the step that opened them, because later relay
  // steps look them up here; a second anchor to the same peer replaces the first.
  std::map<std::string, pn::ControlTransportHandle> anchors;
  auto heard = std::make_shared<Heard>();
  session->set_offer_listener(heard);
  session->set_unified_listener(heard);
  for (std::string line; std::getline(std::cin, line);) {
    // A blank line gets no answer, so a driver that counts answers must not count it.
    if (line.empty()) continue;
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object. The one check below therefore covers both broken JSON and JSON of another kind.
    auto step = nlohmann::json::parse(line, nullptr, false);
    if (!step.is_object()) return pnctl::usage_error("each line must be a JSON object");
    const std::string op = step.value("op", "");
    ordered_json out;
    if (op == "start_signal") {
      out = status(session->signalling()->ensure_signal_client());
    } else if (op == "clear_signal") {
      session->signalling()->clear_server();
      out = {{"ok", true}};
    } else if (op == "foreground") {
      session->on_app_foreground(step.value("on", true));
      out = {{"ok", true}};
    } else if (op == "stop_signal") {
      session->signalling()->stop_signal_client();
      out = {{"ok", true}};
    } else if (op == "start_heartbeat") {
      out = status(session->signalling()->start_heartbeat());
    } else if (op == "stop_heartbeat") {
      session->signalling()->stop_heartbeat();
      out = {{"ok", true}};
    } else if (op == "advance") {
      // The typed zero makes value() return 64 bits, so a long step in milliseconds is not cut to
      // an int. Without "ms" the clock advances by zero.
      clock->advance(std::chrono::milliseconds(step.value("ms", std::int64_t{0})));
      out = {{"ok", true}};
    } else if (op == "turn") {
      auto c = session->signalling()->turn_credential();
      // The key is put in as null first, so the answer has a "credential" whether or not one is
      // cached.
      out = {{"ok", true}, {"credential", nullptr}};
      if (c)
        out["credential"] = {{"username", c->username}, {"ttl_secs", c->ttl_secs}, {"uris", c->uris},
                             {"mode", c->mode}, {"fetched_at", c->fetched_at}};
    } else if (op == "events") {
      std::lock_guard lock(heard->mutex);
      out = {{"ok", true}, {"events", heard->events}};
    } else if (op == "push_wake") {
      session->signalling()->push_wake(step.value("kind", ""));
      out = {{"ok", true}};
    } else if (op == "cancel_offer") {
      session->signalling()->cancel_offer_on_server(step.value("offer_id", ""));
      out = {{"ok", true}};
    } else if (op == "sleepers") {
      out = {{"ok", true}, {"sleepers", clock->sleepers()}};
    } else if (op == "anchor") {
      const std::string peer = step.value("peer", "");
      // Two layers come back: an error if the call failed, and otherwise an optional. "ok" true
      // with "opened" false means that the call succeeded without giving an anchor, and then
      // nothing is stored.
      auto opened = session->signalling()->open_same_account_server_anchor(peer);
      if (!opened) {
        out = {{"ok", false}, {"error", opened.error().display()}};
      } else {
        out = {{"ok", true}, {"opened", opened->has_value()}};
        if (*opened) anchors[peer] = std::move(**opened);
      }
    } else if (op == "relay_send" || op == "relay_recv") {
      auto it = anchors.find(step.value("peer", ""));
      if (it == anchors.end()) {
        out = {{"ok", false}, {"error", "no anchor to that peer"}};
      } else if (op == "relay_send") {
        std::vector<pn::JoinHandle<pn::Status>> sends;
        std::vector<std::size_t> sizes;
        for (int i = 0; i < step.value("parallel", 1); ++i) {
          pn::ControlMessage m = padded_candidates(step.value("size", std::size_t{100'000}), i);
          // The real size is taken before the message is moved into the send, and it is reported
          // because a size below the bare message cannot be met.
          sizes.push_back(m.to_json()->size());
          // All sends are spawned before the first wait, so they can overlap on the one anchor.
          // Waiting inside this loop would send them one after another.
          sends.push_back(session->runtime().spawn(pn::send_boxed(it->second, std::move(m))));
        }
        out = {{"ok", true}, {"sizes", sizes}, {"results", ordered_json::array()}};
        for (auto& h : sends) {
          // The outer result tells whether the task finished, the inner one whether the send
          // worked: no outer value reads "aborted", an inner error gives its text. Handles are
          // waited for in spawn order, so results[i] belongs to sizes[i].
          auto r = h.wait();
          out["results"].push_back(r && *r ? "ok" : r ? r->error().display() : "aborted");
        }
      } else {
        // Blocks the stdin loop until a message or an error arrives, so no later step, not even
        // "advance", can run in the meantime.
        auto got = session->runtime().block_on(pn::recv_boxed(it->second));
        if (got) out = {{"ok", true}, {"kind", got->kind_name()}};
        else out = {{"ok", false}, {"error", got.error().message()}};
      }
    } else if (op == "lan_book") {
      out = {{"ok", true}, {"devices", ordered_json::array()}};
      // Starts from the account's sibling devices and keeps those with a known control address.
      for (const auto& id : session->relations().sibling_device_ids())
        if (session->control_addr_for(id)) out["devices"].push_back(id);
    } else {
      out = {{"ok", false}, {"error", "unknown step"}};
    }
    // Texts from outside may hold invalid UTF-8, on which dump would throw by default. The replace
    // handler substitutes such bytes, so the step still gets its one answer line.
    fmt::print("{}\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::fflush(stdout);
  }
  // The anchors are let go while the session and its signalling still exist; then the heartbeat
  // stops, the server is cleared and the pooled HTTP clients are reset last.
  anchors.clear();
  session->signalling()->stop_heartbeat();
  session->signalling()->clear_server();
  pn::server_api::pool::reset_clients();
  return 0;
}
