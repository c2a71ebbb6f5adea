// The quit guard in the real window layer, on a display: closing `main`
// while a page reports a running transfer asks first, and only "Quit
// anyway" ends the program.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/app/shell_app.hpp"
#include "shell/app/ui_thread.hpp"
#include "shell/bridge/bridge_message.hpp"
#include "shell/config/app_context.hpp"
#include "shell/quit_guard/quit_guard.hpp"
#include "shell/ui_files/ui_files.hpp"
#include "support/temp_dir.hpp"

namespace pn::desktop::app {
namespace {

using Clock = std::chrono::steady_clock;

// Only the list itself is freed. The windows in it are borrowed, so the result carries no
// reference and is valid only while GTK keeps the window.
GtkWindow* toplevel_where(const std::function<bool(GtkWindow*)>& pred) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (pred(w)) found = w;
  }
  g_list_free(all);
  return found;
}

GtkWindow* window_with_role(const char* role) {
  return toplevel_where([role](GtkWindow* w) {
    // A window without a role gives null, which must not reach string_view.
    const char* r = gtk_window_get_role(w);
    return r != nullptr && std::string_view(r) == role;
  });
}

GtkDialog* quit_dialog() {
  GtkWindow* w = toplevel_where([](GtkWindow* w) {
    const char* t = gtk_window_get_title(w);
    // A hidden dialog does not count, so an answered one that is merely hidden is not mistaken for
    // a new question.
    return GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && t != nullptr &&
           std::string_view(t) == quit_guard::kDialogTitle;
  });
  return w ? GTK_DIALOG(w) : nullptr;
}

std::string button_label(GtkDialog* d, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(d, response);
  // A missing button gives an empty text, so the comparison of labels fails instead of the test
  // crashing.
  return b ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

// Runs the program's loop while `step` is called every 50 ms; `step`
// answers false once it is done waiting for something. The loop ends when
// the program quits, or after 60 s.
struct Session {
  // Members are built in this order and destroyed in reverse: app needs dir and context for its
  // construction, and it is gone before the temporary directory is.
  test::TempDir dir;
  config::AppContext context = config::generated_context(ui_files::embedded_ui_files());
  ShellApp app{context, {dir / "web", dir / "web-cache", dir / "private"}, bridge::new_invoke_key()};
  bool timed_out = false;

  // The windows exist before the loop runs, which lets a test look up "main" and keep the pointer
  // before calling run().
  Session() { app.create_windows(); }

  int run(std::function<void()> tick) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    struct Ctx {
      std::function<void()> tick;
      Clock::time_point deadline;
      // Points at the member, so the timer callback can report the timeout to the session.
      bool* timed_out;
    } ctx{std::move(tick), deadline, &timed_out};
    const guint source = g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
          auto& c = *static_cast<Ctx*>(data);
          if (Clock::now() > c.deadline) {
            *c.timed_out = true;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          }
          // The callback returns nothing and is called again on each tick until the loop ends, so
          // it has to keep track of its own progress.
          c.tick();
          return G_SOURCE_CONTINUE;
        },
        &ctx);
    const int code = app.run();
    // ctx lives on this stack frame, so the timer must not outlive it. After a timeout the
    // callback has already removed its source by its return value, and removing it twice would
    // make GLib complain.
    if (!timed_out) g_source_remove(source);
    return code;
  }
};

class QuitGuardDialog : public ::testing::Test {
 protected:
  // The environment is set first because GTK picks its display backend while it initialises. The
  // thread marked here is the one that later creates the windows and runs the loop.
  static void SetUpTestSuite() {
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    mark_ui_thread();
  }
};

TEST_F(QuitGuardDialog, ClosingMainWithARunningTransferAsksAndOnlyQuitAnywayEnds) {
  Session s;
  s.app.broadcast("ui://running-transfers", R"({"label":"main","running":1})");
  GtkWindow* main = window_with_role("main");
  ASSERT_NE(main, nullptr);

  // Step 0 closes the window, 1 waits for the dialog and cancels, 2 lets time pass and closes
  // again, 3 waits for the second dialog and accepts, and 4 idles until the loop ends. If the run
  // times out, the step names the place where it stuck.
  int step = 0, asked = 0;
  Clock::time_point kept;
  std::vector<std::string> labels;
  bool main_stayed = false;
  const int code = s.run([&] {
    switch (step) {
      case 0:
        gtk_window_close(main);
        step = 1;
        break;
      case 1:
      case 3:
        // The dialog need not be there on the first look; without it the step stays the same and
        // the next tick, 50 ms later, tries again.
        if (GtkDialog* d = quit_dialog()) {
          ++asked;
          labels = {button_label(d, GTK_RESPONSE_CANCEL), button_label(d, GTK_RESPONSE_ACCEPT)};
          if (step == 1) {
            gtk_dialog_response(d, GTK_RESPONSE_CANCEL);
            kept = Clock::now();
            step = 2;
          } else {
            gtk_dialog_response(d, GTK_RESPONSE_ACCEPT);
            step = 4;
          }
        }
        break;
      case 2:
        // "Keep transferring": the program and its window stay.
        if (Clock::now() - kept < std::chrono::milliseconds(500)) break;
        // If cancelling had ended the program, the loop would have returned during the half second
        // before this, leaving asked at 1 and main_stayed false.
        main_stayed = gtk_widget_get_visible(GTK_WIDGET(main)) != FALSE;
        gtk_window_close(main);
        step = 3;
        break;
      default:
        break;
    }
  });
  ASSERT_FALSE(s.timed_out) << "stopped at step " << step;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(main_stayed);
  EXPECT_EQ(labels, (std::vector<std::string>{std::string(quit_guard::kKeepTransferring),
                                              std::string(quit_guard::kQuitAnyway)}));
}

TEST_F(QuitGuardDialog, OnceTheTransfersHaveEndedClosingQuitsWithoutAsking) {
  Session s;
  s.app.broadcast("ui://running-transfers", R"({"label":"main","running":2})");
  // Same label, new count: the 0 has to replace the earlier 2 rather than add to it.
  s.app.broadcast("ui://running-transfers", R"({"label":"main","running":0})");
  GtkWindow* main = window_with_role("main");
  ASSERT_NE(main, nullptr);
  bool closed = false, asked = false;
  const int code = s.run([&] {
    if (quit_dialog() != nullptr) {
      asked = true;
      // An unexpected dialog is accepted so that the run ends soon and fails on `asked`, instead
      // of sitting until the timeout.
      gtk_dialog_response(quit_dialog(), GTK_RESPONSE_ACCEPT);
    }
    // Ticks go on after the close, so the flag keeps the window from being closed a second time
    // through a pointer that may be stale by then.
    if (!closed) {
      closed = true;
      gtk_window_close(main);
    }
  });
  ASSERT_FALSE(s.timed_out);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace pn::desktop::app
