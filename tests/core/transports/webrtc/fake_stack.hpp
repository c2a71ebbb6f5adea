/*
 * FakeStack makes a FakePeer for each connection asked of it and keeps it in peers, where a test
 * reaches the handlers, the config, the call log and the channel. Completions run inside the call
 * that takes them, on the caller's thread and with no locking, so a whole exchange unfolds in one
 * call stack. To join two channels a test points each one's peer at the other and calls fire_open,
 * since send refuses while a channel is not open.
 */
#pragma once
// A WebRTC stack in process: descriptions and candidates are recorded, not
// negotiated; the test fires the local candidates, the channel's opening and
// its messages. Two fake peers can be joined so that what one channel sends
// the other receives.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "transports/webrtc/stack.hpp"

namespace pn::test {

namespace webrtc = transports::webrtc;

class FakeRtcChannel final : public webrtc::RtcDataChannel {
 public:
  explicit FakeRtcChannel(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  // Delivery is nested: the other side's on_message runs before send returns, so a handler that
  // answers comes back into this channel. If the peer is gone or has no handler yet, the message
  // is still recorded and send succeeds.
  std::expected<void, std::string> send(std::span<const std::uint8_t> m) override {
    if (!open) return std::unexpected(std::string("not open"));
    sent.emplace_back(m.begin(), m.end());
    if (auto p = peer.lock(); p && p->on_message) p->on_message(webrtc::DcMessage{true, sent.back()});
    return {};
  }
  std::uint64_t buffered_amount() const override { return 0; }
  void set_buffered_amount_low(std::uint64_t, std::function<void()>) override {}
  // Only the flag changes; on_close is kept but not run, so a test that wants it calls it.
  void close() override { open = false; }
  bool is_open() const override { return open; }
  void set_handlers(std::function<void(webrtc::DcMessage)> m, std::function<void()> o,
                    std::function<void()> c) override {
    on_message = std::move(m);
    on_open = std::move(o);
    on_close = std::move(c);
    ++handler_sets;
    // An opening that came before the handlers were set is reported now, otherwise late handlers
    // would never hear of it.
    if (open && on_open) on_open();
  }
  void fire_open() {
    open = true;
    if (on_open) on_open();
  }

  std::string label_;
  bool open = false;
  int handler_sets = 0;
  std::function<void(webrtc::DcMessage)> on_message;
  std::function<void()> on_open, on_close;
  std::vector<std::vector<std::uint8_t>> sent;
  // Weak, because two joined channels point at each other and shared pointers would keep both
  // alive for good.
  std::weak_ptr<FakeRtcChannel> peer;
};

class FakePeer final : public webrtc::RtcPeerConnection {
 public:
  Result<std::shared_ptr<webrtc::RtcDataChannel>> create_data_channel(std::string_view label) override {
    channel = std::make_shared<FakeRtcChannel>(std::string(label));
    return channel;
  }
  void create_offer(webrtc::SdpDone done) override {
    log.push_back("create-offer");
    done(std::string("v=0 offer"));
  }
  void create_answer(webrtc::SdpDone done) override {
    log.push_back("create-answer");
    done(std::string("v=0 answer"));
  }
  void set_local_description(webrtc::SdpType t, std::string sdp, webrtc::StepDone done) override {
    // The log line is written before done runs, so steps started from the completion are logged
    // after this one, as in "local-offer v=0 offer".
    log.push_back(std::string(t == webrtc::SdpType::Offer ? "local-offer " : "local-answer ") + sdp);
    done(Status{});
  }
  void set_remote_description(webrtc::SdpType t, std::string sdp, webrtc::StepDone done) override {
    log.push_back(std::string(t == webrtc::SdpType::Offer ? "remote-offer " : "remote-answer ") + sdp);
    done(Status{});
  }
  Status add_ice_candidate(const webrtc::Candidate& c) override {
    log.push_back("add " + c.candidate);
    return {};
  }
  void close(std::function<void()> done) override {
    ++closes;
    // With close_hangs set the completion is parked in held_close, which lets a test leave a close
    // unfinished or complete it later. The call is counted either way.
    if (close_hangs) {
      held_close = std::move(done);
      return;
    }
    done();
  }

  webrtc::PeerHandlers handlers;
  webrtc::PeerConfig config;
  std::vector<std::string> log;
  std::shared_ptr<FakeRtcChannel> channel;
  int closes = 0;
  bool close_hangs = false;
  std::function<void()> held_close;
};

class FakeStack final : public webrtc::RtcStack {
 public:
  Result<std::shared_ptr<webrtc::RtcPeerConnection>> create_peer_connection(const webrtc::PeerConfig& config,
                                                                            webrtc::PeerHandlers handlers) override {
    auto p = std::make_shared<FakePeer>();
    p->handlers = std::move(handlers);
    // Just these two fields are carried over; the rest of the recorded config keeps its defaults.
    p->config.policy = config.policy;
    p->config.local_addresses = config.local_addresses;
    // The stack's own reference keeps the log and the close count readable after the code under
    // test has dropped the peer.
    peers.push_back(p);
    return p;
  }
  bool sdp_parses(std::string_view sdp) const override { return sdp.starts_with("v=0"); }
  std::vector<std::shared_ptr<FakePeer>> peers;
};

}  // namespace pn::test
