#include "session/account/avatar.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "platform/image/codec.hpp"

namespace pn::avatar {

namespace {

constexpr std::uint32_t kSizes[] = {96, 80, 64};
constexpr int kQualities[] = {75, 60, 45, 30};

// The id in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

Result<std::string> parse_preset_value(const std::string& id) {
  const bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok) return fail(ErrorKind::InvalidArgument, "avatar preset id must match [a-z0-9-]{{1,64}}, got {}", quoted(id));
  return "preset:" + id;
}

Result<std::string> encode_avatar_image(StorageBackend& storage, const std::filesystem::path& path) {
  auto meta = storage.metadata(path);
  if (!meta) return fail(ErrorKind::Io, "avatar image {}: {}", path.string(), meta.error().message());
  if (meta->size > kMaxSourceBytes)
    return fail(ErrorKind::InvalidArgument, "avatar image is {} bytes; max {}", meta->size, kMaxSourceBytes);
  auto bytes = storage.read_regular(path, kMaxSourceBytes);
  if (!bytes && bytes.error().kind() == ErrorKind::InvalidArgument)
    return fail(ErrorKind::InvalidArgument, "avatar image {} is not a regular file", path.string());
  if (!bytes) return fail(ErrorKind::Io, "avatar image {}: {}", path.string(), bytes.error().message());
  if (bytes->empty()) return fail(ErrorKind::InvalidArgument, "avatar image is empty");
  if (bytes->size() > kMaxSourceBytes)
    return fail(ErrorKind::InvalidArgument, "avatar image is {} bytes; max {}", bytes->size(), kMaxSourceBytes);

  const image::Limits limits;
  auto format = image::detect(*bytes);
  if (!format) return fail(ErrorKind::InvalidArgument, "avatar image unreadable: {}", format.error());
  auto decoded = image::decode(*bytes, *format, limits);
  if (!decoded) return fail(ErrorKind::InvalidArgument, "avatar image not a decodable JPEG/PNG: {}", decoded.error());
  if (decoded->width == 0 || decoded->height == 0) return fail(ErrorKind::InvalidArgument, "avatar image has no pixels");

  const image::Rgb square = image::crop_center_square(*decoded);
  for (const std::uint32_t size : kSizes) {
    const image::Rgb small = image::resize_lanczos3(square, size, size);
    for (const int quality : kQualities) {
      auto jpeg = image::encode_jpeg(small, quality);
      if (!jpeg) return fail(ErrorKind::InvalidArgument, "avatar jpeg encode: {}", jpeg.error());
      std::string value = "img:" + encoding::base64_encode(*jpeg);
      if (value.size() <= kMaxValueBytes) return value;
    }
  }
  return fail(ErrorKind::InvalidArgument, "avatar image does not fit {} bytes even at {}px/quality {}", kMaxValueBytes,
              kSizes[2], kQualities[3]);
}

}  // namespace pn::avatar
