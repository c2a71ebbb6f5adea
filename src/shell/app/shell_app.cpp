/*
 * Runs the GTK side of the program: one WebKit view per configured window, the tray entry and the
 * main loop. Pages load from the embedded table through serve(). A page's call arrives in
 * on_script_message(), which checks the launch key, then sends program commands to the command
 * sink and handles shell operations itself; the answer goes back through the function make_reply()
 * built. Events travel the other way as script, through broadcast() or send_to(). Widgets belong
 * to the UI thread, so work from other threads is posted there. Until set_command_sink() is
 * called, program commands are refused.
 */
#include "shell/app/shell_app.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "clipboard/focus.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/clock/clock.hpp"
#include "shell/app/copy_dialogs.hpp"
#include "shell/app/dialogs.hpp"
#include "shell/app/tray_indicator.hpp"
#include "shell/app/ui_thread.hpp"
#include "shell/bridge/bridge_message.hpp"
#include "shell/clipboard/paste_into.hpp"
#include "shell/config/permissions.hpp"
#include "shell/ui_files/ui_files.hpp"

namespace pn::desktop::app {

namespace {
// No slash at the end: serve() checks the character that follows, and create_windows() adds the
// slash before the page name.
constexpr std::string_view kOriginPrefix = "pellun://app";
}  // namespace

// One window with its view and drag state. Signal handlers hold its raw address, so it lives
// behind a unique_ptr and must not be moved or freed while its widgets can still emit. cfg points
// into the context's window list, which therefore has to stay unchanged.
struct ShellApp::Window {
  ShellApp* app = nullptr;
  const config::WindowConfig* cfg = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // A file drag over the view: its paths, once the data arrived.
  bool file_drag = false;
  bool announced = false;
  // Set by the drop, to keep the delayed leave check from reporting a leave.
  bool dropped = false;
  // The drop came before the paths did; drag-data-received then finishes it.
  bool drop_pending = false;
  std::vector<std::string> paths;
};

namespace {

void open_external(const char* uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    pn::log::warn(log_targets::desktop, "opening a link with the system opener failed: {}",
                  err ? err->message : "unknown error");
    if (err) g_error_free(err);
  }
}

// The page's files, answered from the embedded table; nothing else is ours.
void serve(WebKitURISchemeRequest* req, gpointer data) {
  const auto* table = static_cast<const ui_files::UiFileTable*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(req);
  const bool ours = uri.starts_with(kOriginPrefix) &&
                    (uri.size() == kOriginPrefix.size() || std::string_view("/?#").find(uri[kOriginPrefix.size()]) !=
                                                               std::string_view::npos);
  if (!ours) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of this program");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto answer = ui_files::answer_request(*table, uri.substr(kOriginPrefix.size()));
  if (answer.status != 200) pn::log::warn(log_targets::desktop, "the page asked for a missing file: {}", answer.path);
  // GBytes takes a copy, so the response does not depend on answer, which ends with this function
  // while WebKit may still be reading.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, answer.content_type.c_str());
  // The response takes ownership of these headers, which is why they are missing from the releases
  // below.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(bridge::kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOriginPrefix).c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Navigation stays on our scheme; links the user follows elsewhere go to
// the system opener.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision on a response to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only a navigation inside a view may load an app address; a request for a new window is refused
  // even for one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && bridge::is_app_url(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // The user gesture is required so that a script cannot launch the system opener on its own.
  if (uri != nullptr && bridge::is_external_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
    open_external(uri);
  } else {
    pn::log::info(log_targets::desktop, "blocked a navigation away from the page");
  }
  return TRUE;
}

// Answers a page's request for a new window. Null tells WebKit that no view was made; an external
// link the user clicked goes to the system opener instead.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && bridge::is_external_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
    open_external(uri);
  }
  return nullptr;
}

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The page's pending promise; answered once, on the UI thread.
bridge::ReplyFn make_reply(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  // WebKit lends both objects for the length of the signal, but a command may answer much later,
  // so references are taken here.
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
  };
  // The last copy of the reply function may be dropped on a worker thread. The deleter therefore
  // posts the releases to the UI thread, where the WebKit objects are used.
  auto pending = std::shared_ptr<Pending>(new Pending{reply, ctx}, [](Pending* p) {
    post_to_ui([p] {
      webkit_script_message_reply_unref(p->reply);
      g_object_unref(p->ctx);
      delete p;
    });
  });
  return [pending](std::string json) {
    post_to_ui([pending, json = std::move(json)] {
      JSCValue* v = jsc_value_new_from_json(pending->ctx, json.c_str());
      // Text that yields no value is answered with null, so the page's promise still settles.
      if (v == nullptr) v = jsc_value_new_null(pending->ctx);
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  };
}

// Gives ["/a"] for a dialog answer, or {"paths":["/a"]} for a drag event when with_object is true.
// File names need not be valid UTF-8; the replace handler substitutes bad bytes where dump() would
// otherwise throw.
std::string json_paths(const std::vector<std::string>& paths, bool with_object) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : paths) list.push_back(p);
  if (!with_object) return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::ordered_json o;
  o["paths"] = list;
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_to(ShellApp::Window& w, std::string_view name, const std::string& payload) {
  evaluate(w.view, bridge::event_script(name, payload));
}

