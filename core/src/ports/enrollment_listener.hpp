#pragma once
// What the enrollment service reports of one enrollment: the words to
// compare, the certificate it produced, its failure or abort, and an
// invitation of this device into another account.

#include <cstdint>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn {

class EnrollmentListener {
 public:
  virtual ~EnrollmentListener() = default;
  virtual void on_sas_ready(std::string enroll_id, std::vector<std::string> sas) = 0;
  // The new device certificate's body (CBOR).
  virtual void on_enrollment_completed(std::string enroll_id, std::vector<std::uint8_t> cert_body) = 0;
  virtual void on_enrollment_failed(std::string enroll_id, PnError error) = 0;
  // `reason`: the service's short kebab-case text.
  virtual void on_enrollment_aborted(std::string enroll_id, std::string reason) = 0;
  virtual void on_enrollment_invite(std::string enroll_id, std::string offerer_name, std::string offerer_device_type,
                                    std::string offerer_account_id) = 0;
};

}  // namespace pn
