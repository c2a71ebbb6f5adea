// The system clipboard over XCB: CLIPBOARD owner changes through XFixes,
// reads by selection conversion (INCR included), ownership for this
// program's offers with TARGETS and INCR answers. One thread does all X
// work; it polls the display's descriptor beside an eventfd that other
// threads write to wake it.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "clipboard/clip_formats.hpp"
#include "clipboard/system_clipboard.hpp"
#include "domain/named_mutex.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::desktop::clipboard {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Transfers this program serves in chunks at once, and how long one waits
// for its requestor to take the next chunk.
constexpr std::size_t kMaxIncrTransfers = 8;
// Starts anew with each chunk served, so it bounds one silence of the requestor and not the whole
// transfer.
constexpr std::chrono::seconds kIncrIdle{10};
// Requests of an offer answered on request that workers answer at once.
constexpr std::size_t kMaxLazyAnswers = 8;
constexpr const char* kAnswerThread = "pn-clip-answer";

// The properties the answers of our conversions land in, a ring for each
// kind (watch, read). A conversion given up mid-way leaves its property
// alone: its owner may still be serving it in chunks, and any deletion of
// that property would ask for the next chunk, which would then land in the
// answer of whatever conversion used the property next. The next conversion
// takes the ring's next property; by the time one comes round again, the
// owner that was left has long given up its chunks.
constexpr std::size_t kPropertyRing = 8;

// Indexes into both atoms_ and kAtomNames. init stores the atom of kAtomNames[i] in atoms_[i], so
// a new entry needs its name at the same position there.
enum Atom : std::size_t {
  kClipboard,
  kTargets,
  kIncr,
  kAtomType,
  kUtf8,
  kCount,
};
constexpr std::array<std::string_view, kCount> kAtomNames{"CLIPBOARD", "TARGETS", "INCR", "ATOM", "UTF8_STRING"};

// One conversion this program asked another owner for.
struct Conversion {
  // The property on our own window that the owner writes its answer to, taken from a ring; the
  // steps of one watch read share it.
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t target = XCB_NONE;
  // A watch read sets the time of the owner change and checks it again in the reply. A text read
  // keeps the default.
  xcb_timestamp_t time = XCB_CURRENT_TIME;
  // The most bytes taken for the whole answer, added up over its chunks. A longer answer is
  // dropped, not cut short.
  std::size_t cap = 0;
  // Set once the owner answered with INCR: from then on data arrives through property changes and
  // no longer through a selection notice.
  bool incr = false;
  std::string data;
  // Moved forward by each chunk, so a large answer may take longer than the step limit as long as
  // it keeps coming.
  SteadyClock::time_point deadline;
};

// A watch read of a foreign change, step by step.
struct WatchRead {
  // The steps run in this order, with Cut left out unless the plan asks for it. Each is a
  // conversion of its own through conv.
  enum class Step { Targets, Cut, Data } step = Step::Targets;
  Conversion conv;
  ReadPlan plan;
};

// One value this program serves in chunks to one requestor.
struct IncrTransfer {
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  // Shared with the offer it came from, so a transfer goes on with its bytes after another offer
  // has replaced that one.
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  // The empty chunk that ends the transfer is out; the next deletion of the property finishes it.
  bool end_sent = false;
  SteadyClock::time_point deadline;
};

std::string read_text_of(const Conversion& conv) {
  return text_from_selection({reinterpret_cast<const std::uint8_t*>(conv.data.data()), conv.data.size()});
}

// What a worker found for one request of an offer answered on request.
struct LazyAnswer {
  // A copy, since the event itself is freed as soon as it has been handled, while the worker is
  // still busy.
  xcb_selection_request_event_t request{};
  xcb_atom_t property = XCB_NONE;
  bool for_targets = false;
  std::optional<std::vector<std::string>> targets;
  std::optional<std::string> bytes;
};

using QueuedOffer = std::variant<std::vector<OfferedFormat>, std::shared_ptr<LazyOffer>>;

// The box between a thread in read_text and the clipboard thread. It is shared, so a reader whose
// limit ran out can leave and the clipboard thread can still fill it in.
struct ReadWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> text;
};

