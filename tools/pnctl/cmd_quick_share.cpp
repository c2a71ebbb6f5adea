// Quick share and the pair-state exchange of a core session, for black-box
// tests between processes.
//
// quick-share-run: a session that shows quick-share windows (answering code
// requests and hellos on the LAN control port), or begins one from a scanned
// link or typed digits; it answers the six words itself and prints every
// quick-share event as a JSON line.
// pair-state-feed: JSON orders on stdin against a session's pair-state
// engine (unpair, flush the outbox, feed a carrier or an unknown-peer NACK),
// one JSON line out per result and per pairing state change.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "identity_args.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/quick_share/quick_share.hpp"
#include "runtime/core_session/verbs/nearby.hpp"

namespace {

using ojson = nlohmann::ordered_json;

// Flushes each line so that a process reading from a pipe gets the event when it happens.
void print_line(const ojson& j) {
  fmt::print("{}\n", j.dump());
  std::fflush(stdout);
}

// These tables are indexed by the numeric value of the reason enums, so their order must follow
// the enums: a disarm reason of value 1 prints "expired". A new enumerator needs its text at the
// same position, or the lookup gives a wrong name or runs past the end.
constexpr const char* kDisarm[] = {"cancelled", "expired", "consumed", "radio-lost"};
constexpr const char* kFail[] = {"sas-mismatch", "locked-out", "declined", "timed-out", "handshake-failed", "link-lost", "unknown"};
constexpr const char* kEnd[] = {"idle", "local-end", "peer-end"};

// Events go to the main thread, which may answer the words.
class QueueingQuickListener final : public pn::QuickShareListener {
 public:
  // Each callback builds the finished JSON object, so the main loop prints it unchanged and reads
  // back just "event" and, for the words, "sas".
  void on_armed(pn::QuickShareCode c) override {
    push({{"event", "armed"}, {"payload", c.payload}, {"numericCode", c.numeric_code}, {"expiresAtMs", c.expires_at_ms}});
  }
  void on_disarmed(pn::QuickShareDisarmReason r) override {
    push({{"event", "disarmed"}, {"reason", kDisarm[static_cast<int>(r)]}});
  }
  void on_lane_down(bool ble) override { push({{"event", "lane-down"}, {"lane", ble ? "ble" : "lan"}}); }
  void on_established(std::string peer) override { push({{"event", "established"}, {"peer_device_id", peer}}); }
  void on_sas_ready(std::string window_id, std::vector<std::string> sas) override {
    push({{"event", "sas-ready"}, {"sas", sas}, {"window_id", window_id}});
  }
  void on_failed(std::string id, pn::QuickShareFailReason r, pn::PnError e) override {
    push({{"event", "failed"}, {"window_id", id}, {"reason", kFail[static_cast<int>(r)]}, {"error", e.display()}});
  }
  void on_done(std::string peer, std::uint32_t n) override {
    push({{"event", "done"}, {"peer_device_id", peer}, {"file_count", n}});
  }
  void on_session_ended(std::string peer, std::string name, pn::QuickShareEndReason r) override {
    push({{"event", "session-ended"}, {"peer_device_id", peer}, {"peer_name", name}, {"reason", kEnd[static_cast<int>(r)]}});
  }
  // The deadline is absolute, and a queued event is returned even after it has passed; nullopt
  // means that the time is up and nothing is left.
  std::optional<ojson> next(std::chrono::steady_clock::time_point until) {
    std::unique_lock l(m_);
    if (!cv_.wait_until(l, until, [&] { return !q_.empty(); })) return std::nullopt;
    auto e = std::move(q_.front());
    q_.pop_front();
    return e;
  }

