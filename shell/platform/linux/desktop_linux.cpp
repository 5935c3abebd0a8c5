#include "shell/platform/linux/desktop_linux.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <functional>
#include <future>
#include <map>
#include <memory>

#include "base/files.h"
#include "base/log.h"
#include "shell/app.h"
#include "shell/bridge/bridge.h"
#include "shell/desktop.h"

namespace tamsell::shell::linuxdesk {

namespace {

GtkApplication* gApp = nullptr;

// ---- running code on the main (GTK) thread ----------------------------------------------------

// The thread that runs GTK: the process's first thread, which registers the
// application and runs its loop.
std::thread::id gMainThread;

bool onMainThread() { return std::this_thread::get_id() == gMainThread; }

// Work for GTK from another thread is always queued for the main loop. (Invoking
// on the default context would run it right here whenever the loop isn't holding
// the context, as before it starts: GTK calls from two threads at once.)
void onMain(std::function<void()> f) {
  if (onMainThread()) {
    f();
    return;
  }
  auto* task = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

template <typename T>
T onMainWait(std::function<T()> f) {
  if (onMainThread()) return f();
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  onMain([f = std::move(f), done] { done->set_value(f()); });
  return result.get();
}

// An older system tray (XEmbed) on X11, where the indicator shows itself as
// a status icon instead. (At the end of the file: Xlib's macros clash.)
bool xembedTrayPresent();

GdkRGBA rgba(const std::string& hex) {
  GdkRGBA c{1, 1, 1, 1};
  if (!gdk_rgba_parse(&c, hex.c_str())) c = GdkRGBA{1, 1, 1, 1};
  c.alpha = 1;
  return c;
}

// ---- the desktop ---------------------------------------------------------------------------------

class LinuxDesktop final : public Desktop, public TraySurface, public NotificationService {
 public:
  LinuxDesktop(App& app, Bridge& bridge) : app_(app), bridge_(bridge) {}
  ~LinuxDesktop() override {
    std::error_code ec;
    if (!iconDir_.empty()) fs::remove_all(iconDir_, ec);
  }

  // Called on the application's "startup": the system's theme first (the
  // windows and the tray icon are made for it), windows (hidden), tray,
  // notifications, the tray host and sleep.
  void build() {
    GError* err = nullptr;
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (err) g_error_free(err);
    watchTheme();
    WindowLook look = paintLook(app_.GetTheme(), systemDark_);
    main_ = makeWindow("main", 960, 680, true);
    gtk_widget_set_size_request(main_, 760, 526);
    panel_ = makeWindow("panel", 360, 520, false);
    gtk_window_set_decorated(GTK_WINDOW(panel_), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(panel_), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(panel_), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(panel_), GDK_WINDOW_TYPE_HINT_UTILITY);
    g_signal_connect(panel_, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer) -> gboolean {
                       if (e->keyval != GDK_KEY_Escape) return FALSE;
                       gtk_widget_hide(w);
                       return TRUE;
                     }),
                     nullptr);
    // Clicking elsewhere takes the focus away: the panel goes, as a menu would.
    g_signal_connect(panel_, "focus-out-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(w);
                       return FALSE;
                     }),
                     nullptr);
    applyLook(look);
    watchTrayHost();
    buildTray();
    notifyOK_ = notify_init("Tamsell");
    watchSleep();
  }

  // ---- Desktop ----
  void showMain(const std::string& section) override {
    onMain([this, section] {
      // A page not loaded yet would miss the "navigate" event sent now: it is
      // loaded at the section instead, and goes there once it has its state.
      std::string fragment;
      if (!section.empty()) {
        char* escaped = g_uri_escape_string(section.c_str(), nullptr, FALSE);
        fragment = std::string("#open=") + escaped;
        g_free(escaped);
      }
      auto it = views_.find(main_);
      if (it == views_.end()) {
        ensureView(main_, fragment);
      } else if (!fragment.empty() && webkit_web_view_is_loading(WEBKIT_WEB_VIEW(it->second))) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(it->second), (bridge_.startURL() + fragment).c_str());
      }
      gtk_window_deiconify(GTK_WINDOW(main_));
      gtk_window_present(GTK_WINDOW(main_));
    });
  }
  void showPanel() {
    onMain([this] {
      ensureView(panel_, "#tray");
      // An indicator reports no clicks: the panel sits under the top-right
      // corner of the work area.
      GdkDisplay* d = gdk_display_get_default();
      GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
      if (!m && d) m = gdk_display_get_monitor(d, 0);
      if (m) {
        GdkRectangle area;
        gdk_monitor_get_workarea(m, &area);
        gtk_window_move(GTK_WINDOW(panel_), area.x + area.width - 360 - 6, area.y + 6);
      }
      gtk_window_present(GTK_WINDOW(panel_));
    });
  }
  void hidePanel() override {
    onMain([this] {
      if (panel_) gtk_widget_hide(panel_);
    });
  }
  bool panelVisible() override {
    return onMainWait<bool>([this] { return panel_ && gtk_widget_get_visible(panel_); });
  }
  void quit() override {
    onMain([] { g_application_quit(G_APPLICATION(gApp)); });
  }
  bool ask(const std::string& title, const std::string& message, const std::string& keep,
           const std::string& go) override {
    return onMainWait<bool>([&] {
      GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                              title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", message.c_str());
      gtk_dialog_add_button(GTK_DIALOG(dlg), keep.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dlg), go.c_str(), GTK_RESPONSE_ACCEPT);
      gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
      gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
      int answer = gtk_dialog_run(GTK_DIALOG(dlg));
      gtk_widget_destroy(dlg);
      return answer == GTK_RESPONSE_ACCEPT;
    });
  }
  Result<std::optional<fs::path>> chooseFolder(const std::string& title, const fs::path& start) override {
    return onMainWait<Result<std::optional<fs::path>>>([&]() -> Result<std::optional<fs::path>> {
      // The native chooser goes through the desktop portal where there is one.
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          title.c_str(), GTK_WINDOW(main_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose", "Cancel");
      gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
      if (!start.empty() && isDir(start)) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
      std::optional<fs::path> out;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
          out = fs::path(path);
          g_free(path);
        }
      }
      g_object_unref(chooser);
      return out;
    });
  }
  void paint(const WindowLook& look) override {
    onMain([this, look] { applyLook(look); });
  }
  void setBackground(const std::string& window, const std::string& colour) override {
    onMain([this, window, colour] {
      WindowLook look = look_;
      (window == "panel" ? look.panelBackground : look.mainBackground) = colour;
      applyLook(look);
    });
  }
  bool systemDark() override { return systemDark_.load(); }
  void bringToFront() override {
    onMain([this] {
      if (main_ && gtk_widget_get_visible(main_)) gtk_window_present(GTK_WINDOW(main_));
    });
  }
  bool inform(const std::string& title, const std::string& message) override {
    onMain([title, message] {
      GtkWidget* dlg =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
      g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_window_present(GTK_WINDOW(dlg));
    });
    return true;
  }
  bool hasWindows() override { return true; }
  bool trayShown() override {
    return onMainWait<bool>([this] { return trayHost_ || xembedTray(); });
  }
  TraySurface* tray() override { return this; }
  NotificationService* notifications() override { return this; }

  // ---- TraySurface ----
  void setIcon(const std::string& name, const std::string& png) override {
    // The indicator takes icons by file, in a private folder.
    if (iconDir_.empty()) return;
    if (!writeFile(iconDir_ / (name + ".png"), png, 0600)) return;
    onMain([this, name] {
      if (indicator_) app_indicator_set_icon_full(indicator_, name.c_str(), "Tamsell");
    });
  }
  void setText(const std::string& text) override {
    onMain([this, text] {
      if (indicator_) app_indicator_set_title(indicator_, text.c_str());
    });
  }

  // ---- NotificationService ----
  Status requestPermission() override {
    if (!notifyOK_) return fail("the desktop has no notification service");
    return ok();  // permission is always granted on Linux
  }
  Status send(const Notification& n) override {
    if (!notifyOK_) return ok();
    return onMainWait<Status>([&]() -> Status {
      // No notification server answering: nothing is sent (the bookkeeping goes on).
      char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
      if (!notify_get_server_info(&name, &vendor, &version, &spec)) return ok();
      g_free(name);
      g_free(vendor);
      g_free(version);
      g_free(spec);
      NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.c_str(), "tamsell");
      auto* section = new std::string(n.section);
      g_object_set_data_full(G_OBJECT(note), "section", section, [](gpointer p) { delete static_cast<std::string*>(p); });
      g_object_set_data_full(G_OBJECT(note), "id", g_strdup(n.id.c_str()), g_free);
      notify_notification_add_action(
          note, "default", "Open",
          [](NotifyNotification* nn, char*, gpointer self) {
            auto* sec = static_cast<std::string*>(g_object_get_data(G_OBJECT(nn), "section"));
            if (sec) static_cast<LinuxDesktop*>(self)->app_.notifier()->clicked(*sec);
          },
          this, nullptr);
      g_signal_connect(note, "closed", G_CALLBACK(+[](NotifyNotification* nn, gpointer) { g_object_unref(nn); }),
                       nullptr);
      GError* err = nullptr;
      if (!notify_notification_show(note, &err)) {
        std::string msg = err ? err->message : "the notification server refused it";
        if (err) g_error_free(err);
        g_object_unref(note);
        return fail(msg);
      }
      return ok();
    });
  }

  void startedOnce() {
    if (started_) {
      logf("a second copy was started; showing the main window");
      app_.OpenMainWindow("");
      return;
    }
    started_ = true;
    app_.started();
  }

 private:
  GtkWidget* makeWindow(const char* name, int w, int h, bool resizable) {
    GtkWidget* win = gtk_application_window_new(gApp);
    gtk_widget_set_name(win, name);
    gtk_window_set_title(GTK_WINDOW(win), "Tamsell");
    gtk_window_set_default_size(GTK_WINDOW(win), w, h);
    gtk_window_set_resizable(GTK_WINDOW(win), resizable);
    gtk_window_set_icon_name(GTK_WINDOW(win), "tamsell");
    // Closing only hides: the application lives on in the tray. With no tray
    // host showing the icon, the main window minimises instead, or nothing
    // would be left to bring it back.
    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       auto* d = static_cast<LinuxDesktop*>(self);
                       if (w == d->main_ && !d->trayHost_ && !d->xembedTray()) {
                         gtk_window_iconify(GTK_WINDOW(w));
                       } else {
                         gtk_widget_hide(w);
                       }
                       return TRUE;
                     }),
                     this);
    return win;
  }

  // The web view is made when its window first shows: a hidden window costs
  // no web processes.
  void ensureView(GtkWidget* win, const std::string& fragment) {
    if (views_.count(win)) return;
    // The second window's page shares the first's web process (and settings).
    GtkWidget* view = views_.empty() ? webkit_web_view_new_with_context(webContext())
                                     : webkit_web_view_new_with_related_view(WEBKIT_WEB_VIEW(views_.begin()->second));
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    // The page copies invite codes and seeds through the browser's clipboard API.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // Plain pages need no GPU compositing: without it the web process keeps
    // no GL surfaces and layers (about a third of its memory), and the
    // windows don't depend on the graphics driver's buffer sharing.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GdkRGBA bg = rgba(win == main_ ? look_.mainBackground : look_.panelBackground);
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
    // The windows show this application's pages and nothing else: a link,
    // window.open, a dropped file or a redirect elsewhere goes to the browser
    // (https only, through OpenLink) or nowhere.
    g_signal_connect(view, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                                           WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       return static_cast<LinuxDesktop*>(self)->decide(d, type);
                     }),
                     this);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    // The main window's page keeps its route in the fragment ("#/settings"):
    // the log says where it went, and never the address's query.
    if (win == main_) {
      g_signal_connect(view, "notify::uri", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                         const char* uri = webkit_web_view_get_uri(v);
                         const char* hash = uri ? std::strchr(uri, '#') : nullptr;
                         if (hash && hash[1] == '/') logf("main window: page {}", hash);
                       }),
                       nullptr);
    }
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_widget_show(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (bridge_.startURL() + fragment).c_str());
    views_[win] = view;
  }

  // The windows' web context, made with the first view: the pages are this
  // application's own, served locally, so WebKit keeps no page or resource
  // caches for them, and its web and network processes give memory back
  // (caches, collected garbage) well before a browser's limits.
  WebKitWebContext* webContext() {
    if (context_) return context_;
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMB);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context_;
  }
  static constexpr unsigned kWebMemoryLimitMB = 160;

  // Whether a URI is one of the bridge's own pages.
  bool ours(std::string_view uri) const {
    std::string port = std::to_string(bridge_.port());
    for (std::string origin : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
      if (uri == origin || uri.starts_with(origin + "/") || uri.starts_with(origin + "?") ||
          uri.starts_with(origin + "#")) {
        return true;
      }
    }
    return false;
  }

  gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: WebKit's own handling
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* raw = req ? webkit_uri_request_get_uri(req) : nullptr;
    std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours(uri)) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    webkit_policy_decision_ignore(d);
    // Only a link the user followed opens in the browser; a redirect or a
    // script's navigation goes nowhere.
    bool byUser = action && (webkit_navigation_action_is_user_gesture(action) ||
                             webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
    // The opener may take a moment: never on the windows' own thread.
    if (byUser && !webkit_navigation_action_is_redirect(action)) {
      std::thread([&app = app_, uri] { app.OpenLink(uri); }).detach();
    }
    return TRUE;
  }

  void applyLook(const WindowLook& look) {
    look_ = look;
    // The pages' prefers-color-scheme and GTK's own dialogs follow GTK's dark
    // setting: forced by "light" and "dark", the system's in "system" (so a
    // switch back from "dark" to "system" takes the system's again).
    GtkSettings* settings = gtk_settings_get_default();
    if (settings) {
      bool dark = look.appearance == "dark" || (look.appearance != "light" && systemDark_);
      gboolean now = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
      if (bool(now) != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    }
    for (auto [win, colour] : {std::pair{main_, look.mainBackground}, std::pair{panel_, look.panelBackground}}) {
      if (!win) continue;
      GdkRGBA c = rgba(colour);
      GtkCssProvider*& css = css_[win];
      if (!css) {
        css = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      }
      std::string rule = "window { background-color: " + colour + "; }";
      gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
      if (auto it = views_.find(win); it != views_.end()) {
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(it->second), &c);
      }
    }
  }

  void buildTray() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path base = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path();
    iconDir_ = base / ("tamsell-icons-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(iconDir_, ec);
    if (ec) iconDir_.clear();
    std::string first = trayIconName(trayIdle, systemDark_);
    (void)writeFile(iconDir_ / (first + ".png"), badgedIcon(trayIdle, trayIcon("trayTemplate@2x.png"), systemDark_), 0600);
    // The icon folder goes into GTK's own icon search path first. Without a
    // status-notifier host the indicator falls back to a status icon, and its
    // fallback scans that search path for the folder with a loop that runs past
    // the end of the list when the folder isn't there yet (a crash); found at
    // once, the scan stops.
    if (!iconDir_.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), iconDir_.c_str());
    indicator_ = app_indicator_new("tamsell", first.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!iconDir_.empty()) app_indicator_set_icon_theme_path(indicator_, iconDir_.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator_, "Tamsell");

    GtkWidget* menu = gtk_menu_new();
    auto item = [&](const char* label, std::function<void()> action) {
      GtkWidget* mi = gtk_menu_item_new_with_label(label);
      auto* f = new std::function<void()>(std::move(action));
      g_signal_connect_data(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              (*static_cast<std::function<void()>*>(data))();
                            }),
                            f, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                            GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    };
    item("Show Panel", [this] { showPanel(); });
    item("Open Tamsell", [this] { app_.OpenMainWindow(""); });
    item("Settings…", [this] { app_.OpenMainWindow("settings"); });
    item("Check for Updates…", [this] { std::thread([this] { (void)app_.CheckForUpdates(); }).detach(); });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    item("Quit Tamsell", [this] { std::thread([this] { app_.Quit(); }).detach(); });
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
  }

  // The system's dark mode: the desktop portal's colour scheme (1 = dark),
  // else GTK's own preference (its settings file's dark setting, read before
  // this process sets its own, or a theme named "...-dark"); repainted
  // whenever either changes.
  void watchTheme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings) {
      gboolean prefer = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, nullptr);
      gtkPreferDark_ = prefer;
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(+[](GtkSettings*, GParamSpec*, gpointer self) {
                         auto* d = static_cast<LinuxDesktop*>(self);
                         if (d->portal_) return;
                         bool dark = d->gtkPrefersDark();
                         if (dark == d->systemDark_) return;
                         d->systemDark_ = dark;
                         d->app_.paintWindows();
                       }),
                       this);
    }
    bool dark = false;
    if (session_) {
      GVariant* r = g_dbus_connection_call_sync(
          session_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
          "org.freedesktop.portal.Settings", "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) {
        portal_ = true;
        dark = schemeIsDark(r);
        g_variant_unref(r);
      } else {
        dark = gtkPrefersDark();
      }
      g_dbus_connection_signal_subscribe(
          session_, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
          "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer self) {
            const char *ns = nullptr, *key = nullptr;
            GVariant* value = nullptr;
            g_variant_get(params, "(&s&sv)", &ns, &key, &value);
            if (key && std::string_view(key) == "color-scheme" && value) {
              auto* d = static_cast<LinuxDesktop*>(self);
              d->portal_ = true;
              d->systemDark_ = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1;
              logf("the desktop's colour scheme is now {}", d->systemDark_ ? "dark" : "light");
              d->app_.paintWindows();
            }
            if (value) g_variant_unref(value);
          },
          this, nullptr);
    } else {
      dark = gtkPrefersDark();
    }
    systemDark_ = dark;
  }

  static bool schemeIsDark(GVariant* reply) {
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    // Older portals wrap the value once more.
    while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(v);
      g_variant_unref(v);
      v = inner;
    }
    bool dark = v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(v) == 1;
    if (v) g_variant_unref(v);
    return dark;
  }

  bool gtkPrefersDark() const {
    GtkSettings* s = gtk_settings_get_default();
    char* theme = nullptr;
    if (s) g_object_get(s, "gtk-theme-name", &theme, nullptr);
    std::string_view name = theme ? theme : "";
    bool dark = gtkPreferDark_ || name.ends_with("-dark") || name.ends_with(":dark");
    g_free(theme);
    return dark;
  }

  // ---- the tray host ----

  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

  // A status-notifier watcher with a host registered (a panel that shows
  // tray icons), watched as it comes and goes.
  void watchTrayHost() {
    if (!session_) return;
    trayHost_ = hostRegistered();
    logf("tray host: {}", trayHost_ ? "there" : "none; the main window stays reachable");
    g_bus_watch_name_on_connection(
        session_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, gpointer self) {
          auto* d = static_cast<LinuxDesktop*>(self);
          bool now = d->hostRegistered();
          if (now != d->trayHost_) logf("tray host: {}", now ? "appeared" : "a watcher without a host");
          d->trayHost_ = now;
        },
        +[](GDBusConnection*, const char*, gpointer self) {
          auto* d = static_cast<LinuxDesktop*>(self);
          if (d->trayHost_) logf("tray host: gone");
          d->trayHost_ = false;
        },
        this, nullptr);
    g_dbus_connection_signal_subscribe(
        session_, kWatcher, kWatcher, "StatusNotifierHostRegistered", "/StatusNotifierWatcher", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer self) {
          auto* d = static_cast<LinuxDesktop*>(self);
          if (!d->trayHost_) logf("tray host: appeared");
          d->trayHost_ = true;
        },
        this, nullptr);
  }

  // Asks the watcher; one that can't say whether a host is registered counts as one.
  bool hostRegistered() {
    GVariant* owner = g_dbus_connection_call_sync(session_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!owner) return false;
    gboolean has = FALSE;
    g_variant_get(owner, "(b)", &has);
    g_variant_unref(owner);
    if (!has) return false;
    GVariant* r = g_dbus_connection_call_sync(
        session_, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        1000, nullptr, nullptr);
    if (!r) return true;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    bool registered = !v || !g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(v);
    if (v) g_variant_unref(v);
    g_variant_unref(r);
    return registered;
  }

  bool xembedTray() const { return xembedTrayPresent(); }

  // Waking from sleep: logind says PrepareForSleep(false) on the system bus.
  void watchSleep() {
    GError* err = nullptr;
    system_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (err) g_error_free(err);
    if (!system_) return;
    g_dbus_connection_signal_subscribe(
        system_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer self) {
          gboolean sleeping = TRUE;
          g_variant_get(params, "(b)", &sleeping);
          if (!sleeping) static_cast<LinuxDesktop*>(self)->app_.engine().Wake();
        },
        this, nullptr);
  }

  App& app_;
  Bridge& bridge_;
  GtkWidget* main_ = nullptr;
  GtkWidget* panel_ = nullptr;
  std::map<GtkWidget*, GtkWidget*> views_;
  WebKitWebContext* context_ = nullptr;
  std::map<GtkWidget*, GtkCssProvider*> css_;
  WindowLook look_;
  AppIndicator* indicator_ = nullptr;
  fs::path iconDir_;
  bool notifyOK_ = false;
  std::atomic<bool> systemDark_{false};
  bool portal_ = false;         // the desktop portal told the colour scheme
  bool gtkPreferDark_ = false;  // GTK's dark setting before this process set its own
  std::atomic<bool> trayHost_{false};
  GDBusConnection* session_ = nullptr;
  GDBusConnection* system_ = nullptr;
  bool started_ = false;
};

}  // namespace