bool offers_files(GdkDragContext* ctx) {
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

void reset_drag(ShellApp::Window& w) {
  w.file_drag = w.announced = w.dropped = w.drop_pending = false;
  w.paths.clear();
}

// Files dragged over a view become the shell's drag events with local
// paths; the document never sees them as a browser drop.
void connect_drag_and_drop(ShellApp::Window& w) {
  GtkWidget* view = GTK_WIDGET(w.view);
  // A drag runs motion, data received, then leave or drop. The paths arrive asynchronously, so the
  // drop can come before or after them; the flags in Window make both orders send one drag-enter
  // and one drag-drop.
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) -> gboolean {
                     auto& w = *static_cast<ShellApp::Window*>(data);
                     // Returning FALSE for a drag without files leaves it to WebKit. The first
                     // motion of a file drag clears old state and requests the paths; later
                     // motions find file_drag set and just confirm the copy action.
                     if (!w.file_drag) {
                       if (!offers_files(ctx)) return FALSE;
                       reset_drag(w);
                       w.file_drag = true;
                       gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
                     }
                     gdk_drag_status(ctx, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   &w);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint,
                                  guint time, gpointer data) {
                     auto& w = *static_cast<ShellApp::Window*>(data);
                     if (!w.file_drag) return;
                     // Keeps the signal from WebKit's own handler, which would otherwise act on
                     // data it did not request.
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                     w.paths.clear();
                     gchar** uris = gtk_selection_data_get_uris(sel);
                     for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
                       if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                         w.paths.emplace_back(path);
                         g_free(path);
                       }
                     }
                     g_strfreev(uris);
                     if (!w.announced) {
                       w.announced = true;
                       send_to(w, "shell://drag-enter", json_paths(w.paths, true));
                     }
                     // The drop was waiting for these paths. drag-enter has gone out by now, so
                     // the page sees enter before drop.
                     if (w.drop_pending) {
                       send_to(w, "shell://drag-drop", json_paths(w.paths, true));
                       // Reports success and asks the source not to delete its files, as this was
                       // a copy.
                       gtk_drag_finish(ctx, TRUE, FALSE, time);
                       reset_drag(w);
                     }
                   }),
                   &w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
                     auto& w = *static_cast<ShellApp::Window*>(data);
                     if (!w.file_drag) return;
                     g_signal_stop_emission_by_name(widget, "drag-leave");
                     // A drop also starts with a leave: decide once the loop turns.
                     g_idle_add(
                         +[](gpointer data) -> gboolean {
                           auto& w = *static_cast<ShellApp::Window*>(data);
                           // After a drop that already finished, reset_drag() has cleared
                           // file_drag; after one still waiting for its paths, dropped is set.
                           // Neither is a leave.
                           if (w.file_drag && !w.dropped) {
                             send_to(w, "shell://drag-leave", "null");
                             reset_drag(w);
                           }
                           return G_SOURCE_REMOVE;
                         },
                         &w);
                   }),
                   &w);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) -> gboolean {
                     auto& w = *static_cast<ShellApp::Window*>(data);
                     if (!w.file_drag) return FALSE;
                     w.dropped = true;
                     // With the paths already here the drop completes at once; otherwise they are
                     // requested again and drag-data-received completes it.
                     if (w.announced) {
                       send_to(w, "shell://drag-drop", json_paths(w.paths, true));
                       gtk_drag_finish(ctx, TRUE, FALSE, time);
                       reset_drag(w);
                     } else {
                       w.drop_pending = true;
                       gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
                     }
                     return TRUE;
                   }),
                   &w);
}

