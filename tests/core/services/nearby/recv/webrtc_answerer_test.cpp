// The receive side's requests as the data channel brings them: a stream's
// frames become uploads at the file's running wire offset, from where the
// receiver committed.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "services/nearby/recv/webrtc_answerer.hpp"

namespace pn::nearby::recv::webrtc {
namespace {

namespace asio = boost::asio;

// Stands in for the receiver and notes the uploads it is handed, so the test can compare offsets,
// tokens and sizes. The frame size alone decides whether an upload is accepted.
class Recording final : public ChannelRequestHandler {
 public:
  asio::awaitable<transfer::PrepareAnswer> prepare(transfer::PrepareUploadBody body) override {
    if (body.files.empty()) co_return std::unexpected(std::string("nearby session rejected by receiver"));
    co_return std::map<std::string, std::string>{{body.files[0].file_id, "tok"}};
  }
  asio::awaitable<transfer::Answer> upload(transfer::UploadRequest r) override {
    // Noted before the size check below, so a refused upload is still in the list the test
    // compares.
    uploads.push_back({r.offset, r.text, r.frames.size()});
    if (r.frames.size() == 13) co_return std::unexpected(std::string("verification-failed"));
    co_return transfer::Answer{};
  }
  asio::awaitable<std::uint64_t> pass_through_pair(std::uint64_t, std::uint64_t) override { co_return 0; }
  asio::awaitable<transfer::Answer> stream_begin(transfer::StreamBeginRequest) override { co_return transfer::Answer{}; }
  asio::awaitable<std::uint64_t> pass_through_one(std::uint64_t) override { co_return 0; }
  std::optional<transfer::BlockProgress> stream_point(const FileId16& f) override {
    // Only ids whose first byte is 1 have progress. Here FileId16{1} is granted a stream, while
    // FileId16{2} gets nullopt and ends as "unknown-file".
    if (f[0] != 1) return std::nullopt;
    return transfer::BlockProgress{4096, 4128, 1, 4096};
  }
  struct Upload {
    std::uint64_t offset;
    std::string token;
    std::size_t size;
    friend bool operator==(const Upload&, const Upload&) = default;
  };
  std::vector<Upload> uploads;
};

template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> aw) {
  // An optional lets T go without a default constructor. The dereference at the end needs the
  // coroutine to have finished by the time ctx.run() returns.
  std::optional<T> out;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { out = co_await std::move(aw); }, asio::detached);
  ctx.run();
  // A context that has run out of work stays stopped, so without this the next run() on the same
  // context would return at once.
  ctx.restart();
  return std::move(*out);
}

TEST(WebrtcAnswerer, AStreamsFramesGoInAsUploadsFromTheCommittedOffset) {
  asio::io_context ctx;
  auto handler = std::make_shared<Recording>();
  auto requests = channel_requests(handler);
  EXPECT_TRUE(requests->accepts_stream());

  auto unknown = run(ctx, requests->stream_begin(FileId16{2}, "tok", 100));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown-file");

  auto granted = run(ctx, requests->stream_begin(FileId16{1}, "tok", 100));
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->max_frame_body, 4096u);
  const std::vector<std::uint8_t> a(20), b(40), bad(13);
  EXPECT_TRUE(run(ctx, granted->sink->frame(a)));
  EXPECT_TRUE(run(ctx, granted->sink->frame(b)));
  auto refused = run(ctx, granted->sink->frame(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "verification-failed");
  // Each frame starts where the accepted ones before it end: 4128 + 20 = 4148, then 4148 + 40 =
  // 4188, where the 13-byte frame is tried and refused.
  EXPECT_EQ(handler->uploads, (std::vector<Recording::Upload>{{4128, "tok", 20}, {4148, "tok", 40}, {4188, "tok", 13}}));

  transfer::PrepareUploadBody body{"00112233445566778899aabbccddeeff", "k", {}};
  auto refusal = run(ctx, requests->prepare(body));
  ASSERT_FALSE(refusal);
  body.files.push_back(transfer::FileDesc{"aa", "n", 1, "s", "m", {}, 1, "file"});
  auto prepared = run(ctx, requests->prepare(body));
  ASSERT_TRUE(prepared);
  // The handler returns only the token map, so the session id in this answer has to come from the
  // request body.
  EXPECT_EQ(prepared->session_id, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(prepared->tokens.at("aa"), "tok");
}

}  // namespace
}  // namespace pn::nearby::recv::webrtc