void prepareWebEngine() {
  // WebKit's memory-pressure monitor in this process wakes every few seconds to
  // read the system's memory figures; the web process keeps its own limit
  // (the windows' web context), which is all these pages need.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

bool haveDisplay() {
  const char* headless = std::getenv("TAMSELL_HEADLESS");
  if (headless && std::string_view(headless) == "1") return false;
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

namespace {

// The application under its ID; its windows carry the class "Tamsell", which
// the installed desktop entry names (StartupWMClass) for X11 desktops (on
// Wayland the ID names the entry itself).
void makeApplication(const std::string& instanceID) {
  gMainThread = std::this_thread::get_id();
  if (gApp) return;
  g_set_prgname("tamsell");
  g_set_application_name("Tamsell");
  gdk_set_program_class("Tamsell");
  gApp = gtk_application_new(instanceID.c_str(), G_APPLICATION_DEFAULT_FLAGS);
}

}  // namespace

bool handedOver(const std::string& instanceID) {
  makeApplication(instanceID);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(gApp), nullptr, &err)) {
    // No session bus: every copy is primary, and the data folder's lock decides.
    if (err) g_error_free(err);
    return false;
  }
  if (!g_application_get_is_remote(G_APPLICATION(gApp))) return false;
  g_application_activate(G_APPLICATION(gApp));  // the running copy opens its main window
  return true;
}

