#pragma once
// The download directory as the services that put received files there read it.

#include <cstdint>
#include <filesystem>
#include <utility>

namespace pn::settings {

class DownloadDirSetting {
 public:
  virtual ~DownloadDirSetting() = default;
  // The directory and its flag.
  virtual std::pair<std::filesystem::path, std::uint8_t> download_dir() = 0;
};

}  // namespace pn::settings