GdkPixbuf* icon_pixbuf(const config::Icon& icon) {
  // The pixbuf borrows the pixels without copying, so icon.rgba has to outlive it and the windows
  // that use it. Rows are packed at four bytes a pixel: a 32-pixel width gives a stride of 128.
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                  icon.width * 4, nullptr, nullptr);
}

}  // namespace

ShellApp::ShellApp(const config::AppContext& context, ShellOptions options, std::string invoke_key)
    : context_(context),
      options_(std::move(options)),
      key_(std::move(invoke_key)) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options_.web_data_dir.c_str(), "base-cache-directory", options_.web_cache_dir.c_str(),
      nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // serve() gets the file table as its data. The cast is there because gpointer is not const;
  // serve() reads it as const, and the null destroy notify means WebKit does not free it.
  webkit_web_context_register_uri_scheme(web_context_, std::string(config::kScheme).c_str(), serve,
                                         const_cast<ui_files::UiFileTable*>(context_.ui_files), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(config::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(config::kScheme).c_str());
  // Streamed pastes of remote files show their copy dialog in this program's windows.
  clipboard::set_dialog_facility(std::make_shared<GtkCopyDialogs>());
}

ShellApp::~ShellApp() {
  // The windows go while their Window records still exist, because destroying a widget can emit
  // signals into handlers that hold those addresses.
  for (auto& w : windows_) {
    if (w->window) gtk_widget_destroy(w->window);
  }
  if (web_context_) g_object_unref(web_context_);
}

void ShellApp::set_command_sink(std::shared_ptr<bridge::CommandSink> sink) { sink_ = std::move(sink); }

std::shared_ptr<tray::TrayHost> ShellApp::tray_host() {
  // tray_host_ is the locked copy of tray_ for callers off the UI thread; tray_ itself is used
  // without a lock in UI callbacks.
  std::lock_guard lock(tray_host_mutex_);
  return tray_host_;
}

namespace {
// The window's own background, in the page's colour, under the view.
void paint_background(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = fmt::format("window {{ background-color: {}; }}", config::kBackgroundColour);
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}
}  // namespace