int runDesktop(App& app, Bridge& bridge, const std::string& instanceID) {
  makeApplication(instanceID);
  LinuxDesktop desktop(app, bridge);
  app.setDesktop(&desktop);
  struct Start {
    LinuxDesktop* desktop;
    App* app;
  } start{&desktop, &app};
  auto startup = +[](GApplication* a, gpointer d) {
    g_application_hold(a);  // no window needs to show for it to run
    auto* s = static_cast<Start*>(d);
    s->desktop->build();
    s->app->ServiceStartup();
  };
  // Registering (to find a running copy) already started the application.
  if (g_application_get_is_registered(G_APPLICATION(gApp))) {
    startup(G_APPLICATION(gApp), &start);
  } else {
    g_signal_connect(gApp, "startup", G_CALLBACK(startup), &start);
  }
  g_signal_connect(gApp, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer d) { static_cast<LinuxDesktop*>(d)->startedOnce(); }),
                   &desktop);
  // Interrupted from a terminal: quit as the tray's menu would, without asking.
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(sig, +[](gpointer) -> gboolean {
      g_application_quit(G_APPLICATION(gApp));
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  int status = g_application_run(G_APPLICATION(gApp), 0, nullptr);
  // The application stops on its own thread while this one keeps serving what
  // its threads still ask of the desktop (a notification being sent, say).
  // Nothing of the application calls into the desktop after this.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    app.shutdown();
    stopped = true;
    g_main_context_wakeup(nullptr);
  });
  while (!stopped) g_main_context_iteration(nullptr, TRUE);
  stopper.join();
  g_object_unref(gApp);
  gApp = nullptr;
  if (status != 0) logf("the desktop application ended with status {}", status);
  return status;
}

}  // namespace tamsell::shell::linuxdesk

// Xlib defines Status, None and more as macros: included after everything else.
#include <gdk/gdkx.h>

namespace tamsell::shell::linuxdesk {
namespace {

bool xembedTrayPresent() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

}  // namespace
}  // namespace tamsell::shell::linuxdesk