// Plays both sides of the X selection protocol on one thread. As a requestor it follows a foreign
// owner change through watch_ and answers read_text through read_; as an owner it serves owned_ or
// lazy_, with long values kept in transfers_. Other threads touch just the three locked queues,
// the stop flag and the end signal, then write to wake_fd_; run empties the queues between events.
// The members without a lock belong to the clipboard thread once init is done.
class X11Clipboard final : public SystemClipboard, public std::enable_shared_from_this<X11Clipboard> {
 public:
  X11Clipboard(xcb_connection_t* c, SystemClipboardOptions options, SystemClipboardHooks hooks)
      : c_(c), options_(std::move(options)), hooks_(std::move(hooks)) {}
  // The thread holds a shared pointer of its own, so this cannot run while the loop still uses the
  // connection. After an init that failed early the descriptor is still -1.
  ~X11Clipboard() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    xcb_disconnect(c_);
  }

  bool init(std::string& why_not);
  void run();

  void offer(std::vector<OfferedFormat> formats) override { queue_offer(std::move(formats)); }
  void offer_lazy(std::shared_ptr<LazyOffer> offer) override { queue_offer(std::move(offer)); }

  // Queues a waiter and sleeps until finish_read fills it or the limit passes. Running out of time
  // here does not cancel the conversion, which other readers may share. An answer that came before
  // the wait began is seen through done.
  std::optional<std::string> read_text(std::chrono::milliseconds limit) override {
    auto waiter = std::make_shared<ReadWaiter>();
    {
      auto q = read_waiters_.lock();
      q->push_back(waiter);
    }
    wake();
    std::unique_lock lock(waiter->mutex);
    if (!waiter->cv.wait_for(lock, limit, [&] { return waiter->done; })) return std::nullopt;
    return waiter->text;
  }

  // Returns once run has left its loop, at once if it already has. It must not be called from a
  // hook: hooks run on the clipboard thread, which would then wait for itself.
  void stop() override {
    stopping_.store(true);
    wake();
    std::unique_lock lock(ended_mutex_);
    ended_cv_.wait(lock, [&] { return ended_; });
  }

 private:
  // The descriptor adds up writes until it is read, so several wakes fold into one pass of the
  // loop, and one sent just before the thread sleeps makes poll return at once. A write refused
  // because the counter is full loses nothing, as the descriptor is readable then.
  void wake() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }
  void queue_offer(QueuedOffer offer) {
    {
      // The entry goes in before the wake; the other way round the thread could wake, find nothing
      // and sleep again. post_answer and read_text keep the same order.
      auto q = offers_.lock();
      q->push_back(std::move(offer));
    }
    wake();
  }
  void post_answer(LazyAnswer answer) {
    {
      auto q = answers_.lock();
      q->push_back(std::move(answer));
    }
    wake();
  }
  // What this thread has on offer, by its own records. we_own asks the display instead, and the
  // two can differ while the event of an owner change is still on its way.
  bool owning() const { return !owned_.empty() || lazy_ != nullptr; }
  void forget_offers() {
    owned_.clear();
    lazy_.reset();
  }
  void handle(xcb_generic_event_t* ev);
  void on_owner_change(const xcb_xfixes_selection_notify_event_t& ev);
  void on_selection_notify(const xcb_selection_notify_event_t& ev);
  void on_property_notify(const xcb_property_notify_event_t& ev);
  void on_selection_request(const xcb_selection_request_event_t& ev);
  void take_offers();
  void take_answers();
  void ask_lazy(const xcb_selection_request_event_t& req, xcb_atom_t property);
  void serve_bytes(const xcb_selection_request_event_t& req, xcb_atom_t property,
                   std::shared_ptr<const std::string> bytes);
  void take_read_waiters();
  void expire(SteadyClock::time_point now);

  void convert(Conversion& conv);
  // Reads the property after a SelectionNotify or an INCR chunk: true when
  // the conversion ended (successfully when `ok`).
  bool read_property(Conversion& conv, bool& ok);
  void watch_step_done(bool ok);
  void finish_read(std::optional<std::string> text);
  void serve_chunk(IncrTransfer& t);
  void notify_requestor(const xcb_selection_request_event_t& req, xcb_atom_t property);
  std::string atom_name(xcb_atom_t atom);
  bool we_own();
  xcb_atom_t intern(std::string_view name);

  xcb_connection_t* const c_;
  const SystemClipboardOptions options_;
  const SystemClipboardHooks hooks_;
  xcb_window_t window_ = XCB_NONE;
  std::uint8_t xfixes_event_ = 0;
  std::array<xcb_atom_t, kCount> atoms_{};
  std::array<xcb_atom_t, kPropertyRing> watch_props_{};
  std::array<xcb_atom_t, kPropertyRing> read_props_{};
  // Conversions given up so far, of each kind: where each ring stands.
  std::size_t watch_turn_ = 0;
  std::size_t read_turn_ = 0;
  // Used without a lock: init fills it before the thread starts, and later lookups come from that
  // thread.
  std::map<std::string, xcb_atom_t> interned_;
  std::size_t chunk_ = 65'536;
  int wake_fd_ = -1;

  // The watcher thread's own state.
  std::optional<WatchRead> watch_;
  // One conversion at a time, whose answer goes to all of active_waiters_.
  std::optional<Conversion> read_;
  // What we own the clipboard for, in offer order: target, bytes.
  std::vector<std::pair<xcb_atom_t, std::shared_ptr<const std::string>>> owned_;
  // The pointer leads into owned_ and holds until the next offer or forget_offers; a caller that
  // needs the bytes longer copies the shared pointer.
  const std::shared_ptr<const std::string>* owned(xcb_atom_t target) const {
    for (const auto& [atom, bytes] : owned_)
      if (atom == target) return &bytes;
    return nullptr;
  }
  // Or the offer answered on request, and how many of its answers are out.
  std::shared_ptr<LazyOffer> lazy_;
  // Workers started and not yet taken back by take_answers. A new offer does not reset it, since
  // workers of the old one still post their answers.
  std::size_t lazy_out_ = 0;
  std::deque<IncrTransfer> transfers_;
  std::vector<std::shared_ptr<ReadWaiter>> active_waiters_;

  // The clipboard thread swaps each queue for an empty one under its lock and works on the entries
  // afterwards, so a thread that adds to it waits for no round trip to the display.
  Mutex<std::vector<QueuedOffer>> offers_{"clip offer queue"};
  Mutex<std::vector<LazyAnswer>> answers_{"clip answer queue"};
  Mutex<std::vector<std::shared_ptr<ReadWaiter>>> read_waiters_{"clip read waiters"};
  std::atomic<bool> stopping_{false};
  std::mutex ended_mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

