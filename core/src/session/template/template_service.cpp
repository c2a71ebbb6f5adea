#include "session/template/template_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/panic.hpp"

namespace pn::template_service {

namespace asio = boost::asio;

TemplateService::TemplateService(std::shared_ptr<TemplateContext> context, asio::any_io_executor executor)
    : context_(std::move(context)), strand_(asio::make_strand(std::move(executor))) {}

// Weak: a start or stop still queued when the service goes does nothing.
void TemplateService::start() {
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->running_ = true;
  });
}

void TemplateService::async_stop() {
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->running_ = false;
  });
}

asio::awaitable<Result<std::size_t>> TemplateService::note(std::string subject) {
  // The whole body runs on the strand, whichever executor the caller is on.
  auto on_strand = asio::co_spawn(strand_, note_on_strand(std::move(subject)), asio::use_awaitable);
  co_return co_await std::move(on_strand);
}

asio::awaitable<Result<std::size_t>> TemplateService::note_on_strand(std::string subject) {
  assert_on_strand();
  if (!running_) co_return fail(ErrorKind::Internal, "the template service is not running");
  if (!context_->accepts(subject))
    co_return fail(PnError::invalid_argument("the template service takes no notes about '" + subject + "'"));
  co_return ++notes_[subject];
}

void TemplateService::assert_on_strand() const {
  if (!strand_.running_in_this_thread()) panic("the template service's state was touched off its strand");
}

}  // namespace pn::template_service
