#include "platform/awdl/byte_bridge.hpp"

#include <utility>

namespace pn::platform::awdl {

AwdlRegistry& AwdlRegistry::process() {
  static auto* r = new AwdlRegistry();
  return *r;
}

void AwdlRegistry::set_bridge(std::shared_ptr<ByteBridge> b) {
  std::shared_ptr<ByteBridge> old;
  {
    auto g = slots_.lock();
    old = std::exchange(g->bridge, std::move(b));
  }
}

std::shared_ptr<ByteBridge> AwdlRegistry::bridge() { return slots_.lock()->bridge; }

void AwdlRegistry::set_link(std::shared_ptr<AwdlLink> l) {
  std::shared_ptr<AwdlLink> old;
  {
    auto g = slots_.lock();
    old = std::exchange(g->link, std::move(l));
  }
}

std::shared_ptr<AwdlLink> AwdlRegistry::link() { return slots_.lock()->link; }

void set_bridge(std::shared_ptr<ByteBridge> b) { AwdlRegistry::process().set_bridge(std::move(b)); }

std::shared_ptr<ByteBridge> bridge() { return AwdlRegistry::process().bridge(); }

}  // namespace pn::platform::awdl