// Null for an unknown label, which the callers have to handle.
ShellApp::Window* ShellApp::find(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

void ShellApp::create_windows() {
  GdkPixbuf* icon = icon_pixbuf(context_.default_window_icon);
  gtk_window_set_default_icon(icon);
  for (const auto& cfg : context_.windows) {
    auto w = std::make_unique<Window>();
    w->app = this;
    w->cfg = &cfg;
    w->label = std::string(cfg.label);
    w->ucm = webkit_user_content_manager_new();
    // The bridge script carries the launch key, so it is injected in the top frame of this
    // program's own pages and not in subframes or other origins.
    const char* allow[] = {"pellun://app/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge::bridge_script(w->label, key_).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->ucm, script);
    webkit_user_script_unref(script);
    // Connected before the handler name is registered, so no message can come in unheard.
    g_signal_connect(w->ucm, "script-message-with-reply-received::pellun",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       auto& w = *static_cast<Window*>(data);
                       gchar* json = jsc_value_to_json(value, 0);
                       // A value without a JSON form becomes an empty string, which
                       // bridge::read_message() has to judge.
                       std::string text = json != nullptr ? json : "";
                       g_free(json);
                       w.app->on_script_message(w, std::move(text), reply, jsc_value_get_context(value));
                       // TRUE marks the message as handled; the reply may follow later.
                       return TRUE;
                     }),
                     w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "pellun", nullptr);

    // Context and content manager can be given at construction only, hence g_object_new with
    // properties.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                           w->ucm, nullptr));
    // The page's background from the start, not a light view before its first paint.
    GdkRGBA background{};
    if (gdk_rgba_parse(&background, std::string(config::kBackgroundColour).c_str()))
      webkit_web_view_set_background_color(w->view, &background);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       pn::log::info(log_targets::desktop, "window {} finished loading {}",
                                     static_cast<Window*>(data)->label, webkit_web_view_get_uri(view));
                     }),
                     w.get());
    g_signal_connect(w->view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
                       pn::log::warn(log_targets::desktop, "the web process of window {} ended; reloading its page",
                                     static_cast<Window*>(data)->label);
                       webkit_web_view_reload(view);
                     }),
                     w.get());
    if (cfg.file_drop) connect_drag_and_drop(*w);
    // The page's alert() and confirm() become native message boxes.
    g_signal_connect(w->view, "script-dialog",
                     G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
                       const auto type = webkit_script_dialog_get_dialog_type(dialog);
                       // Other kinds, such as prompt(), keep WebKit's own handling.
                       if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
                       auto& w = *static_cast<Window*>(data);
                       const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
                       bridge::MessageDialogCall call;
                       call.title = std::string(config::kProductName);
                       call.message = webkit_script_dialog_get_message(dialog);
                       call.kind = "info";
                       if (confirm) call.cancel_label = "Cancel";
                       // The box answers after this handler has returned. The reference keeps the
                       // dialog alive until then, and the page's script stays suspended until the
                       // close call.
                       webkit_script_dialog_ref(dialog);
                       // w.window is created further down but read here when a dialog opens, by
                       // which time it is set.
                       show_message_dialog(GTK_WINDOW(w.window), call, [dialog, confirm](bool ok) {
                         if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, ok ? TRUE : FALSE);
                         webkit_script_dialog_close(dialog);
                         webkit_script_dialog_unref(dialog);
                       });
                       return TRUE;
                     }),
                     w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    paint_background(w->window);
    gtk_window_set_title(win, std::string(cfg.title).c_str());
    gtk_window_set_role(win, w->label.c_str());
    gtk_window_set_icon(win, icon);
    gtk_window_set_resizable(win, cfg.resizable ? TRUE : FALSE);
    // A window that cannot be resized shrinks to what its child asks for, so in that case the size
    // is requested on the view.
    if (cfg.resizable) {
      gtk_window_set_default_size(win, cfg.width, cfg.height);
    } else {
      gtk_widget_set_size_request(GTK_WIDGET(w->view), cfg.width, cfg.height);
    }
    gtk_window_set_keep_above(win, cfg.always_on_top ? TRUE : FALSE);
    gtk_window_set_decorated(win, cfg.decorations ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(win, cfg.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_accept_focus(win, cfg.focus ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto& w = *static_cast<Window*>(data);
                       // The quit guard decides from the label, whether the tray is installed and
                       // visible, and the quit-on-close setting. TRUE keeps GTK from destroying
                       // the window; FALSE lets the close go through.
                       const auto action = quit_guard::on_close_requested(
                           w.label, {tray_installed().load(), w.app->tray_ && w.app->tray_->visible(),
                                     quit_on_close().load()});
                       switch (action) {
                         case quit_guard::CloseAction::Hide:
                           gtk_widget_hide(w.window);
                           return TRUE;
                         case quit_guard::CloseAction::RequestQuit:
                           w.app->request_quit();
                           return TRUE;
                         case quit_guard::CloseAction::Close:
                           return FALSE;
                       }
                       return TRUE;
                     }),
                     w.get());
    // Serves both focus signals and tells them apart by event->in. FALSE lets GTK's own focus
    // handling run after it.
    auto focus = +[](GtkWidget*, GdkEventFocus* event, gpointer data) -> gboolean {
      auto& w = *static_cast<Window*>(data);
      const bool focused = event->in != 0;
      quit_guard::on_focus_changed(focused, *system_clock());
      clipboard::on_focus_changed(focused, system_clock()->unix_now_ms());
      send_to(w, "shell://focus", focused ? R"({"focused":true})" : R"({"focused":false})");
      return FALSE;
    };
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(focus), w.get());
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(focus), w.get());

    // Showing the window does not show its child, so the view is shown by itself.
    gtk_widget_show(GTK_WIDGET(w->view));
    // A hidden window still exists: realised, not mapped.
    gtk_widget_realize(w->window);
    if (cfg.visible) gtk_widget_show(w->window);
    webkit_web_view_load_uri(w->view, fmt::format("{}/{}", kOriginPrefix, cfg.page).c_str());
    // Moves the pointer and not the record, so the addresses given to the signal handlers stay
    // valid.
    windows_.push_back(std::move(w));
  }
  g_object_unref(icon);
}

