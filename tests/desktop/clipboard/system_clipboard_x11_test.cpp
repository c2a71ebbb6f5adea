#include "clipboard/system_clipboard.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clip_formats.hpp"
#include "support/eventually.hpp"
#include "support/xdisplay.hpp"

namespace pn::desktop::clipboard {
namespace {

using namespace std::chrono_literals;
using test::XDisplay;

// One clipboard thread on the test's display, recording what it hears.
struct Watcher {
  std::mutex mutex;
  std::vector<LocalClip> clips;
  int foreign = 0;
  std::shared_ptr<SystemClipboard> clip;

  explicit Watcher(const XDisplay& d, std::size_t chunk = 0) {
    SystemClipboardHooks hooks;
    hooks.foreign_change = [this] {
      std::lock_guard lock(mutex);
      ++foreign;
    };
    hooks.local_clip = [this](LocalClip c) {
      std::lock_guard lock(mutex);
      clips.push_back(std::move(c));
    };
    SystemClipboardOptions o;
    o.display = d.name();
    o.chunk_bytes = chunk;
    o.step_limit = 2s;
    clip = SystemClipboard::start(o, std::move(hooks));
  }
  ~Watcher() {
    if (clip) clip->stop();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : clips) {
      if (const auto* t = std::get_if<LocalText>(&c)) out.push_back(t->text);
      if (std::holds_alternative<LocalFiles>(c)) out.push_back("<files>");
      if (std::holds_alternative<LocalImage>(c)) out.push_back("<image>");
    }
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return clips.size();
  }
  LocalClip last() {
    std::lock_guard lock(mutex);
    return clips.back();
  }
};

#define NEED_DISPLAY(d)                                  \
  XDisplay d;                                            \
  if (!d.ok()) GTEST_SKIP() << "no Xvfb on this machine"

TEST(SystemClipboardX11, NoDisplayStartsNothingAndSaysWhy) {
  std::string why;
  SystemClipboardOptions o;
  o.display = ":9876";
  EXPECT_EQ(SystemClipboard::start(o, {}, &why), nullptr);
  EXPECT_EQ(why, "the display cannot be reached");
}

TEST(SystemClipboardX11, AnotherProgramsCopyIsReadAndOurOwnWritesAreNot) {
  NEED_DISPLAY(d);
  Watcher w(d);
  ASSERT_NE(w.clip, nullptr);
  auto first = d.xclip_in("hi");
  ASSERT_TRUE(pn::test::eventually([&] { return w.count() == 1; }, 10s));
  EXPECT_EQ(w.texts(), std::vector<std::string>{"hi"});

  // Our own offer: other programs read it, the watcher does not report it.
  w.clip->offer(text_formats(std::string("from afar\0!", 11)));
  ASSERT_TRUE(pn::test::eventually([&] { return d.xclip_out() == std::optional<std::string>("from afar!"); }, 10s));
  EXPECT_EQ(d.xclip_out("text/plain;charset=utf-8"), "from afar!");
  EXPECT_EQ(d.xclip_out("TARGETS"), "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\n");
  EXPECT_EQ(w.clip->read_text(1s), "from afar!");

  // A copy right after ours is another program's again.
  auto second = d.xclip_in("second");
  ASSERT_TRUE(pn::test::eventually([&] { return w.count() == 2; }, 10s));
  EXPECT_EQ(w.texts(), (std::vector<std::string>{"hi", "second"}));
  EXPECT_EQ(w.clip->read_text(1s), "second");
  // xclip leaving the clipboard empties it: nothing to read.
  second->kill_and_wait();
  ASSERT_TRUE(pn::test::eventually([&] { return w.clip->read_text(1s) == std::nullopt; }, 10s));
  EXPECT_EQ(w.count(), 2u);
}

TEST(SystemClipboardX11, WhatIsCopiedDecidesWhatIsReadOrIgnored) {
  NEED_DISPLAY(d);
  Watcher w(d);
  ASSERT_NE(w.clip, nullptr);
  // Another program of several targets at once (the own-write test is by window).
  Watcher other(d);
  ASSERT_NE(other.clip, nullptr);
  struct Case {
    std::vector<OfferedFormat> offer;
    std::string seen;  // "" : ignored
  };
  // With TARGETS itself: 127 targets are read, 128 are not.
  std::vector<OfferedFormat> many, too_many;
  for (int i = 0; i < 125; ++i) many.push_back({"x-fmt-" + std::to_string(i), "x"});
  too_many = many;
  too_many.push_back({"x-fmt-more", "x"});
  many.push_back({"UTF8_STRING", "127 targets"});
  too_many.push_back({"UTF8_STRING", "128 targets"});
  const Case cases[] = {
      {{{"UTF8_STRING", "secret"}, {"x-kde-passwordManagerHint", "secret"}}, ""},
      {{{"text/uri-list", "file:///tmp/a\r\n"}, {"x-special/gnome-copied-files", "cut\nfile:///tmp/a"}}, ""},
      {{{"text/uri-list", "file:///tmp/a\r\nfile:///tmp/b%20c\r\n"},
        {"x-special/gnome-copied-files", "copy\nfile:///tmp/a"},
        {"UTF8_STRING", "/tmp/a"}},
       "<files>"},
      {{{"image/png", "\x89PNG...."}, {"image/bmp", "BM"}}, "<image>"},
      {{{"text/html", "<b>x</b>"}}, ""},
      {many, "127 targets"},
      {too_many, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::size_t before = w.count();
    const std::string mark = "marker " + std::to_string(++n);
    other.clip->offer(c.offer);
    std::optional<std::string> targets;
    ASSERT_TRUE(pn::test::eventually(
        [&] {
          targets = d.xclip_out("TARGETS");
          return targets && targets->find(c.offer.front().target + "\n") != std::string::npos;
        },
        10s))
        << c.offer.front().target << " " << (targets ? *targets : "(none)");
    // A plain copy after each case shows whether the case was reported.
    auto marker = d.xclip_in(mark);
    ASSERT_TRUE(pn::test::eventually([&] { return !w.texts().empty() && w.texts().back() == mark; }, 10s));
    std::vector<std::string> seen = w.texts();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> expect;
    if (!c.seen.empty()) expect.push_back(c.seen);
    expect.push_back(mark);
    EXPECT_EQ(seen, expect) << c.offer.front().target;
    if (c.seen == "<files>") {
      ASSERT_GE(seen.size(), 2u);
      std::lock_guard lock(w.mutex);
      EXPECT_EQ(std::get<LocalFiles>(w.clips[before]).paths, (std::vector<std::string>{"/tmp/a", "/tmp/b c"}));
    }
    if (c.seen == "<image>") {
      std::lock_guard lock(w.mutex);
      const auto& image = std::get<LocalImage>(w.clips[before]);
      EXPECT_EQ(image.extension, "png");
      EXPECT_EQ(std::string(image.bytes.begin(), image.bytes.end()), "\x89PNG....");
    }
  }
}

TEST(SystemClipboardX11, LargeValuesTravelInChunksBothWaysUpToTheCap) {
  NEED_DISPLAY(d);
  Watcher w(d);
  ASSERT_NE(w.clip, nullptr);
  // Served in 4 KiB chunks to xclip.
  Watcher small_chunks(d, 4096);
  ASSERT_NE(small_chunks.clip, nullptr);
  std::string big(200'000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  small_chunks.clip->offer(text_formats(big));
  ASSERT_TRUE(pn::test::eventually([&] { return w.count() == 1; }, 20s));
  // The watcher read it chunk by chunk, and so does xclip.
  EXPECT_EQ(std::get<LocalText>(w.last()).text, big);
  EXPECT_EQ(d.xclip_out(), big);

  // The text cap counts the chunks as they arrive: at the cap it is read,
  // one byte over it is not.
  Watcher mib_chunks(d, 1'048'576);
  ASSERT_NE(mib_chunks.clip, nullptr);
  const std::size_t before = w.count();
  mib_chunks.clip->offer(text_formats(std::string(kTextCap, 'y')));
  ASSERT_TRUE(pn::test::eventually([&] { return w.count() == before + 1; }, 60s));
  EXPECT_EQ(std::get<LocalText>(w.last()).text.size(), kTextCap);
  auto between = d.xclip_in("between");
  ASSERT_TRUE(pn::test::eventually([&] { return w.texts().back() == "between"; }, 10s));
  mib_chunks.clip->offer(text_formats(std::string(kTextCap + 1, 'z')));
  ASSERT_TRUE(pn::test::eventually(
      [&] { return d.xclip_out("TARGETS") == "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\n"; }, 10s));
  auto marker = d.xclip_in("after the cap");
  ASSERT_TRUE(pn::test::eventually([&] { return w.texts().back() == "after the cap"; }, 120s));
  EXPECT_EQ(w.count(), before + 3);
}

// Another program that owns the clipboard with one text too long for the
// cap, which it serves in chunks like any owner: each deletion of the
// requestor's property asks it for the next chunk. It counts those asks.
class ChunkedOwner {
 public:
  explicit ChunkedOwner(const XDisplay& d) : c_(xcb_connect(d.name().c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) != 0) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = intern("CLIPBOARD");
    targets_ = intern("TARGETS");
    utf8_ = intern("UTF8_STRING");
    incr_ = intern("INCR");
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    thread_ = std::thread([this] { run(); });
  }
  ~ChunkedOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(c_);
  }
  bool ok() const { return thread_.joinable(); }
  // Chunks asked for so far, once every event the display sent before this
  // call has been handled.
  int asks() {
    settle_ = true;
    while (settle_) std::this_thread::sleep_for(10ms);
    return asks_;
  }

 private:
  xcb_atom_t intern(const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : XCB_NONE;
    free(r);
    return atom;
  }
  void notify(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = property;
    std::array<char, 32> raw{};
    std::memcpy(raw.data(), &n, sizeof n);
    xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, raw.data());
  }
  void handle(xcb_generic_event_t* ev) {
    const std::uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST) {
      const auto& req = *reinterpret_cast<xcb_selection_request_event_t*>(ev);
      if (req.target == targets_) {
        const std::array<xcb_atom_t, 2> list{targets_, utf8_};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, req.property, XCB_ATOM_ATOM, 32, 2,
                            list.data());
        notify(req, req.property);
      } else if (req.target == utf8_) {
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, req.requestor, XCB_CW_EVENT_MASK, &mask);
        const auto size = static_cast<std::uint32_t>(kTextCap + 1);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, req.property, incr_, 32, 1, &size);
        requestor_ = req.requestor;
        property_ = req.property;
        notify(req, req.property);
      } else {
        notify(req, XCB_NONE);
      }
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto& p = *reinterpret_cast<xcb_property_notify_event_t*>(ev);
      if (p.state != XCB_PROPERTY_DELETE || p.window != requestor_ || p.atom != property_) return;
      ++asks_;
      const std::string chunk(65'536, 'z');
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor_, property_, utf8_, 8,
                          static_cast<std::uint32_t>(chunk.size()), chunk.data());
    }
    xcb_flush(c_);
  }
  void run() {
    while (!stop_) {
      if (settle_) {
        // A round trip: every event sent before it is queued by its reply.
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c_)) {
          handle(ev);
          free(ev);
        }
        settle_ = false;
      }
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        handle(ev);
        free(ev);
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE, targets_ = XCB_NONE, utf8_ = XCB_NONE, incr_ = XCB_NONE;
  xcb_window_t requestor_ = XCB_NONE;
  xcb_atom_t property_ = XCB_NONE;
  std::atomic<int> asks_{0};
  std::atomic<bool> settle_{false}, stop_{false};
  std::thread thread_;
};

