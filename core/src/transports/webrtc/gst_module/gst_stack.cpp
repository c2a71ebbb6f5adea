// The stack over GStreamer's webrtcbin with libnice, in the WebRTC module.
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "obs/log/targets.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <agent.h>

#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"
#include "transports/webrtc/gst_module/module.hpp"

namespace pn::transports::webrtc {

namespace {

std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// "stun:host:port" -> "stun://host:port"; "turn:host:port?x" with its
// credentials -> "turn://user:pass@host:port?x" (both percent-encoded).
std::string stun_uri(std::string_view url) { return "stun://" + std::string(url.substr(5)); }

std::string turn_uri(std::string_view url, std::string_view user, const crypto::SecretBytes& pass) {
  const bool secure = url.starts_with("turns:");
  const auto rest = url.substr(secure ? 6 : 5);
  std::string p(pass.begin(), pass.end());
  std::string out = fmt::format("{}://{}:{}@{}", secure ? "turns" : "turn", percent_encode(user), percent_encode(p), rest);
  crypto::secure_zero(p.data(), p.size());
  return out;
}

std::string enum_nick(GType type, gint value) {
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  GEnumValue* v = g_enum_get_value(klass, value);
  std::string out = v ? v->value_nick : std::to_string(value);
  g_type_class_unref(klass);
  return out;
}

template <class F>
struct Holder {
  F fn;
};

template <class F>
gpointer hold(F f) {
  return new Holder<F>{std::move(f)};
}

template <class F>
void release(gpointer p, GClosure*) {
  delete static_cast<Holder<F>*>(p);
}

// Connects a handler; the closure's data lives until the signal is gone.
template <class F, class Tramp>
gulong connect(gpointer object, const char* signal, F f, Tramp tramp) {
  return g_signal_connect_data(object, signal, G_CALLBACK(tramp), hold(std::move(f)), &release<F>, GConnectFlags(0));
}

std::string gerror_text(GError* e) {
  std::string t = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return t;
}

// ---- data channel ----

class GstChannel final : public RtcDataChannel, public std::enable_shared_from_this<GstChannel> {
 public:
  explicit GstChannel(GstWebRTCDataChannel* ch) : ch_(ch) { g_object_ref(ch_); }
  ~GstChannel() override {
    for (auto id : signals_) g_signal_handler_disconnect(ch_, id);
    g_object_unref(ch_);
  }

  std::string label() const override {
    gchar* l = nullptr;
    g_object_get(ch_, "label", &l, nullptr);
    std::string out = l ? l : "";
    g_free(l);
    return out;
  }

  std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
    GBytes* b = g_bytes_new(message.data(), message.size());
    GError* err = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, b, &err);
    g_bytes_unref(b);
    if (!ok) return std::unexpected(gerror_text(err));
    return {};
  }

  std::uint64_t buffered_amount() const override {
    guint64 v = 0;
    g_object_get(ch_, "buffered-amount", &v, nullptr);
    return v;
  }

  void set_buffered_amount_low(std::uint64_t threshold, std::function<void()> on_low) override {
    {
      std::lock_guard lock(mutex_);
      on_low_ = std::move(on_low);
    }
    g_object_set(ch_, "buffered-amount-low-threshold", guint64(threshold), nullptr);
    if (!low_connected_.exchange(true)) {
      std::weak_ptr<GstChannel> weak = shared_from_this();
      signals_.push_back(connect(ch_, "on-buffered-amount-low", weak, +[](GstWebRTCDataChannel*, gpointer d) {
        if (auto self = static_cast<Holder<std::weak_ptr<GstChannel>>*>(d)->fn.lock()) {
          std::function<void()> f;
          {
            std::lock_guard lock(self->mutex_);
            f = self->on_low_;
          }
          if (f) f();
        }
      }));
    }
  }

  void close() override { gst_webrtc_data_channel_close(ch_); }

  bool is_open() const override {
    GstWebRTCDataChannelState s{};
    g_object_get(ch_, "ready-state", &s, nullptr);
    return s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }

  void set_handlers(std::function<void(DcMessage)> on_message, std::function<void()> on_open,
                    std::function<void()> on_close) override {
    using Msg = std::function<void(DcMessage)>;
    using Fn = std::function<void()>;
    signals_.push_back(connect(ch_, "on-message-data", on_message, +[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
      gsize n = 0;
      const auto* p = b ? static_cast<const std::uint8_t*>(g_bytes_get_data(b, &n)) : nullptr;
      DcMessage m{true, p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>{}};
      static_cast<Holder<Msg>*>(d)->fn(std::move(m));
    }));
    signals_.push_back(connect(ch_, "on-message-string", on_message, +[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
      std::string_view t = s ? s : "";
      static_cast<Holder<Msg>*>(d)->fn(DcMessage{false, std::vector<std::uint8_t>(t.begin(), t.end())});
    }));
    auto once = std::make_shared<std::atomic<bool>>(false);
    Fn open_once = [on_open, once] {
      if (!once->exchange(true) && on_open) on_open();
    };
    signals_.push_back(connect(ch_, "on-open", open_once,
                               +[](GstWebRTCDataChannel*, gpointer d) { static_cast<Holder<Fn>*>(d)->fn(); }));
    signals_.push_back(connect(ch_, "on-close", on_close, +[](GstWebRTCDataChannel*, gpointer d) {
      if (auto& f = static_cast<Holder<Fn>*>(d)->fn) f();
    }));
    if (is_open()) open_once();
  }

 private:
  GstWebRTCDataChannel* ch_;
  std::vector<gulong> signals_;
  std::mutex mutex_;
  std::function<void()> on_low_;
  std::atomic<bool> low_connected_{false};
};

// ---- peer connection ----

struct PeerCore {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::mutex mutex;
  PeerHandlers handlers;  // cleared on close
  bool closed = false;

  template <class F>
  void with_handlers(F f) {
    PeerHandlers h;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      h = handlers;
    }
    f(h);
  }
};

using CoreRef = std::shared_ptr<PeerCore>;

void promise_reply(GstPromise* promise, gpointer data);

struct PromiseJob {
  std::function<void(const GstStructure*)> done;
};

GstPromise* make_promise(std::function<void(const GstStructure*)> done) {
  auto* job = new PromiseJob{std::move(done)};
  return gst_promise_new_with_change_func(&promise_reply, job, [](gpointer p) { delete static_cast<PromiseJob*>(p); });
}

void promise_reply(GstPromise* promise, gpointer data) {
  auto* job = static_cast<PromiseJob*>(data);
  const GstStructure* reply = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise)
                                                                                         : nullptr;
  job->done(reply);
}

std::optional<std::string> reply_error(const GstStructure* reply, bool replied_required) {
  if (!reply) return replied_required ? std::optional<std::string>("no reply from webrtcbin") : std::nullopt;
  if (gst_structure_has_field(reply, "error")) {
    GError* e = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
    return gerror_text(e);
  }
  return std::nullopt;
}

class GstPeer final : public RtcPeerConnection {
 public:
  explicit GstPeer(CoreRef core) : core_(std::move(core)) {}
  ~GstPeer() override {
    // Dropped without close: the pipeline stops in the background.
    if (!closing_.exchange(true)) stop_pipeline(core_, {});
  }

  Result<std::shared_ptr<RtcDataChannel>> create_data_channel(std::string_view label) override {
    GstStructure* opts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(core_->webrtc, "create-data-channel", std::string(label).c_str(), opts, &ch);
    gst_structure_free(opts);
    if (!ch) return fail(ErrorKind::Transport, "webrtc: create-data-channel refused");
    auto out = std::make_shared<GstChannel>(ch);
    g_object_unref(ch);
    return out;
  }

  void create_offer(SdpDone done) override { create("create-offer", "offer", std::move(done)); }
  void create_answer(SdpDone done) override { create("create-answer", "answer", std::move(done)); }

  void set_local_description(SdpType type, std::string sdp, StepDone done) override {
    set_description("set-local-description", type, sdp, std::move(done));
  }
  void set_remote_description(SdpType type, std::string sdp, StepDone done) override {
    set_description("set-remote-description", type, sdp, std::move(done));
  }