void ShellApp::setup_hook() {
  // The entry is built once a status-notifier host listens on the session
  // bus: without one there is nowhere to show it, and the indicator's own
  // fallback for that case reads past an array it is handed.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    pn::log::warn(log_targets::desktop, "tray unavailable: no session bus ({})", err ? err->message : "unknown error");
    if (err) g_error_free(err);
  } else {
    g_bus_watch_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          auto* self = static_cast<ShellApp*>(data);
          // The watcher can leave and come back on the bus; the entry built at its first
          // appearance is kept. After a failed build tray_ is still empty, so the next appearance
          // tries again.
          if (self->tray_) return;
          auto tray = TrayIndicator::create(self->options_.private_dir, self->context_.default_window_icon, *self);
          if (!tray) {
            pn::log::warn(log_targets::desktop, "tray unavailable: {}", tray.error().display());
            return;
          }
          self->tray_ = std::move(*tray);
          {
            std::lock_guard lock(self->tray_host_mutex_);
            self->tray_host_ = self->tray_;
          }
          // Set last, once tray_ can answer: a close request reads the flag together with
          // tray_->visible().
          tray_installed().store(true);
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          if (!static_cast<ShellApp*>(data)->tray_)
            pn::log::info(log_targets::desktop, "no tray host on the session bus yet");
        },
        this, nullptr);
    // The watch holds its own reference to the connection.
    g_object_unref(bus);
  }
  // The running-transfer subscription: broadcast() feeds the listener.
}