TEST(SystemClipboardX11, AChunkedValueGivenUpAsksItsOwnerForNothingMoreAndLeavesLaterCopiesWhole) {
  NEED_DISPLAY(d);
  Watcher w(d);
  ASSERT_NE(w.clip, nullptr);
  ChunkedOwner owner(d);
  ASSERT_TRUE(owner.ok());
  // The watcher reads the announcement (its deletion asks for the first
  // chunk) and gives the value up as over the cap.
  ASSERT_TRUE(pn::test::eventually([&] { return owner.asks() == 1; }, 30s));
  // The owner goes on waiting to serve its chunks; copies after it are read
  // whole, and none of their reads asks the owner for another chunk (which
  // would land where the next read looks for its answer).
  std::vector<std::string> copied;
  std::vector<std::unique_ptr<test::Child>> copies;
  for (int i = 1; i <= 4; ++i) {
    copied.push_back("copy " + std::to_string(i));
    copies.push_back(d.xclip_in(copied.back()));
    ASSERT_TRUE(pn::test::eventually([&] { return !w.texts().empty() && w.texts().back() == copied.back(); }, 60s))
        << copied.back();
  }
  EXPECT_EQ(w.texts(), copied);
  EXPECT_EQ(owner.asks(), 1);
}

TEST(SystemClipboardX11, AReadWaitsForAnOwnerThatNeverAnswersOnlyAsLongAsAsked) {
  NEED_DISPLAY(d);
  Watcher w(d);
  ASSERT_NE(w.clip, nullptr);
  {
    Watcher silent(d);
    ASSERT_NE(silent.clip, nullptr);
    silent.clip->offer(text_formats("never served"));
    ASSERT_TRUE(pn::test::eventually([&] { return w.count() == 1; }, 10s));
    // Its thread ends; its connection, and so its ownership, stays.
    silent.clip->stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w.clip->read_text(1s), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    silent.clip = nullptr;
  }
  // The watcher goes on with the next copy.
  auto next = d.xclip_in("next");
  ASSERT_TRUE(pn::test::eventually([&] { return w.texts().back() == "next"; }, 10s));
}

