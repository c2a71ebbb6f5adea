#pragma once
// Helpers of the pnctl subcommands that drive a sealed control transport:
// a wire that hands over queued received lines and keeps what was sent, and
// a log sink that keeps the receive path's drop reasons.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "control_seal/transport.hpp"
#include "obs/log/log.hpp"

namespace pnctl {

// Keeps the warnings of the receive path so each drop can be reported with its reason.
struct DropLog final : pn::log::Sink {
  std::mutex mutex;
  std::vector<std::string> reasons;
  void on_event(const pn::log::Event& e) override {
    if (e.level != pn::log::Level::Warn || e.target != pn::control_seal::kLogTarget) return;
    std::lock_guard lock(mutex);
    if (e.message == "dropped inbound control line") {
      for (const auto& f : e.fields)
        if (f.name == "reason") reasons.push_back(f.value);
    } else if (e.message.starts_with("dropped inbound sealed control frame: ")) {
      reasons.emplace_back(e.message.substr(std::string_view("dropped inbound sealed control frame: ").size()));
    }
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(reasons, {});
  }
};

// The received lines, one at a time: each receive reads the next queued line
// as a wire would; an empty queue ends the receive with "end of input". What
// is sent is kept as lines.
struct LineFeed final : pn::ControlTransport {
  std::deque<std::string> lines;
  std::vector<std::string> sent;
  boost::asio::awaitable<pn::Status> send(const pn::ControlMessage& message) override {
    auto line = message.to_json();
    if (!line) co_return pn::fail(line.error());
    sent.push_back(std::move(*line));
    co_return pn::Status{};
  }
  boost::asio::awaitable<pn::Result<pn::ControlMessage>> recv() override {
    while (!lines.empty()) {
      const std::string line = std::move(lines.front());
      lines.pop_front();
      auto taken = pn::take_received_line(line, "pnctl::seal_feed");
      if (!taken) co_return pn::fail(taken.error());
      if (*taken) co_return std::move(**taken);
    }
    co_return pn::fail(pn::ErrorKind::Transport, "end of input");
  }
};

inline bool end_of_input(const pn::PnError& e) {
  return e.kind() == pn::ErrorKind::Transport && e.message() == "end of input";
}

}  // namespace pnctl