namespace {

// One line on standard output, written at once so the log's lines cannot
// split it.
void print_hook_answer(const nlohmann::ordered_json& answer) {
  const std::string line =
      "pn-test-hook " + answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // write() bypasses stdio's buffer, so text already in it goes out first and keeps its place.
  std::fflush(stdout);
  std::size_t done = 0;
  while (done < line.size()) {
    // write() may take part of the line: if 60 of 100 bytes go, the next round starts at offset 60
    // with 40 left.
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Carries a line's id to the completion callback, which owns and frees it. Scripts finish
// asynchronously, so answers can come in another order than the lines, and the id pairs them.
struct HookCall {
  std::int64_t id;
};

}  // namespace

// The black-box tests' way into the pages, and only theirs: it is started
// only when the environment has PN_TEST_PAGE_HOOK=1, and reads nothing but
// this process's standard input, which no page, web origin or peer can
// reach. Each line is {"id":N,"window":"main","script":"..."}; the script
// runs in an isolated world of that window's page, so it sees the document
// (to press the screens' own buttons, read what they show) but not the
// bridge or its key. The answer: `pn-test-hook {"id":N,"ok":..,"value"|"error":..}`.
void ShellApp::start_test_hook() {
  pn::log::warn(log_targets::desktop, "the test hook is on: scripts from standard input run in the pages");
  GIOChannel* channel = g_io_channel_unix_new(STDIN_FILENO);
  // A null encoding reads raw bytes. GLib would otherwise check for UTF-8 and fail the read; this
  // way bad text reaches the JSON parser and gets an error answer.
  g_io_channel_set_encoding(channel, nullptr, nullptr);
  g_io_add_watch(
      channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](GIOChannel* ch, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<ShellApp*>(data);
        gchar* raw = nullptr;
        gsize len = 0;
        // End of input or a read error ends the watch for good.
        if (g_io_channel_read_line(ch, &raw, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
          g_free(raw);
          return G_SOURCE_REMOVE;  // the test closed its end
        }
        const std::string text(raw, len);
        g_free(raw);
        // Parsing does not throw here: bad JSON gives a value that is no object, so the line is
        // answered as malformed with id -1.
        const auto msg = nlohmann::json::parse(text, nullptr, false);
        std::int64_t id = -1;
        if (msg.is_object() && msg.contains("id") && msg["id"].is_number_integer()) id = msg["id"].get<std::int64_t>();
        nlohmann::ordered_json answer;
        answer["id"] = id;
        if (!msg.is_object() || !msg.contains("window") || !msg["window"].is_string() || !msg.contains("script") ||
            !msg["script"].is_string()) {
          answer["ok"] = false;
          answer["error"] = "a hook line is {\"id\":N,\"window\":\"main\",\"script\":\"...\"}";
          print_hook_answer(answer);
          return G_SOURCE_CONTINUE;
        }
        Window* w = self->find(msg["window"].get<std::string>());
        if (w == nullptr) {
          answer["ok"] = false;
          answer["error"] = "no such window";
          print_hook_answer(answer);
          return G_SOURCE_CONTINUE;
        }
        const std::string script = msg["script"].get<std::string>();
        webkit_web_view_evaluate_javascript(
            w->view, script.c_str(), static_cast<gssize>(script.size()), "pellun-test-hook", "pellun-test-hook",
            nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
              std::unique_ptr<HookCall> call(static_cast<HookCall*>(data));
              nlohmann::ordered_json answer;
              answer["id"] = call->id;
              GError* err = nullptr;
              JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
              if (value == nullptr) {
                answer["ok"] = false;
                answer["error"] = err != nullptr ? err->message : "the script failed";
                if (err) g_error_free(err);
              } else {
                gchar* json = jsc_value_to_json(value, 0);
                answer["ok"] = true;
                // A result such as undefined has no JSON text and is reported as null.
                answer["value"] = json != nullptr ? nlohmann::ordered_json::parse(json, nullptr, false)
                                                  : nlohmann::ordered_json(nullptr);
                g_free(json);
                g_object_unref(value);
              }
              print_hook_answer(answer);
            },
            new HookCall{id});
        return G_SOURCE_CONTINUE;
      },
      this);
  // The watch keeps the channel alive.
  g_io_channel_unref(channel);
}

int ShellApp::run() {
  gtk_main();
  return exit_code_;
}

void ShellApp::broadcast(std::string name, std::string payload_json) {
  // The quit guard learns of running transfers at once, on the caller's thread, and not when the
  // posted script runs. This must come before the payload is moved into the lambda.
  if (name == "ui://running-transfers") quit_guard::running_transfer_listener(payload_json);
  post_to_ui([this, name = std::move(name), payload = std::move(payload_json)] {
    const std::string script = bridge::event_script(name, payload);
    for (auto& w : windows_) evaluate(w->view, script);
  });
}

void ShellApp::on_script_message(Window& w, std::string json, WebKitScriptMessageReply* reply, JSCContext* ctx) {
  auto message = bridge::read_message(json, key_);
  // This returns before make_reply(), so a message without the key gets no answer through the
  // bridge.
  if (std::holds_alternative<bridge::Dropped>(message)) {
    // The key itself stays out of the output: it is what guards the bridge.
    std::fprintf(stderr, "[pellun] dropped a call from the page of window %s: it did not carry this launch's key\n",
                 w.label.c_str());
    return;
  }
  auto answer = make_reply(reply, ctx);
  if (auto* refused = std::get_if<bridge::Refused>(&message)) {
    answer(bridge::reply_error(refused->message));
    return;
  }
  auto& call = std::get<bridge::Call>(message);
  const char* uri = webkit_web_view_get_uri(w.view);
  // Judged by the address the view shows now, not the one it showed when the script was injected.
  const bool local = uri != nullptr && bridge::is_app_url(uri);
  const std::string op(bridge::operation_of(call));

  // Program commands leave here for the sink. An invoke that names a shell operation is not one of
  // them and goes on to the permission check below.
  if (auto* invoke = std::get_if<bridge::InvokeCall>(&call); invoke != nullptr && !bridge::is_shell_operation(op)) {
    if (!local) {
      answer(bridge::reply_error(fmt::format("Command {} not allowed by ACL", op)));
      return;
    }
    pn::log::debug(log_targets::desktop, "window {} invoked {}", w.label, op);
    if (!sink_) {
      answer(bridge::reply_error("the program's commands are not available"));
      return;
    }
    // The outcome only, never the value: results can hold what the log must not.
    auto logged = [answer = std::move(answer), label = w.label, op](std::string reply) {
      pn::log::debug(log_targets::desktop, "window {}: {} answered {}", label, op, bridge::reply_outcome(reply));
      answer(std::move(reply));
    };
    sink_->invoke(std::move(invoke->cmd), w.label, std::move(invoke->args), std::move(logged));
    return;
  }
  // Emits, dialogs and window queries pass this check before anything is done; a denial is a text
  // that goes back as the error.
  if (auto denied = config::check_shell_operation(op, w.label, local)) {
    answer(bridge::reply_error(*denied));
    return;
  }
  GtkWindow* win = GTK_WINDOW(w.window);
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, bridge::EmitCall>) {
          broadcast(c.event, c.payload_json);
          answer(bridge::reply_ok(nullptr));
        } else if constexpr (std::is_same_v<T, bridge::MessageDialogCall>) {
          // The reply comes when the box closes, after this function has returned, so the lambda
          // keeps a copy of answer and nothing from this frame.
          show_message_dialog(win, c, [answer](bool ok) { answer(bridge::reply_ok(ok)); });
        } else if constexpr (std::is_same_v<T, bridge::OpenDialogCall>) {
          show_open_dialog(win, c, [answer](std::optional<std::vector<std::string>> paths) {
            // Cancelling answers null and a choice an array, for example ["/a","/b"], so the page
            // can tell them apart.
            answer(paths ? bridge::reply_ok(nlohmann::ordered_json::parse(json_paths(*paths, false)))
                         : bridge::reply_ok(nullptr));
          });
        } else {
          // The granted queries the shell answers itself.
          if (op == "window:hide") {
            gtk_widget_hide(w.window);
            answer(bridge::reply_ok(nullptr));
          } else if (op == "window:title") {
            answer(bridge::reply_ok(gtk_window_get_title(win)));
          } else if (op == "window:is_visible") {
            answer(bridge::reply_ok(gtk_widget_get_visible(w.window) != FALSE));
          } else if (op == "window:is_focused") {
            answer(bridge::reply_ok(gtk_window_is_active(win) != FALSE));
          } else if (op == "app:name") {
            answer(bridge::reply_ok(std::string(config::kProductName)));
          } else if (op == "app:version") {
            answer(bridge::reply_ok(std::string(config::kVersion)));
          } else if (op == "app:identifier") {
            answer(bridge::reply_ok(std::string(config::kIdentifier)));
          } else {
            // Reached by an operation that passed the check but has no branch above.
            answer(bridge::reply_error(fmt::format("Command {} not found", op)));
          }
        }
      },
      call);
}