// Asks the display for a name once and remembers the atom, creating it when it does not exist yet.
// XCB_NONE means the request failed; that is not remembered, so a later call asks again.
xcb_atom_t X11Clipboard::intern(std::string_view name) {
  if (auto it = interned_.find(std::string(name)); it != interned_.end()) return it->second;
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t atom = r ? r->atom : XCB_NONE;
  free(r);
  if (atom != XCB_NONE) interned_.emplace(std::string(name), atom);
  return atom;
}

std::string X11Clipboard::atom_name(xcb_atom_t atom) {
  // Names already interned cost no round trip. For other atoms the display is asked, and a failed
  // request gives an empty name.
  for (const auto& [name, a] : interned_)
    if (a == atom) return name;
  xcb_get_atom_name_reply_t* r = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr);
  std::string name;
  if (r) name.assign(xcb_get_atom_name_name(r), static_cast<std::size_t>(xcb_get_atom_name_name_length(r)));
  free(r);
  return name;
}

// A round trip to the display, so the answer is newer than events still waiting in the queue. The
// event handlers use it to tell stale events from real losses.
bool X11Clipboard::we_own() {
  xcb_get_selection_owner_reply_t* r =
      xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_[kClipboard]), nullptr);
  const bool mine = r != nullptr && r->owner == window_;
  free(r);
  return mine;
}

bool X11Clipboard::init(std::string& why_not) {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  if (screen == nullptr) {
    why_not = "the display has no screen";
    return false;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xfixes_id);
  if (ext == nullptr || !ext->present) {
    why_not = "the display has no XFixes extension";
    return false;
  }
  // Extension events have no fixed numbers: the display hands out the first one, and handle adds
  // the event's offset to it.
  xfixes_event_ = ext->first_event;
  // XFixes wants the version negotiated before its other requests. The reply is waited for and
  // freed without being read.
  free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));

  window_ = xcb_generate_id(c_);
  // Without property events on our own window the chunks of an INCR answer would go unnoticed.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Never mapped: it only owns and receives selections.
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  for (std::size_t i = 0; i < kCount; ++i) atoms_[i] = intern(kAtomNames[i]);
  for (std::size_t i = 0; i < kPropertyRing; ++i) {
    watch_props_[i] = intern("PN_CLIP_WATCH_" + std::to_string(i));
    read_props_[i] = intern("PN_CLIP_READ_" + std::to_string(i));
  }
  xcb_xfixes_select_selection_input(c_, window_, atoms_[kClipboard],
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  // A chunk well inside one request (the request limit counts 4-byte units).
  const std::size_t max_request = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4;
  // Half a request leaves room for the header. A limit of 65,535 units is 262,140 bytes and gives
  // chunks of 131,070; larger limits stop at 1 MiB.
  chunk_ = options_.chunk_bytes != 0 ? options_.chunk_bytes : std::min<std::size_t>(max_request / 2, 1'048'576);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    why_not = "no wake descriptor";
    return false;
  }
  xcb_flush(c_);
  if (xcb_connection_has_error(c_) != 0) {
    why_not = "the display closed the connection";
    return false;
  }
  return true;
}

