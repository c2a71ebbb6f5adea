// What the signalling client asks of the program itself: the app's lifecycle edge.
#include "session/app_lifecycle.hpp"
#include "session/signal/signal_sources.hpp"

namespace pn {

namespace {

class SessionAppSide final : public signal_service::AppSide {
 public:
  bool foreground() override {
    auto edge = app_lifecycle::current_edge();
    return edge && edge->state == sm::AppLifecycleSpec::State::Foreground;
  }
};

}  // namespace

std::shared_ptr<signal_service::AppSide> make_signal_app_side() { return std::make_shared<SessionAppSide>(); }

}  // namespace pn
