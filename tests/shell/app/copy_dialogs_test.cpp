// The copy progress dialog in the real window layer, on a display: a copy
// that stalls shows "pellun" with "Copying <path>" after 500 ms and follows
// its progress; Cancel cancels the copy and closes the window; a copy done
// in time shows nothing; the last stream letting go closes it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/clock/clock.hpp"
#include "shell/app/copy_dialogs.hpp"
#include "shell/app/ui_thread.hpp"

namespace pn::desktop::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPath = "/run/user/0/pellun/Clipboard/3/report.bin";

GtkWindow* shown_copy_dialog() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && t != nullptr && std::string_view(t) == "pellun")
      found = w;
  }
  g_list_free(all);
  return found;
}

// The dialog's line and progress bar.
struct Parts {
  std::string line;
  double fraction = -1;
};

Parts parts_of(GtkWindow* w) {
  Parts p;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(w))));
  for (GList* l = children; l != nullptr; l = l->next) {
    if (GTK_IS_LABEL(l->data)) p.line = gtk_label_get_text(GTK_LABEL(l->data));
    if (GTK_IS_PROGRESS_BAR(l->data)) p.fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(l->data));
  }
  g_list_free(children);
  return p;
}

// Runs the main loop, calling `tick` every 20 ms until it answers true, or
// for at most 60 s; true when `tick` finished.
bool run_until(const std::function<bool()>& tick) {
  struct Ctx {
    const std::function<bool()>& tick;
    Clock::time_point deadline;
    bool done = false;
  } ctx{tick, Clock::now() + 60s};
  g_timeout_add(
      20,
      +[](gpointer data) -> gboolean {
        auto& c = *static_cast<Ctx*>(data);
        if (c.tick()) c.done = true;
        if (c.done || Clock::now() > c.deadline) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &ctx);
  gtk_main();
  return ctx.done;
}

class CopyDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    mark_ui_thread();
  }
  std::shared_ptr<GtkCopyDialogs> facility = std::make_shared<GtkCopyDialogs>();
};

TEST_F(CopyDialogs, AStalledCopyShowsItsDialogAndCancelEndsIt) {
  auto copy = std::make_unique<clipboard::CopyDialog>(kPath, 1000, system_clock(), facility);
  const auto asked = Clock::now();
  copy->request_show();
  copy->set_delivered(250);
  Clock::duration shown_after{};
  ASSERT_TRUE(run_until([&] {
    if (shown_copy_dialog() == nullptr) return false;
    shown_after = Clock::now() - asked;
    return true;
  }));
  EXPECT_GE(shown_after, 499ms);  // the clock counts whole milliseconds
  ASSERT_TRUE(run_until([&] { return parts_of(shown_copy_dialog()).fraction == 0.25; }))
      << parts_of(shown_copy_dialog()).fraction;
  EXPECT_EQ(parts_of(shown_copy_dialog()).line, std::string("Copying ") + kPath);
  copy->set_delivered(600);
  ASSERT_TRUE(run_until([&] { return parts_of(shown_copy_dialog()).fraction == 0.6; }));

  EXPECT_FALSE(copy->cancelled());
  gtk_dialog_response(GTK_DIALOG(shown_copy_dialog()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(run_until([&] { return copy->cancelled() && shown_copy_dialog() == nullptr; }));
}

TEST_F(CopyDialogs, ACopyDoneInTimeShowsNothingAndALetGoCopyClosesIt) {
  {
    clipboard::CopyDialog quick(kPath, 1000, system_clock(), facility);
    quick.request_show();
    quick.set_delivered(1000);
    const auto until = Clock::now() + 1500ms;
    bool seen = false;
    ASSERT_TRUE(run_until([&] {
      seen = seen || shown_copy_dialog() != nullptr;
      return Clock::now() > until;
    }));
    EXPECT_FALSE(seen);
  }
  auto stalled = std::make_unique<clipboard::CopyDialog>(kPath, 1000, system_clock(), facility);
  stalled->request_show();
  ASSERT_TRUE(run_until([&] { return shown_copy_dialog() != nullptr; }));
  stalled.reset();
  ASSERT_TRUE(run_until([&] { return shown_copy_dialog() == nullptr; }));
}

}  // namespace
}  // namespace pn::desktop::app