  Status add_ice_candidate(const Candidate& c) override {
    std::string_view line = c.candidate;
    if (line.starts_with("a=")) line.remove_prefix(2);
    if (line.empty()) return {};
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", guint(c.sdp_mline_index.value_or(0)),
                          std::string(line).c_str());
    return {};
  }

  void close(std::function<void()> done) override {
    if (closing_.exchange(true)) {
      if (done) done();
      return;
    }
    stop_pipeline(core_, std::move(done));
  }

 private:
  static void stop_pipeline(CoreRef core, std::function<void()> done) {
    {
      std::lock_guard lock(core->mutex);
      core->closed = true;
      core->handlers = {};
    }
    // The state change may hang inside the ICE agent: the caller bounds its
    // wait, this thread ends whenever the stack lets it.
    std::thread closer([core = std::move(core), done = std::move(done)] {
      gst_element_set_state(core->pipeline, GST_STATE_NULL);
      gst_object_unref(core->pipeline);
      core->pipeline = nullptr;
      core->webrtc = nullptr;
      if (done) done();
    });
    name_std_thread(closer, "pn-webrtc-close");
    closer.detach();
  }

  void create(const char* signal, const char* field, SdpDone done) {
    auto* promise = make_promise([done = std::move(done), field](const GstStructure* reply) {
      if (auto e = reply_error(reply, true)) return done(fail(ErrorKind::Transport, "{}", *e));
      GstWebRTCSessionDescription* desc = nullptr;
      gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
      if (!desc) return done(fail(ErrorKind::Transport, "{} has no description", field));
      gchar* text = gst_sdp_message_as_text(desc->sdp);
      std::string sdp = text ? text : "";
      g_free(text);
      gst_webrtc_session_description_free(desc);
      done(std::move(sdp));
    });
    g_signal_emit_by_name(core_->webrtc, signal, nullptr, promise);
    gst_promise_unref(promise);
  }

  void set_description(const char* signal, SdpType type, const std::string& sdp, StepDone done) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), guint(sdp.size()), msg) !=
        GST_SDP_OK) {
      gst_sdp_message_free(msg);
      return done(fail(ErrorKind::Transport, "the description does not parse"));
    }
    auto* desc = gst_webrtc_session_description_new(
        type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    auto* promise = make_promise([done = std::move(done)](const GstStructure* reply) {
      if (auto e = reply_error(reply, false)) return done(fail(ErrorKind::Transport, "{}", *e));
      done(Status{});
    });
    g_signal_emit_by_name(core_->webrtc, signal, desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
  }

  CoreRef core_;
  std::atomic<bool> closing_{false};
};

// ---- the stack ----

void on_state(GstElement* webrtc, GParamSpec* spec, gpointer d) {
  auto& core = static_cast<Holder<CoreRef>*>(d)->fn;
  const std::string_view name = spec->name;
  gint v = 0;
  g_object_get(webrtc, spec->name, &v, nullptr);
  const std::string nick = enum_nick(spec->value_type, v);
  core->with_handlers([&](const PeerHandlers& h) {
    if (name == "connection-state" && h.pc_state) h.pc_state(nick);
    if (name == "ice-connection-state" && h.ice_state) h.ice_state(nick);
    if (name == "ice-gathering-state") {
      if (h.gathering_state) h.gathering_state(nick);
      if (v == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && h.local_candidate) h.local_candidate(std::nullopt);
    }
  });
}

void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer d) {
  auto& core = static_cast<Holder<CoreRef>*>(d)->fn;
  if (!candidate) return;
  std::string line = candidate;
  if (line.starts_with("a=")) line.erase(0, 2);
  core->with_handlers([&](const PeerHandlers& h) {
    if (h.local_candidate) h.local_candidate(Candidate{line, std::nullopt, std::uint16_t(mline), std::nullopt});
  });
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
  auto& core = static_cast<Holder<CoreRef>*>(d)->fn;
  auto channel = std::make_shared<GstChannel>(ch);
  core->with_handlers([&](const PeerHandlers& h) {
    if (h.data_channel) h.data_channel(channel);
  });
}

