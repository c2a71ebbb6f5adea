#pragma once
// LanDataEndpoint: the sending side of the LAN data plane. It names one
// peer's data-plane server by a base URL and the SHA-256 fingerprint of the
// certificate the peer announced in a signed control message, opens a TLS
// connection pinned to that fingerprint alone, keeps it for the next request
// and runs the prepare and upload requests over it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "domain/pn_error.hpp"
#include "platform/async_runtime/async_mutex.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/data_endpoint.hpp"

namespace pn::transports::lan {

inline constexpr std::string_view kDataBasePath = "/api/localsend/v2";
// The refusal a server gets whose certificate is not the pinned one.
inline constexpr std::string_view kPinMismatch = "TLS pin mismatch";
inline constexpr std::uint16_t kDataPort = 53317;
inline constexpr std::chrono::seconds kDataConnectLimit{5};
inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::chrono::seconds kStallLimit{60};

struct BaseUrl {
  std::string host;
  std::uint16_t port = kDataPort;
  friend bool operator==(const BaseUrl&, const BaseUrl&) = default;
};

// "https://host[:port][/path]"; an IPv6 host in brackets. TransportFailed
// "base_url must be https://" or "bad port".
DataResult<BaseUrl> parse_base_url(std::string_view url);

// 64 hexadecimal digits of either case, not all "0".
bool usable_fingerprint(std::string_view fp);

// Where a buffered upload's retry learns how far the receiver committed a
// file when the retry was refused as off a frame boundary (the receiver took
// the body before the connection broke). The sender answers it over the
// control wire.
class CommittedOffsetSource {
 public:
  virtual ~CommittedOffsetSource() = default;
  // The committed offset in sealed bytes.
  virtual boost::asio::awaitable<Result<std::uint64_t>> committed_sealed_offset(Id16 session_id, Id16 file_id) = 0;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> body;
};

struct PinnedConnection;

class LanDataEndpoint final : public DataEndpoint {
 public:
  LanDataEndpoint(boost::asio::any_io_executor executor, std::shared_ptr<Clock> clock, std::string expected_fp,
                  std::string base_url);
  ~LanDataEndpoint() override;

  boost::asio::awaitable<DataResult<PrepareUploadResp>> prepare(Id16 session_id, SessionKeys64 keys,
                                                                 std::vector<FileMeta> files) override;
  boost::asio::awaitable<DataStatus> upload(Id16 session_id, Id16 file_id, std::string token, std::uint64_t offset,
                                            std::span<const std::uint8_t> body) override;
  boost::asio::awaitable<DataStatus> upload_stream(Id16 session_id, Id16 file_id, std::string token,
                                                   std::uint64_t offset, std::uint64_t length,
                                                   ChunkSource& source) override;
  bool supports_stream() const override { return true; }
  std::string_view path_class() const override { return "lan-direct"; }
  // Sends the close alert and shuts the cached connection down; never fails.
  boost::asio::awaitable<void> close() override;

  // One request with its body in memory (also the info probe); the caller
  // keeps `body` alive until it completes.
  boost::asio::awaitable<DataResult<HttpResponse>> exchange(std::string method, std::string path,
                                                            std::span<const std::uint8_t> body);
  // One POST whose body of `length` bytes is pulled from `source`.
  boost::asio::awaitable<DataResult<HttpResponse>> exchange_streamed(std::string path, std::uint64_t length,
                                                                     ChunkSource& source);

  void set_committed_offset_source(std::shared_ptr<CommittedOffsetSource> source);

  const std::string& expected_fingerprint() const { return expected_fp_; }
  const std::string& base_url() const { return base_url_; }

 private:
  struct Exchanged {
    HttpResponse response;
    bool retried = false;  // answered on a fresh connection after the cached one failed
  };
  boost::asio::awaitable<DataResult<Exchanged>> run_buffered(std::string method, std::string path,
                                                             std::span<const std::uint8_t> body);
  boost::asio::awaitable<DataResult<std::unique_ptr<PinnedConnection>>> connect();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Clock> clock_;
  const std::string expected_fp_;
  const std::string base_url_;
  std::shared_ptr<CommittedOffsetSource> committed_;
  // Held for a whole request, its connect and retry included.
  async_runtime::AsyncMutex slot_lock_;
  std::unique_ptr<PinnedConnection> slot_;
};

}  // namespace pn::transports::lan
