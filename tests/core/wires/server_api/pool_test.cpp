// The two process-wide clients: built once, a failed build kept as its text
// until reset_clients(), and a request that spans a reset finishes on the
// client it started on.
#include "wires/server_api/pool.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <optional>
#include <thread>

#include "platform/async_runtime/safe_runtime.hpp"
#include "support/raw_responder.hpp"
#include "wires/server_api/http.hpp"

namespace pn::server_api::pool {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one case and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClientPool, AFailedBuildGivesTheSameTextUntilTheSlotsAreReset) {
  reset_clients();
  std::string failed;
  {
    ScopedEnv env("SSL_CERT_FILE", "/nonexistent/pellun-test-ca.pem");
    const auto json = shared_client();
    ASSERT_FALSE(json);
    failed = json.error();
    EXPECT_NE(failed.find("/nonexistent/pellun-test-ca.pem"), std::string::npos) << failed;
    EXPECT_FALSE(bulk_client());
    const auto api = HttpServerApi::open("http://127.0.0.1:9");
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error().kind(), ErrorKind::Transport);
    EXPECT_EQ(api.error().message(), "build http client: " + failed);
  }
  // The trust file is fine again, yet nothing builds before the reset.
  const auto again = shared_client();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), failed);

  // A refused base URL touches no slot: its own error, not the stored one.
  const auto refused = HttpServerApi::open("http://10.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Protocol);

  reset_clients();
  const auto built = shared_client();
  ASSERT_TRUE(built) << built.error();
  const auto second = shared_client();
  ASSERT_TRUE(second);
  EXPECT_EQ(built->get(), second->get());
  const auto bulk = bulk_client();
  ASSERT_TRUE(bulk);
  EXPECT_NE(bulk->get(), built->get());
  EXPECT_EQ((*bulk)->settings().total_timeout, 300s);
  EXPECT_EQ((*built)->settings().total_timeout, 30s);
  reset_clients();
  reset_clients();  // both already empty: nothing changes
}

TEST(ClientPool, ARequestSpanningAResetCompletesOnItsOldClient) {
  reset_clients();
  test::RawResponder server([](const test::RawRequest&) {
    std::this_thread::sleep_for(300ms);
    return test::RawReply{test::RawResponder::answer(200, "{}")};
  });
  auto rt = SafeRuntime::build();
  ASSERT_TRUE(rt);
  auto api = HttpServerApi::open(server.base_url());
  ASSERT_TRUE(api) << api.error().display();
  const std::weak_ptr<HttpClient> before = api->json_client;
  http::Call call;
  call.path = "/api/v1/x";
  auto task = (*rt)->spawn(http::send(std::move(*api), std::move(call)));
  std::this_thread::sleep_for(100ms);
  reset_clients();
  const auto joined = (*rt)->block_on(task.join());
  ASSERT_TRUE(joined);
  const auto& got = *joined;
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->status, 200);
  // The request held the old client to its end, and nobody holds it now.
  EXPECT_TRUE(before.expired());
  const auto after = shared_client();
  ASSERT_TRUE(after);
  reset_clients();
}

// Whether a thread of this process has the kernel name `name`.
bool thread_named(std::string_view name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) return true;
  }
  return false;
}

// Each client runs a thread that has used OpenSSL; libcrypto's exit handler
// frees what such a thread still holds, so the clients end before it runs.
// The check is registered before the clients are built, so it runs after
// whatever their build registered.
TEST(ClientPoolDeathTest, TheClientsThreadsHaveEndedWhenTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(thread_named("pn-http-json") || thread_named("pn-http-bulk") ? 3 : 0); });
        reset_clients();
        test::RawResponder server(
            [](const test::RawRequest&) { return test::RawReply{test::RawResponder::answer(200, "{}")}; });
        {
          auto api = HttpServerApi::open(server.base_url());
          if (!api || !bulk_client()) std::_Exit(4);
          auto rt = *SafeRuntime::build();
          http::Call call;
          call.path = "/api/v1/x";
          if (!rt->block_on(http::send(std::move(*api), std::move(call)))) std::_Exit(5);
        }
        // Only the slots hold them now, as when a program has closed its core.
        if (!thread_named("pn-http-json") || !thread_named("pn-http-bulk")) std::_Exit(6);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pn::server_api::pool