// An offer answered on request whose "slow/type" waits until released.
class HeldBackOffer final : public LazyOffer {
 public:
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int waiting = 0;
  std::string image = std::string(300'000, 'p');

  std::optional<std::vector<std::string>> targets() override {
    return std::vector<std::string>{"text/uri-list", "image/png", "slow/type", "refused/type"};
  }
  std::optional<std::string> answer(std::string_view target) override {
    if (target == "image/png") return image;
    if (target == "text/uri-list") return std::string("file:///run/a.png\r\n");
    if (target != "slow/type") return std::nullopt;
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return std::string("came at last");
  }
  int waiting_now() {
    std::lock_guard lock(mutex);
    return waiting;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(SystemClipboardX11, AnOfferAnsweredOnRequestNeverHoldsUpTheClipboardThread) {
  NEED_DISPLAY(d);
  Watcher w(d, 4096);
  ASSERT_NE(w.clip, nullptr);
  auto offer = std::make_shared<HeldBackOffer>();
  w.clip->offer_lazy(offer);
  ASSERT_TRUE(pn::test::eventually(
      [&] { return d.xclip_out("TARGETS") == "TARGETS\ntext/uri-list\nimage/png\nslow/type\nrefused/type\n"; },
      10s));
  // Eight pastes wait for their answers; the clipboard goes on answering,
  // and a ninth request is refused at once rather than queued.
  std::vector<std::unique_ptr<test::Child>> slow;
  for (int i = 0; i < 8; ++i)
    slow.push_back(std::make_unique<test::Child>(
        std::vector<std::string>{"xclip", "-o", "-selection", "clipboard", "-t", "slow/type"},
        std::vector<std::string>{"DISPLAY=" + d.name()}));
  for (auto& c : slow) c->close_stdin();
  ASSERT_TRUE(pn::test::eventually([&] { return offer->waiting_now() == 8; }, 30s)) << offer->waiting_now();
  EXPECT_EQ(d.xclip_out("image/png"), std::nullopt);
  offer->release();
  for (auto& c : slow) EXPECT_EQ(c->output(30s), "came at last");
  // Answers larger than a chunk travel in chunks; a refusal is a refusal.
  EXPECT_EQ(d.xclip_out("image/png"), offer->image);
  EXPECT_EQ(d.xclip_out("text/uri-list"), "file:///run/a.png\r\n");
  EXPECT_EQ(d.xclip_out("refused/type"), std::nullopt);
  EXPECT_EQ(d.xclip_out("UTF8_STRING"), std::nullopt);
  // None of it was another program's copy; the next one is.
  EXPECT_EQ(w.count(), 0u);
  auto next = d.xclip_in("after the offer");
  ASSERT_TRUE(pn::test::eventually([&] { return w.texts() == std::vector<std::string>{"after the offer"}; }, 10s));
}

}  // namespace
}  // namespace pn::desktop::clipboard
