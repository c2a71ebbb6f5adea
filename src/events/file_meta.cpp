#include "events/file_meta.hpp"

#include <array>
#include <utility>

#include "domain/crypto/encoding.hpp"

namespace pn::desktop {

std::string mime_type_for_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"mp4", "video/mp4"},
      {"zip", "application/zip"},
      {"json", "application/json"},
  }};
  const auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

Json file_meta_json(pn::FileMeta desc) {
  Json j = Json::object();
  j["kind"] = desc.is_text() ? "text" : "file";
  j["fileId"] = encoding::to_hex(desc.file_id);
  std::string mime = mime_type_for_name(desc.file_name);
  j["name"] = std::move(desc.file_name);
  j["size"] = desc.size;
  j["mimeType"] = std::move(mime);
  j["merkleRoot"] = encoding::to_hex(desc.merkle_root);
  Json hashes = Json::array();
  for (const auto& h : desc.block_hashes) hashes.push_back(encoding::to_hex(h));
  j["blockHashes"] = std::move(hashes);
  j["blockSize"] = desc.block_size;
  j["sha256"] = encoding::to_hex(desc.sha256);
  return j;
}

Json file_metas_json(std::vector<pn::FileMeta> descs) {
  Json a = Json::array();
  for (auto& d : descs) a.push_back(file_meta_json(std::move(d)));
  return a;
}

}  // namespace pn::desktop
