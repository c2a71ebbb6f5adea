#pragma once
// An io_context on a thread of its own for the LAN socket tests, and a way to
// run a coroutine on it and wait for its result from the test's thread.

#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace pn::test {

class IoThread {
 public:
  IoThread() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
  ~IoThread() {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }
  boost::asio::io_context& context() { return ctx_; }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> aw) {
    auto done = std::make_shared<std::promise<T>>();
    auto f = done->get_future();
    boost::asio::co_spawn(ctx_, std::move(aw), [done](std::exception_ptr e, T v) {
      if (e) {
        done->set_exception(e);
      } else {
        done->set_value(std::move(v));
      }
    });
    return f;
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A loopback listener whose accept queue is full: a connect to it gets no
// answer (its SYN is dropped) until the listener goes away.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace pn::test