// Each pass handles the events, then the queues, then the deadlines, and sleeps when nothing is
// left. It ends on stop or when the connection breaks.
void X11Clipboard::run() {
  const int xfd = xcb_get_file_descriptor(c_);
  while (!stopping_.load()) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      handle(ev);
      free(ev);
    }
    if (xcb_connection_has_error(c_) != 0) {
      pn::log::warn(log_targets::desktop_lib_clipboard_x11,
                    "the display closed the clipboard's connection; the clipboard is no longer watched");
      break;
    }
    // Offers go first, so a text offered before a read was queued is already in owned_ when that
    // read is looked at.
    take_offers();
    take_answers();
    take_read_waiters();
    expire(SteadyClock::now());
    xcb_flush(c_);
    // An event may have been queued by a reply read meanwhile.
    if (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c_)) {
      handle(ev);
      free(ev);
      continue;
    }
    // Sleep until the display speaks, a thread wakes us, or a deadline.
    std::optional<SteadyClock::time_point> next;
    auto consider = [&](SteadyClock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (watch_) consider(watch_->conv.deadline);
    if (read_) consider(read_->deadline);
    for (const auto& t : transfers_) consider(t.deadline);
    // Without a deadline the sleep has no limit.
    int timeout = -1;
    if (next) {
      // Rounded up, since 0.4 ms rounded down would give 0 and the loop would spin until the
      // deadline. The cap of 60 seconds costs one idle pass, after which the time left is worked
      // out again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - SteadyClock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    (void)::poll(fds, 2, timeout);
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t n = 0;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
  }
  // Readers whose conversion was under way are told now and do not have to sit out their limit.
  finish_read(std::nullopt);
  {
    std::lock_guard lock(ended_mutex_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

void X11Clipboard::handle(xcb_generic_event_t* ev) {
  // The top bit marks events sent by another client, as selection notices are: 159 becomes 31, the
  // plain SelectionNotify number.
  const std::uint8_t type = ev->response_type & 0x7f;
  if (type == 0) {
    // A requestor window that went away mid-answer, mostly; its transfer expires.
    const auto* err = reinterpret_cast<xcb_generic_error_t*>(ev);
    pn::log::debug(log_targets::desktop_lib_clipboard_x11, "x11 error {} on request {}", err->error_code,
                   err->major_code);
    return;
  }
  if (type == static_cast<std::uint8_t>(xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY)) {
    on_owner_change(*reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev));
  } else if (type == XCB_SELECTION_NOTIFY) {
    on_selection_notify(*reinterpret_cast<xcb_selection_notify_event_t*>(ev));
  } else if (type == XCB_PROPERTY_NOTIFY) {
    on_property_notify(*reinterpret_cast<xcb_property_notify_event_t*>(ev));
  } else if (type == XCB_SELECTION_REQUEST) {
    on_selection_request(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
  } else if (type == XCB_SELECTION_CLEAR) {
    const auto& clear = *reinterpret_cast<xcb_selection_clear_event_t*>(ev);
    // A late one, from before our last offer, changes nothing.
    if (clear.selection == atoms_[kClipboard] && !we_own()) forget_offers();
  }
}

// Starts a watch read when another program takes the clipboard: drops our offers, tells the hook,
// then asks the new owner for its target list. What follows runs from on_selection_notify and
// watch_step_done.
void X11Clipboard::on_owner_change(const xcb_xfixes_selection_notify_event_t& ev) {
  if (ev.selection != atoms_[kClipboard]) return;
  // Our own window owning the clipboard is our own write, whatever else
  // happened meanwhile; any other owner is another program's copy.
  if (ev.owner == window_) return;
  // An event that arrives after our own later offer took the clipboard is
  // stale: what it announced is no longer there.
  if (owning() && we_own()) return;
  forget_offers();
  if (hooks_.foreign_change) hooks_.foreign_change();
  // The read cut off here leaves its property to the former owner, so the ring moves on before a
  // new conversion picks one.
  if (watch_) ++watch_turn_;
  watch_.reset();
  // A clipboard without an owner has nothing to read, but the offers are forgotten and the hook
  // has been told all the same.
  if (ev.owner == XCB_NONE) return;
  watch_.emplace();
  watch_->conv.property = watch_props_[watch_turn_ % kPropertyRing];
  watch_->conv.target = atoms_[kTargets];
  // With the time of this very change, an owner can tell that the request is meant for what it
  // holds since then.
  watch_->conv.time = ev.selection_timestamp;
  // Four bytes for each atom, and room for one more than the limit, so that watch_step_done sees a
  // list that is too long.
  watch_->conv.cap = (kMaxTargets + 1) * 4;
  convert(watch_->conv);
}

// Resets the answer's state and sends the request without waiting; the owner's notice comes as an
// event. The caller sets property, target, time and cap first. The old data is cleared here, so a
// step must be done with it by then.
void X11Clipboard::convert(Conversion& conv) {
  conv.incr = false;
  conv.data.clear();
  conv.deadline = SteadyClock::now() + options_.step_limit;
  xcb_convert_selection(c_, window_, atoms_[kClipboard], conv.target, conv.property, conv.time);
  xcb_flush(c_);
}

bool X11Clipboard::read_property(Conversion& conv, bool& ok) {
  ok = false;
  // What is left of the cap; the min keeps the unsigned subtraction from wrapping. The request
  // counts 4-byte units, so room for 10 bytes asks for 3 units, or 12 bytes, and the exact check
  // follows below.
  const std::size_t room = conv.cap - std::min(conv.cap, conv.data.size());
  // The 1 asks the display to delete the property once it has been read to its end. For an INCR
  // answer that deletion is what calls for the next chunk; a value read in part stays where it is.
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      c_,
      xcb_get_property(c_, 1, window_, conv.property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                       static_cast<std::uint32_t>(room / 4 + 1)),
      nullptr);
  if (r == nullptr) return true;
  const auto len = static_cast<std::size_t>(xcb_get_property_value_length(r));
  const auto* value = static_cast<const char*>(xcb_get_property_value(r));
  bool ended = true;
  if (!conv.incr && r->type == atoms_[kIncr]) {
    // The owner answers in chunks: the property's deletion asked for the first.
    std::uint32_t announced = 0;
    if (len >= 4) std::memcpy(&announced, value, 4);
    // The owner's announced size is compared early to spare a transfer that would be dropped. The
    // chunks are still counted, so an announcement that is too low does not get past the cap.
    if (announced > conv.cap) {
      pn::log::info(log_targets::desktop_lib_clipboard_x11, "clipboard entry of {} bytes over the {} byte cap; ignored",
                    announced, conv.cap);
    } else {
      conv.incr = true;
      conv.deadline = SteadyClock::now() + options_.step_limit;
      ended = false;
    }
  } else if (len + r->bytes_after > room) {
    pn::log::info(log_targets::desktop_lib_clipboard_x11, "clipboard entry of {} bytes over the {} byte cap; ignored",
                  conv.data.size() + len + r->bytes_after, conv.cap);
  } else if (conv.incr && len != 0) {
    // Chunks pile up until an empty one arrives, which falls to the last branch and ends the
    // conversion with the data gathered so far.
    conv.data.append(value, len);
    conv.deadline = SteadyClock::now() + options_.step_limit;
    ended = false;
  } else {
    if (!conv.incr) conv.data.assign(value, len);
    ok = true;
  }
  free(r);
  xcb_flush(c_);
  return ended;
}

// The owner's answer to a conversion, for the watch read or the text read. A property of XCB_NONE
// is a refusal and ends it without success. An INCR answer does not end here; its chunks come
// through on_property_notify.
void X11Clipboard::on_selection_notify(const xcb_selection_notify_event_t& ev) {
  if (ev.requestor != window_ || ev.selection != atoms_[kClipboard]) return;
  // Both reads may ask for the same target at once. The property tells them apart, and in a
  // refusal, which names none, the time does.
  const bool for_watch = watch_ && ev.target == watch_->conv.target && ev.time == watch_->conv.time &&
                         !watch_->conv.incr && (ev.property == watch_->conv.property || ev.property == XCB_NONE);
  const bool for_read = !for_watch && read_ && ev.target == read_->target && !read_->incr &&
                        (ev.property == read_->property || ev.property == XCB_NONE);
  if (!for_watch && !for_read) return;  // the answer of a read given up
  Conversion& conv = for_watch ? watch_->conv : *read_;
  bool ok = false;
  const bool ended = ev.property == XCB_NONE ? true : read_property(conv, ok);
  if (!ended) return;
  if (for_watch) {
    watch_step_done(ok);
  } else {
    finish_read(ok ? std::optional<std::string>(read_text_of(conv)) : std::nullopt);
  }
}

// Serves both directions: a new value on our window is a chunk for us, a deletion on another
// window is a requestor asking for its next chunk.
void X11Clipboard::on_property_notify(const xcb_property_notify_event_t& ev) {
  if (ev.window == window_) {
    // Our own reads delete the property, which raises an event here too; only new values carry
    // data. The first value of an answer also passes by, as incr is not set until its selection
    // notice has been handled.
    if (ev.state != XCB_PROPERTY_NEW_VALUE) return;
    bool ok = false;
    if (watch_ && watch_->conv.incr && ev.atom == watch_->conv.property) {
      if (read_property(watch_->conv, ok)) watch_step_done(ok);
    } else if (read_ && read_->incr && ev.atom == read_->property) {
      if (read_property(*read_, ok)) finish_read(ok ? std::optional<std::string>(read_text_of(*read_)) : std::nullopt);
    }
    return;
  }
  if (ev.state != XCB_PROPERTY_DELETE) return;
  for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
    // Window and property together name a transfer, so one requestor may have several under way on
    // different properties.
    if (it->requestor != ev.window || it->property != ev.atom) continue;
    if (it->end_sent) {
      transfers_.erase(it);
    } else {
      serve_chunk(*it);
    }
    return;
  }
}

// Writes the next piece, and an empty one after the last. With chunks of 65,536, a value of
// 150,000 bytes goes out as 65,536, 65,536, 18,928 and 0; the empty one sets end_sent.
void X11Clipboard::serve_chunk(IncrTransfer& t) {
  const std::size_t n = std::min(chunk_, t.data->size() - t.offset);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8, static_cast<std::uint32_t>(n),
                      t.data->data() + t.offset);
  t.offset += n;
  if (n == 0) t.end_sent = true;
  t.deadline = SteadyClock::now() + kIncrIdle;
  xcb_flush(c_);
}

