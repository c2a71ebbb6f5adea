#pragma once
// A peer asks for a Wi-Fi link that needs the user's consent; the page
// answers with respond_peer_wifi_consent.

#include <string>

namespace pn {

class PeerWifiConsentListener {
 public:
  virtual ~PeerWifiConsentListener() = default;
  virtual void on_consent_request(std::string session_id, std::string peer_device_id) = 0;
};

}  // namespace pn
