// What the signalling client asks of the program itself: the app's
// lifecycle edge and the control seal's salt advert, each call holding the
// session for itself alone.
#include "runtime/core_session/app_lifecycle.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/signal/signal_sources.hpp"

namespace pn {

namespace {

class SessionAppSide final : public signal_service::AppSide {
 public:
  explicit SessionAppSide(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  bool foreground() override {
    auto edge = app_lifecycle::current_edge();
    return edge && edge->state == sm::AppLifecycleSpec::State::Foreground;
  }
  control::SealSaltAdv salt_advert_for_peer(const std::string& peer) override {
    auto s = s_.lock();
    return s ? s->seal_salt_advert(peer) : control::SealSaltAdv{};
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<signal_service::AppSide> make_signal_app_side(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionAppSide>(std::move(session));
}

}  // namespace pn
