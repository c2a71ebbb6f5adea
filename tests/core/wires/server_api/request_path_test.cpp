// The account server's request path against a raw loopback responder: the
// URL rule, the bytes a request carries, the answer caps, Retry-After and
// the transport error texts.
#include "wires/server_api/http.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>

#include "platform/async_runtime/safe_runtime.hpp"
#include "support/raw_responder.hpp"
#include "wires/server_api/url.hpp"

namespace pn::server_api {
namespace {

using test::RawReply;
using test::RawRequest;
using test::RawResponder;
using K = ServerApiError::Kind;
using namespace std::chrono_literals;

// One runtime for all tests that do not need to end theirs. It is built on the first call, and the
// static keeps a reference, so dropping a returned pointer does not end it.
std::shared_ptr<SafeRuntime> runtime() {
  static auto rt = *SafeRuntime::build();
  return rt;
}

// Each call builds a new client with connections of its own, so a test that counts connections or
// looks at reuse has to hold on to one client. Only the total time varies: client(1s) still has a
// connect time-out of 2 s.
std::shared_ptr<HttpClient> client(std::chrono::milliseconds total = 5s) {
  auto s = pool::base_builder(30);
  s.total_timeout = total;
  s.connect_timeout = 2s;
  auto c = HttpClient::build(std::move(s));
  EXPECT_TRUE(c) << (c ? "" : c.error().display());
  return *c;
}

// The default argument is evaluated on every call, so api_for(url) alone brings a fresh client
// each time. The base goes through accept_base_url as in real use, which also strips trailing
// slashes.
HttpServerApi api_for(const std::string& base, std::shared_ptr<HttpClient> c = client()) {
  auto accepted = accept_base_url(base);
  EXPECT_TRUE(accepted) << base;
  // The one client fills both client slots, so the requests of a test share its connections
  // whichever slot they use.
  return HttpServerApi{*accepted, c, c};
}

// Blocks the test's thread until the request has its answer or its error.
ServerResult<HttpAnswer> run(const HttpServerApi& api, http::Call call) {
  return runtime()->block_on(http::send(api, std::move(call)));
}

// The signature is sent as given and not computed, which lets a test put arbitrary bytes into that
// header.
http::Call signed_get(std::string path, std::int64_t ts = 1700000000, std::string sig = "c2ln") {
  http::Call c;
  c.path = std::move(path);
  c.signed_headers = SignedHeaders{"dev-1", std::move(sig), ts};
  return c;
}

// The lambda captures its own copy of the bytes, because the responder calls it after this
// function has returned.
RawResponder::Script always(std::string bytes) {
  return [bytes](const RawRequest&) { return RawReply{bytes}; };
}

TEST(ServerUrlRule, AcceptsHttpsAndPlainHttpOnlyToThisMachine) {
  const std::string scheme_refusal = "server_api: url scheme must be https:// (http:// only to loopback): ";
  // Ends in an open bracket; the comparison below adds the URL and the closing one.
  const std::string plain_refusal = "server_api: refusing plaintext http:// to a non-loopback host; use https:// (";
  const struct {
    const char* url;
    const char* stored;  // nullptr: refused
    bool scheme_message = false;
  } cases[] = {
      {"https://pellun.example", "https://pellun.example"},
      {"https://pellun.example///", "https://pellun.example"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.5", "http://127.0.0.5"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"http://user@127.0.0.1:81", "http://user@127.0.0.1:81"},
      {"http://10.0.0.1@127.0.0.1", "http://10.0.0.1@127.0.0.1"},
      {"http://LOCALHOST:8080", nullptr},
      {"http://10.0.0.1", nullptr},
      {"http://localhost.evil.example", nullptr},
      {"http://127.0.0.1@10.0.0.1", nullptr},
      {"http://128.0.0.1", nullptr},
      {"HTTPS://pellun.example", nullptr, true},
      {"ftp://127.0.0.1", nullptr, true},
      {"ws://127.0.0.1", nullptr, true},
  };
  for (const auto& c : cases) {
    const auto got = accept_base_url(c.url);
    if (c.stored) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().display();
      EXPECT_EQ(*got, c.stored);
      continue;
    }
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().kind(), ErrorKind::Protocol);
    // The message quotes the URL just as it was passed in, before any trimming.
    EXPECT_EQ(got.error().message(), c.scheme_message ? scheme_refusal + c.url : plain_refusal + c.url + ")")
        << c.url;
  }
}

TEST(ServerRequestPath, SignedHeadersGoInOrderAndTrailingSlashesNeverDoubleThePath) {
  RawResponder server(always(RawResponder::answer(200, "{}")));
  const struct {
    std::string base_suffix;
    std::int64_t ts;
    const char* ts_text;
  } cases[] = {{"", 1700000000, "1700000000"}, {"/", -5, "-5"}, {"///", 0, "0"}};
  // Shared by all three cases; with a client per case the connection count at the end would be 3.
  const auto shared = client();
  for (const auto& c : cases) {
    const auto got =
        run(api_for(server.base_url() + c.base_suffix, shared), signed_get("/api/v1/sync/acc/fields?x=1", c.ts));
    ASSERT_TRUE(got) << got.error().display();
    // The responder collects the requests of all cases, so the last one belongs to this case.
    const RawRequest req = server.requests().back();
    EXPECT_EQ(req.request_line(), "GET /api/v1/sync/acc/fields?x=1 HTTP/1.1");
    // Only the X- lines are collected, in the order they arrived. Comparing the whole list checks
    // order, spelling and that there is no fourth, and leaves the other headers free.
    std::vector<std::string> signed_lines;
    for (const auto& line : req.header_lines())
      if (line.starts_with("X-")) signed_lines.push_back(line);
    EXPECT_EQ(signed_lines,
              (std::vector<std::string>{"X-Device-ID: dev-1", std::string("X-Timestamp: ") + c.ts_text,
                                        "X-Signature: c2ln"}));
  }
  // Keep-alive: every request rode the one connection.
  EXPECT_EQ(server.connections(), 1U);
}

TEST(ServerRequestPath, AJsonBodyIsCompactWithItsContentType) {
  RawResponder server(always(RawResponder::answer(204, "")));
  const auto api = api_for(server.base_url());
  // The members are given as b, a and must go out as a, b without any spaces.
  ASSERT_TRUE(runtime()->block_on(http::post_json(api, "/api/v1/push/wake", {{"b", 1}, {"a", "x"}})));
  const RawRequest req = server.requests().at(0);
  EXPECT_EQ(req.request_line(), "POST /api/v1/push/wake HTTP/1.1");
  EXPECT_EQ(req.body, R"({"a":"x","b":1})");
  const auto lines = req.header_lines();
  // The lines are compared whole, so the case of the header names counts too.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Type: application/json"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Accept: */*"), lines.end());
}

TEST(ServerRequestPath, AControlByteInAHeaderFailsBeforeAnyConnection) {
  RawResponder server(always(RawResponder::answer(200, "{}")));
  // CRLF, a bare LF, a NUL, DEL and a bare CR. The first would end the header line and begin
  // another. The NUL case passes its length of 3, since a plain literal would be cut to "a".
  const std::string sigs[] = {"abc\r\nX-Evil: 1", "abc\ndef", std::string("a\0b", 3), "a\x7f", "a\rb"};
  const auto shared = client();
  for (const std::string& sig : sigs) {
    const auto got = run(api_for(server.base_url(), shared), signed_get("/api/v1/x", 1, sig));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, K::Transport) << got.error().display();
  }
  // Five failed requests and no connection: the headers are checked before the client connects,
  // not when it writes.
  EXPECT_EQ(server.connections(), 0U);
}