// Takes the watch read from one finished conversion to the next, or hands the clip to the hook.
// The steps reuse one property, which is possible because the answer before was read to its end.
void X11Clipboard::watch_step_done(bool ok) {
  WatchRead& w = *watch_;
  if (!ok) {
    // A failed conversion may still have an owner writing to its property, so the ring moves on.
    // The resets further down follow a complete answer and leave it where it is.
    ++watch_turn_;
    watch_.reset();
    return;
  }
  switch (w.step) {
    case WatchRead::Step::Targets: {
      const std::size_t count = w.conv.data.size() / 4;
      // A list at the limit or over it is left alone as a whole, not shortened.
      if (count >= kMaxTargets) {
        watch_.reset();
        return;
      }
      std::vector<xcb_atom_t> atoms(count);
      std::memcpy(atoms.data(), w.conv.data.data(), count * 4);
      // Names of all targets in one round of requests.
      std::vector<xcb_get_atom_name_cookie_t> cookies;
      cookies.reserve(count);
      // All requests go out before the first reply is waited for, so the names take about one
      // round trip instead of one for each target. Targets without a reply are left out.
      for (auto a : atoms) cookies.push_back(xcb_get_atom_name(c_, a));
      std::vector<std::string> names;
      names.reserve(count);
      for (auto& cookie : cookies) {
        xcb_get_atom_name_reply_t* r = xcb_get_atom_name_reply(c_, cookie, nullptr);
        if (r) names.emplace_back(xcb_get_atom_name_name(r), static_cast<std::size_t>(xcb_get_atom_name_name_length(r)));
        free(r);
      }
      w.plan = plan_read(names);
      if (w.plan.rule == ClipRule::Ignore) {
        watch_.reset();
        return;
      }
      // File managers mark a cut in a target of its own. That one is read first, so files about to
      // be moved are not published as a copy.
      w.step = w.plan.check_cut ? WatchRead::Step::Cut : WatchRead::Step::Data;
      w.conv.target = intern(w.step == WatchRead::Step::Cut ? kGnomeCopiedFiles : std::string_view(w.plan.target));
      w.conv.cap = w.step == WatchRead::Step::Cut ? kFileListCap : w.plan.cap;
      convert(w.conv);
      return;
    }
    case WatchRead::Step::Cut:
      if (is_cut(w.conv.data)) {
        watch_.reset();
        return;
      }
      w.step = WatchRead::Step::Data;
      w.conv.target = intern(w.plan.target);
      w.conv.cap = w.plan.cap;
      convert(w.conv);
      return;
    case WatchRead::Step::Data: {
      LocalClip clip;
      const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(w.conv.data.data()),
                                               w.conv.data.size()};
      if (w.plan.rule == ClipRule::Files) {
        // The clip takes its own copy of the data here, because w and bytes point into watch_,
        // which is cleared before the hook is called.
        clip = LocalFiles{uri_list_paths(w.conv.data)};
      } else if (w.plan.rule == ClipRule::Text) {
        clip = LocalText{text_from_selection(bytes)};
      } else {
        clip = LocalImage{{bytes.begin(), bytes.end()}, w.plan.extension};
      }
      watch_.reset();
      if (hooks_.local_clip) hooks_.local_clip(std::move(clip));
      return;
    }
  }
}

