#pragma once
// Ends a send's path negotiation in the guidance registry unless the send
// got its session (then the session and the path guidance own it).

#include <string>
#include <utility>

namespace pn::outbound {

// Host: anything with end_negotiation(const std::string&).
template <class Host>
class NegotiationGuard {
 public:
  NegotiationGuard(Host& host, std::string key) : host_(host), key_(std::move(key)) {}
  ~NegotiationGuard() {
    if (armed_) host_.end_negotiation(key_);
  }
  NegotiationGuard(const NegotiationGuard&) = delete;
  NegotiationGuard& operator=(const NegotiationGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  Host& host_;
  std::string key_;
  bool armed_ = true;
};

}  // namespace pn::outbound
