#include "session/service_stack.hpp"

#include <gtest/gtest.h>

namespace pn::session {
namespace {

using Names = std::vector<std::string>;

TEST(ServiceStack, StartsEachWhenPushedAndStopsNewestFirstOnce) {
  Names log;
  {
    ServiceStack stack;
    for (std::string name : {"store", "wire", "sweep"})
      stack.push(name, [&log, name] { log.push_back("start " + name); }, [&log, name] { log.push_back("stop " + name); });
    stack.push("probe", {}, {});  // nothing to start or stop: still listed
    EXPECT_EQ(stack.started(), (Names{"store", "wire", "sweep", "probe"}));
    EXPECT_EQ(stack.stop_all(), (Names{"probe", "sweep", "wire", "store"}));
    EXPECT_TRUE(stack.started().empty());
    // A stop that pushes (a late start racing the close) is stopped too.
    stack.push("late", {}, [&] { stack.push("later", {}, [&log] { log.push_back("stop later"); }); });
  }  // the destructor stops what is left
  EXPECT_EQ(log, (Names{"start store", "start wire", "start sweep", "stop sweep", "stop wire", "stop store",
                        "stop later"}));
}

}  // namespace
}  // namespace pn::session
