// A core session that pairs over the LAN control port, for black-box tests
// between processes: it serves inbound pairings (always discoverable: the
// visibility that device discovery would give is fixed on), optionally
// begins one with a peer at a known address, answers the six words itself
// and prints every pairing event as a JSON line.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "identity/keystore/identities.hpp"
#include "identity_args.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/nearby.hpp"

namespace {

// The flush after each line matters when stdout is a pipe: the C library would otherwise hold the
// text in its buffer, and the process waiting for an event would not see it in time.
void print_line(const nlohmann::ordered_json& j) {
  fmt::print("{}\n", j.dump());
  std::fflush(stdout);
}

// Events go to the main thread: the listener is called under the engine's
// lock, where answering the words would wait on that same lock.
class QueueingListener final : public pn::PairingListener {
 public:
  // One flat record serves all callbacks. A field that a callback has no value for stays empty,
  // and the main loop leaves empty fields out of the JSON line.
  struct Event {
    std::string kind, pairing_id, peer, detail;
    std::vector<std::string> words;
  };
  void on_sas_ready(std::string id, std::string device, std::vector<std::string> sas) override {
    push({"sas-ready", std::move(id), std::move(device), "", std::move(sas)});
  }
  void on_verified(std::string id, std::string device) override { push({"verified", std::move(id), std::move(device)}); }
  void on_failed(std::string id, pn::PnError error) override {
    push({"failed", std::move(id), "", error.display()});
  }
  void on_waiting(std::string id, std::string device) override { push({"waiting", std::move(id), std::move(device)}); }
  void on_state_changed(std::string device, pn::PairingState state) override {
    push({"state", "", std::move(device), state == pn::PairingState::Paired ? "paired" : "other"});
  }
  // Returns nullopt only when the deadline has passed and the queue is empty. The predicate is
  // tested before waiting, so an event that is already queued is still handed out after the
  // deadline.
  std::optional<Event> next(std::chrono::steady_clock::time_point until) {
    std::unique_lock l(m_);
    if (!cv_.wait_until(l, until, [&] { return !q_.empty(); })) return std::nullopt;
    auto e = std::move(q_.front());
    q_.pop_front();
    return e;
  }

 private:
  // The inner scope releases the lock before the notify, so a woken waiter does not run straight
  // into a mutex that is still held.
  void push(Event e) {
    {
      std::lock_guard l(m_);
      q_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Event> q_;
};

struct Discoverable final : pn::PairingVisibility {
  bool discoverable() override { return true; }
};

}  // namespace

// Exits with 0 at the first state event, and with 1 after a failed event or when the time runs out
// first.
PNCTL_COMMAND(cmd_pairing_run, "pairing-run",
              "<data-dir> <seconds> [--begin <peer-id> <peer-ip>] [--reject] : serve pairings on TCP 53318, "
              "optionally begin one, answer the words (wrongly with --reject), one JSON line per event") {
  if (args.size() < 2) return pnctl::usage_error("pairing-run takes <data-dir> <seconds> [options]");
  int seconds = 0;
  try {
    seconds = std::stoi(args[1]);
  } catch (...) {
    return pnctl::usage_error("the seconds must be a number");
  }
  if (seconds < 1 || seconds > 600) return pnctl::usage_error("the seconds must be 1..600");
  std::optional<std::pair<std::string, std::string>> begin;
  bool reject = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    // Both operands must be present. With "dir 30 --begin P" there are four arguments and i is 2,
    // so 4 < 4 is false and --begin itself is reported as unknown.
    if (args[i] == "--begin" && i + 2 < args.size()) {
      begin.emplace(args[i + 1], args[i + 2]);
      // Skips the two operands; the loop's own ++i then steps past the option.
      i += 2;
    } else if (args[i] == "--reject") {
      reject = true;
    } else {
      return pnctl::usage_error("pairing-run: unknown argument '{}'", args[i]);
    }
  }
  pn::OpenOptions o;
  o.data_dir = args[0];
  auto opened = pn::CoreSession::open(std::move(o));
  if (!opened) return pnctl::fail_with(opened.error());
  auto s = *opened;
  auto listener = std::make_shared<QueueingListener>();
  // The listener and the visibility are set before the receiver starts, so the first inbound
  // pairing already finds both in place.
  s->nearby_pairing().set_listener(listener);
  s->pairing->set_visibility(std::make_shared<Discoverable>());
  auto bound = s->nearby_pairing().start_receiver(std::nullopt);
  if (!bound) return pnctl::fail_with(bound.error());
  // Printed only once the port is bound, so a driving process can wait for this line before it
  // lets a peer connect.
  print_line({{"event", "serving"}, {"port", bound->port()}});
  if (begin) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(begin->second, ec);
    if (ec) return pnctl::usage_error("pairing-run: '{}' is not an IP address", begin->second);
    // begin takes just the peer id, so the address has to be recorded first. The port is the fixed
    // pairing port, not one from the command line.
    s->pairing->remember_unverified(begin->first, {ip, pn::kPairingLanPort});
    auto id = s->nearby_pairing().begin(begin->first);
    if (!id) return pnctl::fail_with(id.error());
    print_line({{"event", "begun"}, {"pairing_id", *id}});
  }
  // The deadline is taken after the setup, so opening the session and beginning a pairing do not
  // use up the given seconds. It is absolute: events do not extend it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int rc = 1;
  while (auto e = listener->next(until)) {
    nlohmann::ordered_json line{{"event", e->kind}};
    if (!e->pairing_id.empty()) line["pairing_id"] = e->pairing_id;
    if (!e->peer.empty()) line["peer"] = e->peer;
    if (!e->detail.empty()) line["detail"] = e->detail;
    if (!e->words.empty()) line["words"] = e->words;
    print_line(line);
    if (e->kind == "sas-ready") {
      auto words = e->words;
      // The wrong answer must differ from the real words for certain. All six become "zoo", unless
      // the real list starts with "zoo", in which case they become "abandon"; either way the first
      // word is already wrong.
      if (reject) words.assign(6, words[0] == "zoo" ? "abandon" : "zoo");
      // A refused confirmation is only reported. The loop goes on, and a later state or failed
      // event, or the deadline, decides the exit code.
      if (auto c = s->nearby_pairing().confirm_sas(e->pairing_id, words); !c)
        print_line({{"event", "confirm-refused"}, {"detail", c.error().display()}});
    }
    if (e->kind == "state") {
      rc = 0;
      break;
    }
    if (e->kind == "failed") break;
  }
  // A confirmation still owed to the peer goes out when the session closes.
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  // Reached on each way out of the loop, so a test can also check what is stored after a failure
  // or a timeout.
  for (const auto& id : s->pairing->record_peer_ids()) records.push_back(id);
  print_line({{"event", "records"}, {"peers", records}});
  return rc;
}

// Opens a session on the directory just to read the list, which lets a test look at the stored
// pairings after the process that made them has ended. With no pairings it prints an empty array.
PNCTL_COMMAND(cmd_pairing_records, "pairing-records", "<data-dir> : the peer ids of the stored pairings, as JSON") {
  if (args.size() != 1) return pnctl::usage_error("pairing-records takes <data-dir>");
  pn::OpenOptions o;
  o.data_dir = args[0];
  auto s = pn::CoreSession::open(std::move(o));
  if (!s) return pnctl::fail_with(s.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& id : (*s)->pairing->record_peer_ids()) out.push_back(id);
  fmt::print("{}\n", out.dump());
  return 0;
}
