// Share links alone, over fakes of their context and of the account
// server's clients: nothing is asked of the server outside start and stop,
// the client's and the account's errors come back unchanged, and the store
// of created shares is loaded at the build.
#include "session/share/share_links_service.hpp"

#include <gtest/gtest.h>


#include "identity/keystore/identities.hpp"
#include "identity/manager.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/posix/file_storage.hpp"
#include "services/account_link/server_heal.hpp"
#include "session/share/identity_credentials.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::share {
namespace {

struct NoAccount final : ShareContext {
  Result<Credentials> credentials() override {
    ++asked;
    return fail(PnError::no_account());
  }
  int asked = 0;
};

struct Clients final : account_server::ServerClients {
  Result<HealingServerApi> client() override {
    ++asked;
    if (fails) return fail(ErrorKind::InvalidArgument, "no signal server configured; call set_signal_server");
    auto api = server_api::HttpServerApi::open("http://127.0.0.1:9");
    if (!api) return std::unexpected(api.error());
    return HealingServerApi(std::move(*api), std::nullopt, {std::make_shared<std::atomic<std::uint64_t>>(0),
                                                              std::make_shared<std::atomic<std::uint64_t>>(0), nullptr,
                                                              nullptr});
  }
  bool parked() override { return false; }
  bool fails = true;
  int asked = 0;
};

class ShareLinksAlone : public ::testing::Test {
 protected:
  std::shared_ptr<ShareLinksService> build() {
    return std::make_shared<ShareLinksService>(ShareParts{
        .storage = storage,
        .clock = clock,
        .runtime = *SafeRuntime::build(),
        .context = context,
        .server = server,
        .link = std::make_shared<account_link::LinkBook>(storage, clock),
    });
  }
  test::TempDir dir;
  std::shared_ptr<StorageBackend> storage = std::make_shared<platform::posix::FileStorage>(dir.path());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'750'000'000'000);
  std::shared_ptr<NoAccount> context = std::make_shared<NoAccount>();
  std::shared_ptr<Clients> server = std::make_shared<Clients>();
};

TEST_F(ShareLinksAlone, NothingIsAskedOutsideStartAndStopAndEachErrorComesBackAsItWas) {
  auto shares = build();
  EXPECT_EQ(shares->create({"a"}).error().message(), kStoppedText);
  EXPECT_EQ(shares->revoke("s1").error().message(), kStoppedText);
  EXPECT_EQ(server->asked, 0);

  shares->start();
  const auto created = shares->create({"a"});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(context->asked, 0);  // no client, so the account is not read
  server->fails = false;
  EXPECT_EQ(shares->revoke("s1").error().kind(), ErrorKind::NoAccount);
  EXPECT_EQ(context->asked, 1);

  shares->async_stop();
  const int asked = server->asked;
  EXPECT_EQ(shares->create({"a"}).error().message(), kStoppedText);
  EXPECT_EQ(server->asked, asked);
}

TEST_F(ShareLinksAlone, TheStoreIsLoadedAtTheBuild) {
  {
    auto first = build();
    ASSERT_TRUE(first->links()->record_created(ShareCreated{.share_id = "kept", .expires_ms = 1'760'000'000'000},
                                               clock->unix_now_ms()));
  }
  auto again = build();
  ASSERT_EQ(again->links()->snapshot().shares.size(), 1u);
  EXPECT_EQ(again->links()->snapshot().shares[0].share_id, "kept");
}

// Over the context the open gives it, the credentials are this device's
// identity as its key store holds it now: none before an account exists.
TEST_F(ShareLinksAlone, TheCredentialsAreThisDevicesIdentityOnceItHasAnAccount) {
  auto device = test::Device::open(dir.path() / "device", dir.path() / "config", clock);
  IdentityCredentials credentials(device.identity);
  EXPECT_EQ(credentials.credentials().error().kind(), ErrorKind::NoAccount);

  device.join(test::seed_of(0x42).span());
  const auto got = credentials.credentials();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->account_id, *device.identity->account_id());
  EXPECT_EQ(got->device_id, *device.identity->device_id());
  const auto id = device.keystore->account_identity();
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::ranges::equal(got->device_seed.span(), id->device_seed.span()));
}

}  // namespace
}  // namespace pn::share
