#include "platform/awdl/byte_bridge.hpp"

#include "domain/named_mutex.hpp"

namespace pn::platform::awdl {

namespace {
Mutex<std::shared_ptr<ByteBridge>>& slot() {
  // Never destroyed: a bridge dropped at exit would tear down on a runtime already gone.
  static auto* s = new Mutex<std::shared_ptr<ByteBridge>>("awdl registry lock");
  return *s;
}
}  // namespace

void set_bridge(std::shared_ptr<ByteBridge> b) {
  std::shared_ptr<ByteBridge> old;
  {
    auto g = slot().lock();
    old = std::exchange(*g, std::move(b));
  }
}

std::shared_ptr<ByteBridge> bridge() { return *slot().lock(); }

}  // namespace pn::platform::awdl