 private:
  void push(ojson e) {
    {
      std::lock_guard l(m_);
      q_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<ojson> q_;
};

// Prints straight from the callback instead of queueing, which is possible because it answers
// nothing and does not call back into the session. The words of a quick share arrive through the
// other listener, so the pairing events besides state changes are dropped here.
class PrintingPairingListener final : public pn::PairingListener {
 public:
  void on_sas_ready(std::string, std::string, std::vector<std::string>) override {}
  void on_verified(std::string, std::string) override {}
  void on_failed(std::string, pn::PnError) override {}
  void on_waiting(std::string, std::string) override {}
  void on_state_changed(std::string device, pn::PairingState state) override {
    // Whatever is neither Paired nor Unpaired prints as "pair-lost".
    const char* text = state == pn::PairingState::Paired ? "paired" : state == pn::PairingState::Unpaired ? "unpaired" : "pair-lost";
    print_line({{"event", "state"}, {"peer", device}, {"state", text}});
  }
};

struct Hidden final : pn::PairingVisibility {
  bool discoverable() override { return false; }  // quick share must get in without it
};

ojson sessions_of(pn::CoreSession& s) {
  ojson out = ojson::array();
  for (const auto& id : s.quick_share()->session_peers()) out.push_back(id);
  return out;
}

}  // namespace

// Exits with 0 once the wanted number of quick shares is established: <times> with --show, one
// otherwise. A failed start, the deadline or a failure on the beginning side gives 1.
PNCTL_COMMAND(cmd_quick_share_run, "quick-share-run",
              "<data-dir> <seconds> (--show [<times>] | --scan <link> | --code <digits>) : show windows on the LAN "
              "(again after each quick share, <times> in all) or begin one; answer the words; one JSON line per event") {
  if (args.size() < 3) return pnctl::usage_error("quick-share-run takes <data-dir> <seconds> and a mode");
  int seconds = 0;
  try {
    seconds = std::stoi(args[1]);
  } catch (...) {
    return pnctl::usage_error("the seconds must be a number");
  }
  if (seconds < 1 || seconds > 600) return pnctl::usage_error("the seconds must be 1..600");
  const std::string mode = args[2];
  int times = 1;
  std::string arg;
  if (mode == "--show") {
    // atoi yields 0 for text that is no number and max lifts that to 1, so "abc" and "-2" both
    // mean one window, and "3" means three.
    if (args.size() > 3) times = std::max(1, std::atoi(args[3].c_str()));
  } else if ((mode == "--scan" || mode == "--code") && args.size() == 4) {
    // These modes take exactly one operand; with none or more than one, the arguments fall through
    // to the unknown-mode error.
    arg = args[3];
  } else {
    return pnctl::usage_error("quick-share-run: unknown mode '{}'", mode);
  }
  pn::OpenOptions o;
  o.data_dir = args[0];
  auto opened = pn::CoreSession::open(std::move(o));
  if (!opened) return pnctl::fail_with(opened.error());
  auto s = *opened;
  auto listener = std::make_shared<QueueingQuickListener>();
  // The listeners and the visibility are in place before a window is shown or a quick share begun,
  // so no early event goes unheard.
  s->set_quick_share_listener(listener);
  s->nearby_pairing().set_listener(std::make_shared<PrintingPairingListener>());
  s->pairing->set_visibility(std::make_shared<Hidden>());

  // Serves the first window and each later one. It prints the failure itself, so a caller has only
  // to decide whether to stop.
  auto show = [&]() -> bool {
    auto shown = s->quick_share_service().show();
    if (!shown) {
      print_line({{"event", "show-failed"}, {"error", shown.error().display()}});
      return false;
    }
    return true;
  };
  if (mode == "--show") {
    // Only the showing side starts a receiver. It does so before the first window, so the port is
    // already bound when a code can be used.
    auto bound = s->nearby_pairing().start_receiver(std::nullopt);
    if (!bound) return pnctl::fail_with(bound.error());
    print_line({{"event", "serving"}, {"port", bound->port()}});
    if (!show()) return 1;
  } else {
    auto begun = mode == "--scan" ? s->quick_share_service().begin_from_scan(arg) : s->quick_share_service().begin_from_code(arg);
    if (!begun) {
      print_line({{"event", "begin-failed"}, {"error", begun.error().message()}, {"kind", begun.error().kind_name()}});
      return 1;
    }
    print_line({{"event", "begun"}, {"peer_device_id", *begun}});
  }
  // The time runs from here, after the setup, and new windows do not extend it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int established = 0;
  int rc = 1;
  while (auto e = listener->next(until)) {
    print_line(*e);
    const std::string kind = (*e)["event"];
    if (kind == "sas-ready") {
      std::vector<std::string> words = (*e)["sas"];
      // The event names a window, not a pairing id, so the words are offered to each ceremony in
      // progress. A refusal is printed and the loop goes on to the next one.
      for (const auto& [id, ceremony] : s->pairing->ceremonies())
        if (auto c = s->nearby_pairing().confirm_sas(id, words); !c)
          print_line({{"event", "confirm-refused"}, {"detail", c.error().display()}});
    }
    // The count goes up only for an established event, as && stops at the first false. With times
    // 2, the first makes it 1 and falls through to show another window; the second makes it 2 and
    // ends the run with 0.
    if (kind == "established" && ++established >= times) {
      rc = 0;
      break;
    }
    // Stands after the count check so that no new window opens once the last quick share is
    // established. If showing fails, the run ends with 1.
    if (kind == "established" && mode == "--show" && !show()) break;
    // The beginning side has a single attempt, so a failure ends its run. The showing side keeps
    // waiting until the deadline.
    if (kind == "failed" && mode != "--show") break;
  }
  // Let a last line queued for the peer go out before the session closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  print_line({{"event", "sessions"}, {"peers", sessions_of(*s)}});
  return rc;
}

namespace {

// Prints every line the outbox sends.
struct PrintingTransport final : pn::ControlTransport {
  // Prints the line and reports success, so to the outbox the line counts as sent. A message that
  // cannot be serialised is printed as an empty line.
  boost::asio::awaitable<pn::Status> send(const pn::ControlMessage& m) override {
    print_line({{"event", "line"}, {"line", m.to_json().value_or("")}});
    co_return pn::Status{};
  }
  // Fails at once instead of waiting, since nothing will ever arrive here.
  boost::asio::awaitable<pn::Result<pn::ControlMessage>> recv() override {
    co_return pn::fail(pn::ErrorKind::Transport, "this wire only sends");
  }
};

}  // namespace

PNCTL_COMMAND(cmd_pair_state_feed, "pair-state-feed",
              "<data-dir> : JSON orders on stdin ({\"op\":\"unpair\"|\"flush\"|\"carrier\"|\"nack\"|\"records\"|"
              "\"strikes-fired\", \"peer\", \"conn\", \"payload\"}), one JSON line per result") {
  if (args.size() != 1) return pnctl::usage_error("pair-state-feed takes <data-dir>");
  pn::OpenOptions o;
  o.data_dir = args[0];
  auto opened = pn::CoreSession::open(std::move(o));
  if (!opened) return pnctl::fail_with(opened.error());
  auto s = *opened;
  s->nearby_pairing().set_listener(std::make_shared<PrintingPairingListener>());
  for (const auto& text : pnctl::stdin_lines()) {
    const auto order = nlohmann::json::parse(text, nullptr, false);
    // A bad order ends the run at this point; the orders before it have already been carried out
    // and answered.
    if (!order.is_object() || !order.contains("op")) return pnctl::usage_error("pair-state-feed: bad order '{}'", text);
    const std::string op = order["op"];
    const std::string peer = order.value("peer", "");
    // Stays empty unless the order gives a string. A NACK is passed the empty value as it is,
    // while a carrier gets the connection name "feed" in its place.
    std::optional<std::string> conn;
    if (order.contains("conn") && order["conn"].is_string()) conn = order["conn"].get<std::string>();
    if (op == "unpair") {
      print_line({{"event", "unpaired"}, {"removed", s->unpair_device(peer)}});
    } else if (op == "flush") {
      // Blocks until the flush is over, so the lines it sends are printed before "flushed", and
      // the depth is what remains in the outbox afterwards.
      s->runtime().block_on(s->pair_state_exchange().flush_outbox(peer, std::make_shared<PrintingTransport>()));
      print_line({{"event", "flushed"}, {"depth", s->pair_state_exchange().outbox_depth()}});
    } else if (op == "carrier") {
      auto reply = s->pair_state_exchange().handle_carrier(conn.value_or("feed"), peer, order.value("payload", ""));
      // Both branches are wrapped in ojson to give the conditional one type; null tells the test
      // that the carrier got no reply.
      print_line({{"event", "reply"}, {"line", reply ? ojson(reply->to_json().value_or("")) : ojson(nullptr)}});
    } else if (op == "nack") {
      auto r = s->pair_state_exchange().receive_unknown_peer_nack(peer, conn, order.value("own_reply", false));
      // An error of null means that the NACK was accepted for handling without an error.
      print_line({{"event", "nack"}, {"error", r ? ojson(nullptr) : ojson(r.error().display())}});
    } else if (op == "records") {
      ojson ids = ojson::array();
      for (const auto& id : s->pairing->record_peer_ids()) ids.push_back(id);
      print_line({{"event", "records"}, {"peers", ids}});
    } else if (op == "strikes-fired") {
      // Read from the metrics registry, not from the session, so a test can compare the value
      // before and after feeding NACKs.
      print_line({{"event", "strikes-fired"},
                  {"value", pn::obs::metrics::counter(pn::metric::kPairStateStrikesFired)->value()}});
    } else {
      return pnctl::usage_error("pair-state-feed: unknown op '{}'", op);
    }
  }
  return 0;
}