// Ends the read under way, if there is one, and gives each waiting reader its own copy of the
// text, or nothing.
void X11Clipboard::finish_read(std::optional<std::string> text) {
  // Nothing with a read open means it was refused, over its cap or out of time, so its property is
  // left behind. Our own text comes here without an open read and does not move the ring.
  if (read_ && !text) ++read_turn_;
  read_.reset();
  for (auto& w : active_waiters_) {
    {
      std::lock_guard lock(w->mutex);
      w->done = true;
      w->text = text;
    }
    w->cv.notify_all();
  }
  active_waiters_.clear();
}

void X11Clipboard::take_read_waiters() {
  std::vector<std::shared_ptr<ReadWaiter>> fresh;
  {
    auto q = read_waiters_.lock();
    fresh.swap(*q);
  }
  if (fresh.empty()) return;
  active_waiters_.insert(active_waiters_.end(), fresh.begin(), fresh.end());
  if (read_) return;  // they share the answer of the read under way
  // Looks at offers held as bytes. An offer answered on request is not looked up here.
  if (const auto* mine = owned(atoms_[kUtf8])) {
    // Our own offer: no round trip through the display.
    finish_read(**mine);
    return;
  }
  read_.emplace();
  read_->property = read_props_[read_turn_ % kPropertyRing];
  read_->target = atoms_[kUtf8];
  read_->cap = kTextCap;
  convert(*read_);
}

