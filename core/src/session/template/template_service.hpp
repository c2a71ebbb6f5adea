#pragma once
// The smallest service in the shape every service of the core session
// follows (session/README.md): built with its context, start(), async_stop(),
// its state on one strand. It counts notes per subject.

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "domain/pn_error.hpp"
#include "session/template/context.hpp"

namespace pn::template_service {

class TemplateService : public std::enable_shared_from_this<TemplateService> {
 public:
  TemplateService(std::shared_ptr<TemplateContext> context, boost::asio::any_io_executor executor);
  TemplateService(const TemplateService&) = delete;
  TemplateService& operator=(const TemplateService&) = delete;

  // Both post to the strand and return at once: a call made after start()
  // returned is taken, one made after async_stop() returned is refused.
  void start();
  void async_stop();

  // One more note about `subject`: the count so far. Internal "the template
  // service is not running" outside start and stop; InvalidArgument for a
  // subject the context does not take.
  boost::asio::awaitable<Result<std::size_t>> note(std::string subject);

 private:
  boost::asio::awaitable<Result<std::size_t>> note_on_strand(std::string subject);
  void assert_on_strand() const;

  const std::shared_ptr<TemplateContext> context_;
  const boost::asio::strand<boost::asio::any_io_executor> strand_;
  // On the strand only.
  bool running_ = false;
  std::map<std::string, std::size_t> notes_;
};

}  // namespace pn::template_service