void ShellApp::ask(std::function<void(bool quit)> answer) {
  // Without a main window the question opens with no parent.
  Window* main = find("main");
  ask_quit(main ? GTK_WINDOW(main->window) : nullptr, std::move(answer));
}

void ShellApp::exit_app(int code) {
  post_to_ui([this, code] {
    // Stored before the loop is stopped, since run() reads it as soon as gtk_main() returns.
    exit_code_ = code;
    gtk_main_quit();
  });
}

void ShellApp::show_window(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_widget_show(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
}

void ShellApp::request_quit() { quit_guard::request_quit(*this); }

void ShellApp::emit(std::string_view event, std::string payload_json) {
  broadcast(std::string(event), std::move(payload_json));
}

void ShellApp::admit_paste(const std::string& folder) { clipboard::paste_into::admit_paste_request(folder); }

std::vector<SecondInstanceHost::Failure> ShellApp::raise_main_window() {
  // GTK's requests report no failure of their own.
  Window* w = find("main");
  if (w == nullptr) return {};
  // GTK is called directly here, so the caller has to be on the UI thread;
  // ShellAppHandle::show_main_window() posts the call for that reason. An empty list means no
  // failure, also when there is no main window.
  gtk_widget_show(w->window);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

}  // namespace pn::desktop::app