void X11Clipboard::take_offers() {
  std::vector<QueuedOffer> queued;
  {
    auto q = offers_.lock();
    queued.swap(*q);
  }
  if (queued.empty()) return;
  // Offers placed one after another replace each other: the last one stays.
  forget_offers();
  if (auto* lazy = std::get_if<std::shared_ptr<LazyOffer>>(&queued.back())) {
    lazy_ = std::move(*lazy);
  } else {
    for (auto& f : std::get<std::vector<OfferedFormat>>(queued.back())) {
      const xcb_atom_t atom = intern(f.target);
      // For two formats with the same target the first one counts; a format whose atom could not
      // be had is left out.
      if (atom != XCB_NONE && owned(atom) == nullptr)
        owned_.emplace_back(atom, std::make_shared<const std::string>(std::move(f.bytes)));
    }
  }
  // This request has no reply, so the owner is asked for afterwards. If the clipboard went
  // elsewhere the offers are dropped again, and owning stays in step with the display.
  xcb_set_selection_owner(c_, window_, atoms_[kClipboard], XCB_CURRENT_TIME);
  if (!we_own()) {
    forget_offers();
    pn::log::warn(log_targets::desktop_lib_clipboard_x11, "could not take the clipboard to apply a remote clip");
  }
}

// Closes a request: the property names where the answer lies, XCB_NONE refuses it. The answer must
// be in the property before this is sent.
void X11Clipboard::notify_requestor(const xcb_selection_request_event_t& req, xcb_atom_t property) {
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = req.time;
  n.requestor = req.requestor;
  n.selection = req.selection;
  n.target = req.target;
  n.property = property;
  // X events are 32 bytes on the wire and xcb sends that many from the pointer, so the smaller
  // struct is copied into a zeroed buffer of full size.
  std::array<char, 32> raw{};
  static_assert(sizeof n <= raw.size());
  std::memcpy(raw.data(), &n, sizeof n);
  xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, raw.data());
  xcb_flush(c_);
}

// Answers or refuses a paste; one for an offer answered on request gets its notice later, from
// take_answers. No way out leaves the requestor without a notice unless a worker has taken the
// request over.
void X11Clipboard::on_selection_request(const xcb_selection_request_event_t& req) {
  // Obsolete requestors name no property: the target stands for it.
  const xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
  if (req.selection != atoms_[kClipboard] || !owning()) {
    notify_requestor(req, XCB_NONE);
    return;
  }
  if (lazy_) {
    ask_lazy(req, property);
    return;
  }
  if (req.target == atoms_[kTargets]) {
    // The list names TARGETS itself beside the offered formats, as the selection protocol asks.
    std::vector<xcb_atom_t> list{atoms_[kTargets]};
    for (const auto& [atom, bytes] : owned_) list.push_back(atom);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, atoms_[kAtomType], 32,
                        static_cast<std::uint32_t>(list.size()), list.data());
    notify_requestor(req, property);
    return;
  }
  const auto* found = owned(req.target);
  if (found == nullptr) {
    notify_requestor(req, XCB_NONE);
    return;
  }
  serve_bytes(req, property, *found);
}

// Sends a value whole when it fits one chunk, otherwise starts a transfer that on_property_notify
// carries on. Used for held offers and for workers' answers alike, so both count towards the
// transfer limit.
void X11Clipboard::serve_bytes(const xcb_selection_request_event_t& req, xcb_atom_t property,
                               std::shared_ptr<const std::string> bytes) {
  if (bytes->size() <= chunk_) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, req.target, 8,
                        static_cast<std::uint32_t>(bytes->size()), bytes->data());
    notify_requestor(req, property);
    return;
  }
  if (transfers_.size() >= kMaxIncrTransfers) {
    pn::log::debug(log_targets::desktop_lib_clipboard_x11,
                   "clipboard request refused: {} chunked answers are under way", transfers_.size());
    notify_requestor(req, XCB_NONE);
    return;
  }
  // In chunks: each deletion of the property by the requestor asks for the next.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Asked for before the INCR property is written, so the requestor's first deletion cannot be
  // missed. Event masks are kept for each client, so the requestor's own stays as it was.
  xcb_change_window_attributes(c_, req.requestor, XCB_CW_EVENT_MASK, &mask);
  // The size is a hint in 32 bits, so a larger value is announced as the highest number that fits.
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes->size(), UINT32_MAX));
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, atoms_[kIncr], 32, 1, &size);
  transfers_.push_back({req.requestor, property, req.target, std::move(bytes), 0, false,
                        SteadyClock::now() + kIncrIdle});
  notify_requestor(req, property);
}

