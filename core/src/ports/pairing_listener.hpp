#pragma once
// What the pairing service reports of a pairing and of later changes of a
// device's pairing. Several pairings may call at once; the order of one
// pairing's calls is the order its events reach the page.

#include <cstdint>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn {

enum class PairingState : std::uint8_t { Paired, Unpaired, PairLost };

class PairingListener {
 public:
  virtual ~PairingListener() = default;
  virtual void on_sas_ready(std::string pairing_id, std::string device_id, std::vector<std::string> sas) = 0;
  virtual void on_verified(std::string pairing_id, std::string device_id) = 0;
  virtual void on_failed(std::string pairing_id, PnError error) = 0;
  // This side confirmed the words and waits for the peer.
  virtual void on_waiting(std::string pairing_id, std::string device_id) = 0;
  virtual void on_state_changed(std::string device_id, PairingState state) = 0;
};

}  // namespace pn