TEST(ServerRequestPath, TheBodyCapCountsWhatIsReadWhateverTheStatus) {
  const std::string cap_text = "response body exceeds the 4194304 byte cap";
  // Two spaces of this make way for the quotes below: 1 + 4194302 + 1 = 4194304 bytes, a valid
  // JSON string exactly at the cap.
  const std::string exact(kBodyCap, ' ');
  const std::string one_more(kBodyCap + 1, ' ');
  // Chunked replies announce no length, so here the cap can only act on the bytes as they come in.
  // The size 10000 is hexadecimal for the 65536 bytes of a piece, and 5 MiB takes 80 pieces. The
  // 404 shows that the cap wins over the status: the error is Decode, not one drawn from the
  // status.
  auto chunked = [](std::size_t total) {
    std::string out = "HTTP/1.1 404 X\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(65536, 'x');
    for (std::size_t sent = 0; sent < total; sent += piece.size()) out += "10000\r\n" + piece + "\r\n";
    return out + "0\r\n\r\n";
  };
  const struct {
    const char* what;
    std::string reply;
    bool read;
  } cases[] = {
      {"exactly the cap", RawResponder::answer(200, "\"" + exact.substr(2) + "\""), true},
      {"one byte more", RawResponder::answer(200, one_more), false},
      {"a chunked 404 of 5 MiB", chunked(5 * 1024 * 1024), false},
      // Announced and never sent: refused on the announcement alone.
      {"an announced 5 MiB", "HTTP/1.1 200 X\r\nContent-Length: 5242880\r\n\r\n", false},
  };
  // The short total time bounds the announced case: a client that waited for the missing body
  // would run into it and not report the cap.
  const auto shared = client(3s);
  for (const auto& c : cases) {
    RawResponder server(always(c.reply));
    const auto got = run(api_for(server.base_url(), shared), signed_get("/api/v1/x"));
    if (c.read) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().display();
      EXPECT_EQ(got->body.size(), kBodyCap);
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, K::Decode) << c.what;
    EXPECT_EQ(got.error().message, cap_text) << c.what;
  }
}

