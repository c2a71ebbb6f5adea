// Which servers, switches and local addresses a peer connection gets.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/log_capture.hpp"
#include "transports/webrtc/ice_config.hpp"

namespace pn::transports::webrtc {
namespace {

namespace ip = boost::asio::ip;

// Sets or clears variables for one test and puts them back after.
class Env {
 public:
  // A variable that did not exist before is removed again rather than left behind as an empty one.
  ~Env() {
    for (auto& [k, v] : saved_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }
  void set(const std::string& k, std::optional<std::string> v) {
    // Only the first change of a variable saves its value. StunUrls sets the same one four times,
    // and saving each time would restore a test value instead of the original.
    if (!saved_.contains(k)) {
      const char* old = std::getenv(k.c_str());
      // The text is copied at once, because the pointer from getenv may not survive the setenv
      // that follows.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string password(const IceServer& s) { return std::string(s.credential.begin(), s.credential.end()); }

// The cases show that surrounding blanks and letter case are ignored, and that other values, such
// as "2" or "y", count as off just like an unset variable.
TEST(IceConfig, Switches) {
  for (auto [v, want] : std::vector<std::pair<std::optional<std::string_view>, bool>>{
           {" Yes", true}, {"1", true}, {"ON", true}, {"true\t", true}, {"2", false}, {"y", false}, {"", false},
           {std::nullopt, false}})
    EXPECT_EQ(switch_value(v), want) << (v ? *v : "unset");
  Env env;
  env.set("PN_FORCE_WEBRTC", " on ");
  env.set("PN_FORCE_RELAY", std::nullopt);
  EXPECT_TRUE(force_webrtc());
  EXPECT_FALSE(force_relay());
}

TEST(IceConfig, StunUrls) {
  Env env;
  env.set("PN_WEBRTC_STUN", " stun:a.example:3478 , turn:t.example:3478,stun:b.example ");
  // Blanks around entries are trimmed and the turn: entry is left out without spoiling its
  // neighbours.
  EXPECT_EQ(stun_urls(), (std::vector<std::string>{"stun:a.example:3478", "stun:b.example"}));
  env.set("PN_WEBRTC_STUN", "");
  EXPECT_TRUE(stun_urls().empty());
  EXPECT_TRUE(ice_servers({}, 0).entries.empty());
  env.set("PN_WEBRTC_STUN", "stuns:x,stun:");
  // Only the prefix is checked: "stuns:" does not match it, while a bare "stun:" passes.
  EXPECT_EQ(stun_urls(), std::vector<std::string>{"stun:"});
  env.set("PN_WEBRTC_STUN", std::nullopt);
  // An unset variable brings in the built-in default.
  EXPECT_EQ(stun_urls(), std::vector<std::string>{"stun:stun.invalid:19302"});
}

TEST(IceConfig, TurnFromTheCacheFirstThenTheEnvironment) {
  Env env;
  env.set("PN_WEBRTC_TURN", "turn:, turns:relay.example:5349");
  env.set("PN_WEBRTC_TURN_USER", "envuser");
  env.set("PN_WEBRTC_TURN_PASS", "envpass");
  // The reader captures by value, so each one carries its own cache entry after this helper has
  // returned.
  auto cached = [](std::string mode, std::int64_t fetched, std::int64_t ttl, std::vector<std::string> uris) {
    return [=] {
      return std::optional<CachedTurn>(
          CachedTurn{"cacheuser", crypto::SecretBytes{'p', 'w'}, uris, mode, fetched, ttl});
    };
  };
  // Fetched at 100 with a ttl of 50, the entry is good until 150, so 149 is the last moment it is
  // used. The loop below asks at 150.
  auto from_cache = turn_server(cached("secret", 100, 50, {" turn:c.example:3478 "}), 149);
  ASSERT_TRUE(from_cache);
  EXPECT_EQ(from_cache->urls, std::vector<std::string>{"turn:c.example:3478"});
  EXPECT_EQ(from_cache->username, "cacheuser");
  EXPECT_EQ(password(*from_cache), "pw");

  // Stale at fetched + ttl, a negative ttl counts as 0, lt-cred never used,
  // only stun: uris fall back with a warning.
  test::LogCapture logs;
  // Each reader isolates one reason to fall back. The last two would be fresh until 600, so only
  // the mode and the uris can rule them out.
  for (const auto& reader : {cached("secret", 100, 50, {"turn:c"}), cached("secret", 150, -5, {"turn:c"}),
                             cached("lt-cred", 100, 500, {"turn:c"}), cached("secret", 100, 500, {"stun:a", "stun:b"})}) {
    auto s = turn_server(reader, 150);
    ASSERT_TRUE(s);
    // The bare "turn:" in the variable has been dropped, leaving one url.
    EXPECT_EQ(s->urls, std::vector<std::string>{"turns:relay.example:5349"});
    EXPECT_EQ(s->username, "envuser");
    EXPECT_EQ(password(*s), "envpass");
  }
  auto warned = logs.with_message("the signal server offered TURN uris that are not turn:/turns: — dropped");
  // One warning for four readers: the stale entries and the unused mode fall back without it.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("offered"), "2");
  EXPECT_EQ(warned[0].field("kept"), "0");

  env.set("PN_WEBRTC_TURN_PASS", "");
  // With no reader, the environment is the only source left.
  EXPECT_FALSE(turn_server({}, 0));
  env.set("PN_WEBRTC_TURN", "stun:only");
  EXPECT_FALSE(turn_server({}, 0));
}

TEST(IceConfig, SummaryAndForcedRelay) {
  Env env;
  IceServers both{{IceServer{{"stun:a"}, {}, {}}, IceServer{{"turn:b"}, "u", {}}}};
  EXPECT_EQ(ice_summary(both), "1 stun, 1 turn");
  EXPECT_EQ(ice_summary({}), "0 stun, 0 turn");
  env.set("PN_FORCE_RELAY", "1");
  EXPECT_EQ(choose_policy(both), IcePolicy::Relay);
  // A forced relay without a TURN server yields no policy at all, not a silent return to All.
  EXPECT_EQ(choose_policy(IceServers{{IceServer{{"stun:a"}, {}, {}}}}), std::nullopt);
  env.set("PN_FORCE_RELAY", "0");
  EXPECT_EQ(choose_policy({}), IcePolicy::All);
}

TEST(IceConfig, InterfaceAndAddressFilters) {
  // Docker0 shows that case is ignored. Of the bridge names, bridge101 is refused while bridge0
  // and plain bridge are allowed below.
  for (auto name : {"rmnet_data0", "Docker0", "br-5f2c", "vmenet0", "bridge101", "veth1a", "wwan0", "dummy0"})
    EXPECT_FALSE(interface_allowed(name)) << name;
  for (auto name : {"bridge0", "bridge", "eth0", "wlan0", "lo"}) EXPECT_TRUE(interface_allowed(name)) << name;

  const auto lo = ip::make_address("127.0.0.1");
  const auto lan = ip::make_address("192.168.1.5");
  const auto virt = ip::make_address("10.9.0.1");
  // The first member is the set of refused addresses; the flag decides whether loopback may pass.
  AddressFilter no_stun{{virt}, true};
  AddressFilter with_stun{{virt}, false};
  EXPECT_TRUE(no_stun(lo));
  EXPECT_FALSE(with_stun(lo));
  // The refused set wins over the flag that would let loopback through.
  EXPECT_FALSE(AddressFilter({lo}, true)(lo));
  EXPECT_TRUE(with_stun(lan));
  EXPECT_FALSE(with_stun(virt));
  EXPECT_TRUE(with_stun(ip::make_address("203.0.113.1")));
  // Link-local, unique local and shared-range addresses are refused even by the more lenient
  // filter.
  for (auto a : {"169.254.1.1", "fe80::1", "fd00::1", "100.64.0.1"}) EXPECT_FALSE(no_stun(ip::make_address(a))) << a;
}

}  // namespace
}  // namespace pn::transports::webrtc