// The request waits for its answer (a requestor waits for the notice);
// this thread goes on serving everything else meanwhile.
void X11Clipboard::ask_lazy(const xcb_selection_request_event_t& req, xcb_atom_t property) {
  if (lazy_out_ >= kMaxLazyAnswers) {
    pn::log::debug(log_targets::desktop_lib_clipboard_x11, "clipboard request refused: {} answers are under way",
                   lazy_out_);
    notify_requestor(req, XCB_NONE);
    return;
  }
  LazyAnswer job;
  job.request = req;
  job.property = property;
  job.for_targets = req.target == atoms_[kTargets];
  // Looked up here and not in the worker, since all talk with the display stays on this thread.
  std::string target = job.for_targets ? std::string() : atom_name(req.target);
  // The worker holds the offer strongly, so a newer one may replace lazy_ meanwhile, and the
  // clipboard weakly, so an answer that outlives it is dropped.
  auto started = spawn_os_thread(kAnswerThread, [weak = weak_from_this(), offer = lazy_, job = std::move(job),
                                                 target = std::move(target)]() mutable {
    if (job.for_targets) {
      job.targets = offer->targets();
    } else {
      job.bytes = offer->answer(target);
    }
    if (auto self = weak.lock()) self->post_answer(std::move(job));
  });
  if (!started) {
    pn::log::warn(log_targets::desktop_lib_clipboard_x11, "spawn {} thread: {}", kAnswerThread,
                  started.error().display());
    notify_requestor(req, XCB_NONE);
    return;
  }
  started->detach();
  // Counting after the start is early enough: take_answers, which counts down, runs on this same
  // thread and cannot come in between.
  ++lazy_out_;
}

// Finishes the requests that workers have answered. An answer is served even when the offer has
// been replaced since, as its requestor is still waiting for a notice.
void X11Clipboard::take_answers() {
  std::vector<LazyAnswer> done;
  {
    auto q = answers_.lock();
    done.swap(*q);
  }
  for (auto& a : done) {
    // Counted down for refusals too, or they would use up the kMaxLazyAnswers places.
    --lazy_out_;
    if (a.for_targets) {
      if (!a.targets) {
        notify_requestor(a.request, XCB_NONE);
        continue;
      }
      std::vector<xcb_atom_t> list{atoms_[kTargets]};
      for (const auto& name : *a.targets)
        if (const xcb_atom_t atom = intern(name); atom != XCB_NONE) list.push_back(atom);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, a.request.requestor, a.property, atoms_[kAtomType], 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      notify_requestor(a.request, a.property);
    } else if (!a.bytes) {
      notify_requestor(a.request, XCB_NONE);
    } else {
      serve_bytes(a.request, a.property, std::make_shared<const std::string>(std::move(*a.bytes)));
    }
  }
}

// Gives up whatever has passed its deadline: a watch read is skipped, a text read answers its
// waiters with nothing, and a transfer is dropped without a word to its requestor.
void X11Clipboard::expire(SteadyClock::time_point now) {
  if (watch_ && watch_->conv.deadline <= now) {
    pn::log::debug(log_targets::desktop_lib_clipboard_x11,
                   "the clipboard's owner did not answer in {} ms; skipping this update", options_.step_limit.count());
    ++watch_turn_;
    watch_.reset();
  }
  if (read_ && read_->deadline <= now) finish_read(std::nullopt);
  std::erase_if(transfers_, [&](const IncrTransfer& t) { return t.deadline <= now; });
}

}  // namespace

// Connects, sets up and starts the thread, and returns the clipboard only when all three worked.
// Each failure gives nullptr and puts its reason in why_not, if there is one.
std::shared_ptr<SystemClipboard> SystemClipboard::start(SystemClipboardOptions options, SystemClipboardHooks hooks,
                                                        std::string* why_not) {
  std::string why;
  auto report = [&](std::string text) {
    if (why_not) *why_not = std::move(text);
    return nullptr;
  };
  if (options.display.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') return report("no DISPLAY is set");
  }
  xcb_connection_t* c = xcb_connect(options.display.empty() ? nullptr : options.display.c_str(), nullptr);
  // xcb_connect returns an object even when it fails, and that object has to be released with
  // xcb_disconnect as well.
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return report("the display cannot be reached");
  }
  auto self = std::make_shared<X11Clipboard>(c, std::move(options), std::move(hooks));
  // From here on the connection belongs to self, so a failed return closes it through the
  // destructor.
  if (!self->init(why)) return report(std::move(why));
  // The thread's copy of self keeps the clipboard alive until run ends, even if the caller lets go
  // of its own.
  auto started = spawn_os_thread("pn-clipboard-x11", [self] { self->run(); });
  if (!started) return report("spawn clipboard watcher thread: " + started.error().display());
  started->detach();
  return self;
}

}  // namespace pn::desktop::clipboard
