// Desktop notifications against a small notification server of our own on
// the test's session bus, run on a thread of its own (the client call waits
// for the server's answer).

#include "shell/app/notifications.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace pn::desktop::app {
namespace {

// The handler below reads its arguments by position, so the order of the inputs here has to match
// its indexes: 0 application name, 1 replaced id, 2 icon, 3 summary, 4 body. The single output of
// type u is the id that Notify answers with.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// The defaulted comparison lets the test check the whole list of notifications, order included, in
// one expectation.
struct Shown {
  std::string app_name, summary, body;
  friend bool operator==(const Shown&, const Shown&) = default;
};

// The object lives on two threads: the test's, and the one that runs run(). mutex_ guards state_
// and shown_. loop_ is set before state_ leaves Starting, so once the constructor has returned the
// test thread can use it.
class FakeServer {
 public:
  FakeServer() {
    // Started in the constructor body, not in an initialiser, because run() uses members that are
    // declared after thread_.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // Failed ends the wait as well, so a broken bus does not hang the test. The caller has to ask
    // serving() before it relies on the server.
    cv_.wait(lock, [&] { return state_ != State::Starting; });
  }
  ~FakeServer() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool serving() {
    std::lock_guard lock(mutex_);
    return state_ == State::Serving;
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    // A copy is handed out under the lock, since the server thread may append while the test
    // compares.
    return shown_;
  }

 private:
  enum class State { Starting, Serving, Failed };

  void run() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers calls for a registered object to the thread-default context of the
    // registering thread. The push therefore has to come before the registration, and loop_ has to
    // run this same context.
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The callback is a plain function pointer and can capture nothing; the server object reaches
    // it as the user data given at registration.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* call, gpointer data) {
          auto* self = static_cast<FakeServer*>(data);
          const std::string_view m = method;
          if (m == "Notify") {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            // The & in the format borrows the text from params without copying it. The Shown entry
            // made below copies the strings, so nothing points into params after the call.
            g_variant_get_child(params, 0, "&s", &app);
            g_variant_get_child(params, 1, "u", &replaces);
            g_variant_get_child(params, 2, "&s", &icon);
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            guint32 id = 0;
            {
              std::lock_guard lock(self->mutex_);
              self->shown_.push_back({app, summary, body});
              // The id is the new length of the list: the first notification gets 1, the second 2,
              // and 0 is never given out.
              id = static_cast<guint32>(self->shown_.size());
            }
            // The entry is stored before the answer goes out, so when the client's waiting call
            // returns, shown() already holds it and the test needs no wait of its own.
            g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
          } else if (m == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
          } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "fake", "pellun-tests", "1", "1.2"));
          } else {
            // CloseNotification lands here. It has no output, and a null value sends an empty
            // reply.
            g_dbus_method_invocation_return_value(call, nullptr);
          }
        },
        nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name owned also
    // finds the object behind it. A registration id of 0 means failure.
    bool ok = bus != nullptr && info != nullptr &&
              g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                                this, nullptr, nullptr) != 0;
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      // Starting at 0 makes a failed or timed-out call count the same as a refusal, because only 1
      // passes the check below.
      guint32 reply = 0;
      if (r != nullptr) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      ok = reply == 1;  // primary owner
    }
    {
      std::lock_guard lock(mutex_);
      state_ = ok ? State::Serving : State::Failed;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (info) g_dbus_node_info_unref(info);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  std::vector<Shown> shown_;
};

TEST(Notifications, ShowUnderTheAppIdentifierWithTheProductNameAsDefaultTitle) {
  ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  // This has to run before init_notifications(), as it checks the state in which nothing is set
  // up.
  EXPECT_FALSE(show_notification(std::nullopt, "too early").has_value()) << "nothing is started yet";
  ASSERT_TRUE(init_notifications());

  // The server starts only after the initialisation, so init_notifications() has to succeed
  // without this server on the bus.
  FakeServer server;
  ASSERT_TRUE(server.serving());
  ASSERT_TRUE(show_notification(std::nullopt, "3 files received").has_value());
  ASSERT_TRUE(show_notification(std::string("Clipboard"), "Text from laptop").has_value());
  // Without a title the summary becomes "pellun"; a given title replaces it. The application name
  // stays the same in both cases.
  EXPECT_EQ(server.shown(), (std::vector<Shown>{{"com.pellun.app", "pellun", "3 files received"},
                                                {"com.pellun.app", "Clipboard", "Text from laptop"}}));
}

}  // namespace
}  // namespace pn::desktop::app
