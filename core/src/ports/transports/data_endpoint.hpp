#pragma once
// DataEndpoint: one opened data path into a receiver's data plane (the LAN
// data-plane client, later the WebRTC channel). A sender prepares an upload
// session, then moves sealed block frames of each file from an offset, as
// one buffered body or pulled chunk by chunk from a ChunkSource.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/record/stores.hpp"

namespace pn {

struct DataEndpointError {
  enum class Kind : std::uint8_t {
    PinFailed,
    PrepareForbidden,
    PrepareRejected,
    NonBoundaryOffset,
    UploadForbidden,
    HttpStatus,
    TransportFailed,
  };
  Kind kind = Kind::TransportFailed;
  std::string text;          // PinFailed, TransportFailed; HttpStatus: the body text
  std::uint64_t offset = 0;  // NonBoundaryOffset
  std::uint16_t status = 0;  // HttpStatus

  static DataEndpointError pin_failed(std::string text) { return {Kind::PinFailed, std::move(text), 0, 0}; }
  static DataEndpointError transport(std::string text) { return {Kind::TransportFailed, std::move(text), 0, 0}; }
  static DataEndpointError http_status(std::uint16_t status, std::string body) {
    return {Kind::HttpStatus, std::move(body), 0, status};
  }
  static DataEndpointError of(Kind kind) { return {kind, {}, 0, 0}; }
  static DataEndpointError non_boundary(std::uint64_t offset) { return {Kind::NonBoundaryOffset, {}, offset, 0}; }

  // "PinFailed", "HttpStatus", ...
  std::string_view kind_name() const;
  // The text a log line or a session failure shows.
  std::string display() const;
  friend bool operator==(const DataEndpointError&, const DataEndpointError&) = default;
};

template <class T>
using DataResult = std::expected<T, DataEndpointError>;
using DataStatus = std::expected<void, DataEndpointError>;

// The body a sender's upload pulls piece by piece: chunk 0, 1, 2, ... until
// it answers nothing. A chunk stays valid until the next call.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual boost::asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> chunk(
      std::uint64_t index) = 0;
};

// The receiver's answer to prepare-upload.
struct PrepareUploadResp {
  std::string session_id;
  std::map<std::string, std::string> tokens;  // file id text -> upload token
  bool upload_stream = false;
  friend bool operator==(const PrepareUploadResp&, const PrepareUploadResp&) = default;
};

// 32-byte session public key, then the 32-byte session key.
using SessionKeys64 = crypto::SecretArray<64>;

class DataEndpoint {
 public:
  virtual ~DataEndpoint() = default;
  virtual boost::asio::awaitable<DataResult<PrepareUploadResp>> prepare(Id16 session_id, SessionKeys64 keys,
                                                                         std::vector<FileMeta> files) = 0;
  // The caller keeps `body` alive until the operation completes.
  virtual boost::asio::awaitable<DataStatus> upload(Id16 session_id, Id16 file_id, std::string token,
                                                    std::uint64_t offset, std::span<const std::uint8_t> body) = 0;
  // The caller keeps `source` alive until the operation completes.
  virtual boost::asio::awaitable<DataStatus> upload_stream(Id16 session_id, Id16 file_id, std::string token,
                                                           std::uint64_t offset, std::uint64_t length,
                                                           ChunkSource& source) = 0;
  virtual bool supports_stream() const = 0;
  virtual std::string_view path_class() const = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace pn