TEST(ServerRequestPath, RetryAfterReachesRateLimitedAsANumberOfSeconds) {
  // Surrounding blanks and a plus sign are allowed, and the rest must be one unsigned 32-bit
  // number. It is then limited to 86400: 4294967295 still fits and becomes 86400, while 4294967296
  // does not fit and gives nothing. Zero stays a value of its own, distinct from no value.
  const struct {
    const char* value;
    std::optional<std::uint32_t> secs;
  } cases[] = {{"  120  ", 120},    {"+7", 7},       {"90000", 86400}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
               {"-1", std::nullopt}, {"", std::nullopt}, {"4294967296", std::nullopt}, {"4294967295", 86400},
               {"\t5\t", 5},        {"1 2", std::nullopt}, {"0", 0}};
  for (const auto& c : cases) EXPECT_EQ(http::parse_retry_after(c.value), c.secs) << c.value;

  // The same rule through a whole request: the blanks around 42 are dropped, and the msg of the
  // error body ends up in the display text.
  RawResponder server(always(RawResponder::answer(
      429, R"({"error":{"code":"rate_limited","msg":"slow down"}})", "Retry-After:  42 \r\n")));
  const auto got = run(api_for(server.base_url()), signed_get("/api/v1/x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, K::RateLimited);
  EXPECT_EQ(got.error().retry_after_secs, 42U);
  EXPECT_EQ(got.error().display(), "rate limited: slow down");
}

TEST(ServerRequestPath, ARedirectIsTheAnswerAndNeverFollowed) {
  RawResponder server(always(RawResponder::answer(302, "", "Location: /api/v1/elsewhere\r\n")));
  const auto got = run(api_for(server.base_url()), signed_get("/api/v1/x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, K::Server);
  EXPECT_EQ(got.error().http_status, 302);
  // The responder gives this redirect for any path, so a client that followed it would have left a
  // second request here.
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(ServerRequestPath, AnAnswerThatIsNotJsonIsDecodeWithTheReadersText) {
  RawResponder server(always(RawResponder::answer(200, "{\"a\":1,\"a\":2}")));
  // The body repeats a member, which the typed readers such as read_sync_fields refuse; get_json
  // asks only for well-formed JSON.
  auto got = runtime()->block_on(http::get_json(api_for(server.base_url()), "/api/v1/x", SignedHeaders{"d", "s", 1}));
  // Any JSON value: a repeated member is still one.
  ASSERT_TRUE(got) << got.error().display();

  RawResponder bad(always(RawResponder::answer(200, "<html>")));
  got = runtime()->block_on(http::get_json(api_for(bad.base_url()), "/api/v1/x", SignedHeaders{"d", "s", 1}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, K::Decode);
  // The first character is already wrong, hence column 1. Only the position is looked for, leaving
  // the rest of the text open.
  EXPECT_NE(got.error().message.find("line 1 column 1"), std::string::npos) << got.error().message;
}

TEST(ServerRequestPath, TransportTextsNameTheCauseAndTheOriginOnly) {
  // A port nobody listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one. getsockname then tells which, and closing
  // the socket leaves a port that refuses connections.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string refused_base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::close(fd);
  auto got = run(api_for(refused_base), signed_get("/api/v1/secret/path?q=1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, K::Transport);
  // The text must end with the origin, so the path and query of the request cannot follow it.
  EXPECT_TRUE(got.error().message.ends_with(" (connect) at " + refused_base)) << got.error().message;

  // Takes the request and sends nothing back, so only the client's own total time can end the
  // wait.
  RawResponder silent([](const RawRequest&) { return RawReply{"", RawReply::After::Silent}; });
  const auto started = std::chrono::steady_clock::now();
  got = run(api_for(silent.base_url(), client(1s)), signed_get("/api/v1/secret/path?q=1"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, K::Transport);
  EXPECT_TRUE(got.error().message.ends_with(" (timeout) at " + silent.base_url())) << got.error().message;
  // The lower bound shows that the error came from waiting and not from an early failure; it sits
  // a little under the 1 s limit to allow for timer slack.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 15s);  // far under the default 30 s, with room for a loaded machine
  // Looks through the whole text, where the check above covers only its end.
  EXPECT_EQ(got.error().message.find("/api/v1"), std::string::npos);

  // A TLS handshake nobody answers runs into the connect time-out; the
  // origin is the https one, with its port.
  auto quick_connect = pool::base_builder(30);
  // Only the connect time-out is shortened, so a (timeout) after about 1 s shows that the
  // handshake counts towards connecting.
  quick_connect.connect_timeout = 1s;
  auto c = HttpClient::build(std::move(quick_connect));
  ASSERT_TRUE(c);
  const std::string tls_base = "https://127.0.0.1:" + std::to_string(silent.port());
  got = run(api_for(tls_base, *c), signed_get("/api/v1/x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, K::Transport);
  EXPECT_TRUE(got.error().message.ends_with(" (timeout) at " + tls_base)) << got.error().message;
}

TEST(ServerRequestPath, AConnectionTheServerClosedIsNotReused) {
  RawResponder server([](const RawRequest&) { return RawReply{RawResponder::answer(200, "{}"), RawReply::After::Close}; });
  // Built once, outside the loop: with a new client on each pass there would be three connections
  // even if closed ones were reused.
  const auto api = api_for(server.base_url());
  for (int i = 0; i < 3; ++i) {
    // The close has reached us before the next request is written.
    std::this_thread::sleep_for(50ms);
    const auto got = run(api, signed_get("/api/v1/x"));
    ASSERT_TRUE(got) << i << ": " << got.error().display();
  }
  // One connection per request, and no request failed by being written to a closed one.
  EXPECT_EQ(server.connections(), 3U);
}

TEST(ServerRequestPath, AnIdleConnectionIsReusedWithinItsIdleTimeAndClosedAfter) {
  RawResponder server(always(RawResponder::answer(200, "{}")));
  auto s = pool::base_builder(30);
  // The sleep below is twice this, so the connection has surely passed its idle time by then.
  s.idle_timeout = 300ms;
  auto c = HttpClient::build(std::move(s));
  ASSERT_TRUE(c);
  const auto api = api_for(server.base_url(), *c);
  ASSERT_TRUE(run(api, signed_get("/api/v1/x")));
  ASSERT_TRUE(run(api, signed_get("/api/v1/x")));
  EXPECT_EQ(server.connections(), 1U);
  // The connection goes back to the idle set once its answer has been read.
  EXPECT_EQ((*c)->idle_connections(), 1U);
  std::this_thread::sleep_for(600ms);
  // Checked before the next request goes out, so it is not that request which clears the old
  // connection away.
  EXPECT_EQ((*c)->idle_connections(), 0U);
  ASSERT_TRUE(run(api, signed_get("/api/v1/x")));
  EXPECT_EQ(server.connections(), 2U);
}

TEST(ServerRequestPath, AnAbandonedRequestEndsAtOnceAndLeavesTheClientWorking) {
  RawResponder silent([](const RawRequest&) { return RawReply{"", RawReply::After::Silent}; });
  RawResponder fine(always(RawResponder::answer(200, "{}")));
  // Far longer than the 2 s allowed below, so the time-out cannot be what ends the request.
  const auto shared = client(20s);
  auto task = runtime()->spawn(http::send(api_for(silent.base_url(), shared), signed_get("/api/v1/x")));
  // Waits up to 200 x 10 ms for the request to arrive. An abort before that would test a request
  // that had not yet reached the server.
  for (int i = 0; i < 200 && silent.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.requests().size(), 1U);
  // Taken before the abort, so the bound covers both the abort and the join.
  const auto started = std::chrono::steady_clock::now();
  task.abort();
  (void)runtime()->block_on(task.join());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Uses the same client, which must not be blocked or broken by the request that was dropped.
  EXPECT_TRUE(run(api_for(fine.base_url(), shared), signed_get("/api/v1/x")));
}

TEST(ServerRequestPath, AHeaderSectionOverItsCapIsATransportFailure) {
  // 71680 bytes in a single header. Too large a header section is Transport, where too large a
  // body is Decode.
  const std::string big(70 * 1024, 'h');
  RawResponder server(always(RawResponder::answer(200, "{}", "X-Big: " + big + "\r\n")));
  const auto got = run(api_for(server.base_url()), signed_get("/api/v1/x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, K::Transport) << got.error().display();
}

TEST(ServerRequestPath, OriginTextShowsThePortOnlyWhenItIsNotTheDefault) {
  // Path and query are dropped, as is a port that is the scheme's own: 443 for https, 80 for http.
  // IPv6 brackets stay, and a URL without a host gives the text null.
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {{"https://pellun.example/api/v1/x?y", "https://pellun.example"},
               {"https://pellun.example:443/a", "https://pellun.example"},
               {"https://pellun.example:8443/a", "https://pellun.example:8443"},
               {"http://127.0.0.1:80/a", "http://127.0.0.1"},
               {"http://[::1]:9/a", "http://[::1]:9"},
               {"http://:9/a", "null"}};
  for (const auto& c : cases) EXPECT_EQ(origin_text(c.url), c.origin) << c.url;
}

// A caller may end its runtime as soon as its request has returned, while
// the client's thread has not yet got past handing the answer over: that
// thread must by then hold nothing of the caller's runtime.
TEST(ServerRequestPath, TheCallersRuntimeMayEndWhileTheClientThreadIsStillHandingOver) {
  // Lets the test hold the client's thread inside its hand-over. Both flags are read and written
  // under m: the client's thread sets entered, the test sets runtime_gone.
  struct Gap {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool runtime_gone = false;
  };
  auto gap = std::make_shared<Gap>();
  RawResponder server(always(RawResponder::answer(200, "{}")));
  auto s = pool::base_builder(30);
  // Runs on the client's thread once the answer has been handed over. It reports its arrival, then
  // keeps the thread there until the runtime has ended. The 5 s limit lets the thread go on if the
  // test stops early, as the client's end joins it.
  s.after_handoff = [gap] {
    std::unique_lock lock(gap->m);
    gap->entered = true;
    gap->cv.notify_all();
    gap->cv.wait_for(lock, 5s, [&] { return gap->runtime_gone; });
  };
  auto built = HttpClient::build(std::move(s));
  ASSERT_TRUE(built) << built.error().display();
  // A runtime of its own, because the shared one from runtime() has to outlive this test.
  auto rt = *SafeRuntime::build();
  // Returns although the hook is still holding the client's thread: the answer does not wait for
  // the hook.
  const auto answer = rt->block_on(http::send(api_for(server.base_url(), *built), signed_get("/api/v1/x")));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  {
    std::unique_lock lock(gap->m);
    // Without this wait the runtime could end before the client's thread reached the hook, and the
    // overlap would not be tested.
    ASSERT_TRUE(gap->cv.wait_for(lock, 5s, [&] { return gap->entered; }));
  }
  rt.reset();
  {
    // The flag is set under the lock so that the change cannot fall between the hook's check of it
    // and its going to sleep, which would lose the notification.
    std::lock_guard lock(gap->m);
    gap->runtime_gone = true;
  }
  gap->cv.notify_all();
  built->reset();  // joins the client's thread, past the rest of its hand-over
}

// A session may close, and a process leave, with a request of its runtime
// still out on a shared client: when that request ends afterwards (here by
// its time-out), the client's thread touches nothing of the runtime that
// is gone, and a runtime that ends later still gets its own answer.
TEST(ServerRequestPath, ARuntimeMayEndWithItsRequestStillOutOnASharedClient) {
  // Counts finished hand-overs, so the test can wait for the end of a request whose own runtime
  // can no longer report it.
  struct Handoffs {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
  };
  auto handoffs = std::make_shared<Handoffs>();
  RawResponder silent([](const RawRequest&) { return RawReply{"", RawReply::After::Silent}; });
  RawResponder fine(always(RawResponder::answer(200, "{}")));
  auto s = pool::base_builder(30);
  // Long enough for the runtime to be ended first, short enough for the request to time out well
  // within the 5 s wait below.
  s.total_timeout = 700ms;
  s.after_handoff = [handoffs] {
    std::lock_guard lock(handoffs->m);
    ++handoffs->count;
    handoffs->cv.notify_all();
  };
  auto built = HttpClient::build(std::move(s));
  ASSERT_TRUE(built) << built.error().display();
  auto shared = *built;

  auto gone = *SafeRuntime::build();
  (void)gone->spawn(http::send(api_for(silent.base_url(), shared), signed_get("/api/v1/x")));
  for (int i = 0; i < 200 && silent.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  // The request must really be out before the runtime goes; otherwise nothing would be left
  // pending on the client.
  ASSERT_EQ(silent.requests().size(), 1U);
  gone.reset();  // its context, strands and services end here
  {
    std::unique_lock lock(handoffs->m);
    // Only the request to the silent server has been sent so far, so a count of 1 means that it
    // has ended and that the client's thread has got past handing it over with its runtime gone.
    ASSERT_TRUE(handoffs->cv.wait_for(lock, 5s, [&] { return handoffs->count == 1; }));
  }
  // The client goes on serving the runtimes that stand.
  const auto answer = runtime()->block_on(http::send(api_for(fine.base_url(), shared), signed_get("/api/v1/x")));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace pn::server_api