class GstStack final : public RtcStack {
 public:
  Result<std::shared_ptr<RtcPeerConnection>> create_peer_connection(const PeerConfig& config,
                                                                    PeerHandlers handlers) override {
    auto core = std::make_shared<PeerCore>();
    core->handlers = std::move(handlers);
    core->pipeline = gst_pipeline_new(nullptr);
    core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!core->pipeline || !core->webrtc) {
      if (core->pipeline) gst_object_unref(core->pipeline);
      if (core->webrtc) gst_object_unref(core->webrtc);
      return fail(ErrorKind::Transport, "webrtc: the webrtcbin element is not available");
    }
    gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
    g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (config.policy == IcePolicy::Relay)
      g_object_set(core->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

    bool stun_set = false;
    for (const auto& e : config.servers.entries) {
      for (const auto& url : e.urls) {
        if (url.starts_with("stun:")) {
          // The element takes one STUN server.
          if (stun_set) {
            log::info(log_targets::transport_webrtc, {{"url", url}},
                      "a further STUN url is left unused (one STUN server per connection)");
            continue;
          }
          g_object_set(core->webrtc, "stun-server", stun_uri(url).c_str(), nullptr);
          stun_set = true;
        } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
          std::string uri = turn_uri(url, e.username, e.credential);
          gboolean added = FALSE;
          g_signal_emit_by_name(core->webrtc, "add-turn-server", uri.c_str(), &added);
          crypto::secure_zero(uri.data(), uri.size());
          if (!added) log::warn(log_targets::transport_webrtc, {{"url", url}}, "the stack refused a TURN server");
        }
      }
    }

    // Gather only on the addresses our filters kept: libnice enumerates
    // every interface itself unless it is given some.
    GObject* ice = nullptr;
    g_object_get(core->webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    if (ice && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
      g_object_get(ice, "agent", &agent, nullptr);
    if (!agent) {
      if (ice) g_object_unref(ice);
      gst_object_unref(core->pipeline);
      return fail(ErrorKind::Transport, "webrtc: the ICE agent is not libnice's");
    }
    g_object_set(agent, "upnp", FALSE, nullptr);
    if (config.local_addresses.empty()) {
      g_object_set(agent, "ice-udp", FALSE, "ice-tcp", FALSE, nullptr);
    } else {
      g_object_set(agent, "ice-tcp", FALSE, nullptr);
      for (const auto& a : config.local_addresses) {
        NiceAddress na;
        nice_address_init(&na);
        if (nice_address_set_from_string(&na, a.to_string().c_str())) nice_agent_add_local_address(agent, &na);
      }
    }
    g_object_unref(agent);
    g_object_unref(ice);

    for (const char* s : {"notify::connection-state", "notify::ice-connection-state", "notify::ice-gathering-state"})
      connect(core->webrtc, s, core, &on_state);
    connect(core->webrtc, "on-ice-candidate", core, &on_candidate);
    connect(core->webrtc, "on-data-channel", core, &on_data_channel);

    if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(core->pipeline, GST_STATE_NULL);
      gst_object_unref(core->pipeline);
      return fail(ErrorKind::Transport, "webrtc: the pipeline did not start");
    }
    return std::make_shared<GstPeer>(std::move(core));
  }

  bool sdp_parses(std::string_view sdp) const override {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    const bool ok = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), guint(sdp.size()), msg) ==
                        GST_SDP_OK &&
                    gst_sdp_message_medias_len(msg) > 0;
    gst_sdp_message_free(msg);
    return ok;
  }
};

std::optional<std::string> start_gst() {
  GError* err = nullptr;
  if (!gst_init_check(nullptr, nullptr, &err)) return gerror_text(err);
  // Loads the plugins once here rather than in the first connection.
  GstElement* probe = gst_element_factory_make("webrtcbin", nullptr);
  if (!probe) return std::string("the webrtcbin element is not available (gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
  gst_object_unref(probe);
  return std::nullopt;
}

std::shared_ptr<RtcStack> make_gst_stack() { return std::make_shared<GstStack>(); }

}  // namespace
}  // namespace pn::transports::webrtc

extern "C" const pn::transports::webrtc::gst_module::Table* pn_webrtc_gst_module() {
  namespace w = pn::transports::webrtc;
  static const w::gst_module::Table table{w::gst_module::kVersion, &w::start_gst, &w::make_gst_stack, &w::nice_gather};
  return &table;
}
