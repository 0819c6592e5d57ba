// GTK 3 + WebKitGTK 4.1 window: the app:// scheme serves the embedded interface,
// a script message handler carries calls in, evaluate_javascript carries replies
// and events out. GTK is touched only on the main thread; everything else posts.
#include "shell/gtk/window.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <malloc.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/json.hpp"
#include "logging/logger.hpp"
#include "shell/gtk/icon.hpp"
#include "shell/operation_pool.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kProgramName = "velmora-live";
constexpr const char* kStartURL = "app://velmora/index.html";
constexpr GdkRGBA kBackground{2 / 255.0, 6 / 255.0, 23 / 255.0, 1.0};
// Operations run by workers at once, and calls that may wait for one; past both the call fails at once.
constexpr std::size_t kOperationWorkers = 16;
constexpr std::size_t kQueuedOperations = 64;
// See memoryPressureSettings().
constexpr guint kProcessMemoryLimitMB = 96;
constexpr gdouble kMemoryPollSeconds = 5;
// Start-up (GTK, WebKit, the first page, the services) frees much of what it allocates,
// and glibc keeps freed memory for reuse until asked: the heap is trimmed once this
// long after the page has loaded.
constexpr guint kTrimAfterLoadSeconds = 10;
// The interface needs nothing from the network: scripts, styles and images come from app:.
constexpr const char* kContentPolicy =
    "default-src 'self' app:; style-src 'self' 'unsafe-inline' app:; img-src 'self' data: app:; "
    "font-src 'self' data: app:; connect-src 'none'; object-src 'none'; base-uri 'none'";

std::string dumpJson(const core::Json& j) { return j.dump(-1, ' ', false, core::Json::error_handler_t::replace); }

// Runs `fn` on the GTK main thread at its next idle moment.
void onMainThread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool isWebURL(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// What the window's processes load and keep beyond what one small page needs. GTK
// draws the window without OpenGL (the web view brings its own renderer), and the page's
// script runs in JavaScriptCore's interpreter: its compilers cost the web process more
// memory than the interface's script ever gains from them. The page is drawn in software
// and handed over in shared memory, so this process needs no GL display: without the
// DMA-BUF renderer and with a render device named up front, WebKit never opens one here,
// which keeps the GL driver (with the compiler it links, ~20 MB) out of this process.
// Set before GTK opens the display and before WebKit starts its processes, which inherit
// the environment; a value the user has set stays.
constexpr std::pair<const char*, const char*> kSmallFootprint[] = {
    {"GDK_GL", "disable"},
    {"JSC_useJIT", "0"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
};

// The variables of kSmallFootprint this process set itself (the user had not).
std::vector<const char*>& footprintVariablesSet() {
  static std::vector<const char*> names;
  return names;
}

void preferSmallFootprint() {
  for (auto [name, value] : kSmallFootprint) {
    if (g_getenv(name)) continue;
    g_setenv(name, value, TRUE);
    footprintVariablesSet().push_back(name);
  }
}

// What a program opened from the window inherits: not the settings made for this
// window's WebKit, which would slow down a browser built on WebKit (no compilers for
// its pages, no GPU).
void withoutFootprintSettings(GAppLaunchContext* context) {
  for (const char* name : footprintVariablesSet()) g_app_launch_context_unsetenv(context, name);
}

}  // namespace

std::vector<std::string> environmentForOpenedPrograms() {
  auto* context = g_app_launch_context_new();
  withoutFootprintSettings(context);
  std::vector<std::string> out;
  char** env = g_app_launch_context_get_environment(context);
  for (char** e = env; e && *e; ++e) out.emplace_back(*e);
  g_strfreev(env);
  g_object_unref(context);
  return out;
}

bool openDisplay() {
  if (config::getenvTrimmed("DISPLAY").empty() && config::getenvTrimmed("WAYLAND_DISPLAY").empty()) return false;
  preferSmallFootprint();
  // The program name must be set before GTK opens the display: it becomes the WM class.
  g_set_prgname(kProgramName);
  gdk_set_program_class(kProgramName);
  return gtk_init_check(nullptr, nullptr);
}

struct Window::Impl : Shell, std::enable_shared_from_this<Window::Impl> {
  Impl(const app::Bindings& b, Hooks h, WindowOptions o)
      : bindings(b), hooks(std::move(h)), opts(std::move(o)), pool(kOperationWorkers, kQueuedOperations) {
    if (!opts.assets) opts.assets = [](std::string_view path) { return webassets::find(path); };
  }

  const app::Bindings& bindings;
  Hooks hooks;
  WindowOptions opts;
  GtkWidget* window = nullptr;       // main thread only
  WebKitWebView* view = nullptr;     // main thread only; null once the window is gone
  std::atomic<bool> running{false};  // the main loop still serves posted work
  std::chrono::steady_clock::time_point loadStarted;  // main thread only
  OperationPool pool;

  void build();
  void evalJS(std::string script);
  void dispatch(const std::string& message);

  // ---- Shell
  void emit(std::string_view event, const core::Json& payload) override {
    evalJS("window.__velmora&&window.__velmora.event(" + dumpJson(core::Json(event)) + "," + dumpJson(payload) + ")");
  }
  std::string saveFileDialog(std::string_view title, std::string_view suggestedName,
                             const std::vector<FileFilter>& filters) override;
  void openURL(std::string_view url) override;
  void quit() override {
    onMainThread([self = shared_from_this()] {
      if (self->window) gtk_widget_destroy(self->window);
    });
  }

  // Runs `fn` on the main thread and waits for its answer; `fallback` when the loop has ended.
  template <class T>
  T onMainThreadAndWait(std::function<T()> fn, T fallback);
};

template <class T>
T Window::Impl::onMainThreadAndWait(std::function<T()> fn, T fallback) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  onMainThread([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (!running) return fallback;
  }
  return future.get();
}

void Window::Impl::evalJS(std::string script) {
  onMainThread([self = shared_from_this(), script = std::move(script)] {
    if (!self->view) return;
    webkit_web_view_evaluate_javascript(self->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

// A message from the page: {id, op, args}. The call runs on a worker thread.
void Window::Impl::dispatch(const std::string& message) {
  auto parsed = core::parseJson(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("id")) {
    logging::Component("app").warn("malformed message from the page");
    return;
  }
  auto id = dumpJson((*parsed)["id"]);
  if (!(*parsed)["op"].is_string()) {
    evalJS("window.__velmora&&window.__velmora.reply(" + id + ",{\"error\":\"a call needs an operation name\"})");
    return;
  }
  auto op = (*parsed)["op"].get<std::string>();
  core::Json args = parsed->contains("args") ? (*parsed)["args"] : core::Json::array();
  auto reply = [self = shared_from_this(), id](const std::string& answer) {
    self->evalJS("window.__velmora&&window.__velmora.reply(" + id + "," + answer + ")");
  };
  auto job = [self = shared_from_this(), reply, op, args = std::move(args)] {
    auto r = self->bindings.call(op, args);
    reply(r.ok() ? "{\"result\":" + r.json + "}" : dumpJson(core::Json{{"error", r.error}}));
  };
  if (!pool.trySubmit(op, std::move(job))) {
    reply(dumpJson(core::Json{{"error", kOperationsBusyText}}));
  }
}

std::string Window::Impl::saveFileDialog(std::string_view title, std::string_view suggestedName,
                                         const std::vector<FileFilter>& filters) {
  std::function<std::string()> ask = [self = shared_from_this(), title = std::string(title),
                                      name = std::string(suggestedName), filters] {
    auto* dialog = gtk_file_chooser_native_new(title.c_str(), self->window ? GTK_WINDOW(self->window) : nullptr,
                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    for (const auto& f : filters) {
      auto* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.displayName.c_str());
      std::string_view patterns = f.pattern;
      while (!patterns.empty()) {
        auto semi = patterns.find(';');
        std::string pattern(patterns.substr(0, semi));
        if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
        patterns = semi == std::string_view::npos ? std::string_view() : patterns.substr(semi + 1);
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::string path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(chooser)) {
        path = file;
        g_free(file);
      }
    }
    g_object_unref(dialog);
    return path;
  };
  return onMainThreadAndWait(std::move(ask), std::string());
}

void Window::Impl::openURL(std::string_view url) {
  // Only web pages: the address may come from the cloud and must not start local programs.
  if (!isWebURL(url)) {
    logging::Component("app").warn("refused to open a non-web address");
    return;
  }
  onMainThread([self = shared_from_this(), url = std::string(url)] {
    auto* display = self->window ? gtk_widget_get_display(self->window) : gdk_display_get_default();
    auto* context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    withoutFootprintSettings(context);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), context, &err)) {
      logging::Component("app").warn("open url failed", {{"err", err ? err->message : "unknown"}});
      if (err) g_error_free(err);
    }
    g_object_unref(context);
  });
}

namespace {

void finishNotFound(WebKitURISchemeRequest* request, const char* text) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// A call's recording for the page's player: the file the application names for
// the call (never one from the address), streamed from disk.
void serveRecording(WebKitURISchemeRequest* request, const RecordingLookup& lookup, int64_t callID) {
  auto file = lookup ? lookup(callID) : core::Result<std::string>(core::fail("no recordings are served"));
  if (!file) return finishNotFound(request, file.error().message().c_str());
  GFile* f = g_file_new_for_path(file->c_str());
  GError* err = nullptr;
  GFileInfo* info = g_file_query_info(f, G_FILE_ATTRIBUTE_STANDARD_SIZE, G_FILE_QUERY_INFO_NONE, nullptr, &err);
  GFileInputStream* in = info ? g_file_read(f, nullptr, &err) : nullptr;
  g_object_unref(f);
  if (!in) {
    if (info) g_object_unref(info);
    if (err) g_error_free(err);
    return finishNotFound(request, "recording file missing");
  }
  auto* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(in), g_file_info_get_size(info));
  webkit_uri_scheme_response_set_content_type(response, file->ends_with(".ogg") ? "audio/ogg" : "audio/wav");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
  g_object_unref(info);
}

void serveAppScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Window::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (auto id = recordingCallID(path ? path : "")) return serveRecording(request, self->opts.recordingFile, *id);
  const auto* asset = self->opts.assets(path && *path ? path : "/");
  if (!asset) return finishNotFound(request, "not found");
  // The bodies are static (embedded at build time), so the stream borrows them.
  auto* stream = g_memory_input_stream_new_from_data(asset->body.data(), static_cast<gssize>(asset->body.size()), nullptr);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  std::string mime(asset->contentType.substr(0, asset->contentType.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<Window::Impl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (!text) return;
  std::string message(text);
  g_free(text);
  self->dispatch(message);
}
G_GNUC_END_IGNORE_DEPRECATIONS

// Only the app: pages are shown in the window; web links go to the system browser.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && url.starts_with("app://velmora/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (isWebURL(url)) static_cast<Window::Impl*>(data)->openURL(url);
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* self = static_cast<Window::Impl*>(data);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - self->loadStarted);
  logging::Component("app").info("page loaded", {{"load_ms", took.count()}});
  g_timeout_add_seconds(kTrimAfterLoadSeconds, +[](gpointer) -> gboolean {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Window::Impl*>(data);
  return self->hooks.beforeClose && self->hooks.beforeClose(self) ? TRUE : FALSE;
}

// The icon is read by cairo, which the window has loaded to draw anyway, so no image
// loader module (and no image library of its own) comes into the process for it.
void setIcon(GtkWindow* window) {
  struct Bytes {
    const unsigned char* at;
    std::size_t left;
  } bytes{kIconPNG, kIconPNGSize};
  auto read = +[](void* closure, unsigned char* data, unsigned int length) {
    auto* b = static_cast<Bytes*>(closure);
    if (length > b->left) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, b->at, length);
    b->at += length;
    b->left -= length;
    return CAIRO_STATUS_SUCCESS;
  };
  auto* surface = cairo_image_surface_create_from_png_stream(read, &bytes);
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    if (auto* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, cairo_image_surface_get_width(surface),
                                                   cairo_image_surface_get_height(surface))) {
      gtk_window_set_icon(window, pixbuf);
      g_object_unref(pixbuf);
    }
  }
  cairo_surface_destroy(surface);
}

// WebKit's processes hand memory back (caches dropped, garbage collected) once their
// footprint passes a third of this limit, looking every few seconds, as they would on
// a small machine: the window shows one small page, and a browser's appetite only
// costs the user's memory.
WebKitMemoryPressureSettings* memoryPressureSettings() {
  auto* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kProcessMemoryLimitMB);
  webkit_memory_pressure_settings_set_poll_interval(settings, kMemoryPollSeconds);
  return settings;
}

// A context of its own, so the app: scheme belongs to this window alone; its
// storage goes where the application keeps its files rather than under WebKit's
// folders named after the program. One document that never navigates away needs no
// page or resource cache.
WebKitWebContext* newWebContext(const std::string& storageDir) {
  auto* pressure = memoryPressureSettings();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);  // the network process's, before it starts
  WebKitWebsiteDataManager* manager = nullptr;
  if (!storageDir.empty()) {
    auto cacheDir = storageDir + "/cache";
    manager = webkit_website_data_manager_new("base-data-directory", storageDir.c_str(), "base-cache-directory",
                                              cacheDir.c_str(), nullptr);
  }
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  if (manager) g_object_unref(manager);
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

// The page is drawn without a GPU compositor (with software GL, as under Xvfb or
// without a GPU driver, compositing alone nearly doubles the web process) and without
// the web features it never uses; local storage, media playback and the clipboard stay.
WebKitSettings* pageSettings() {
  return webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,  //
      "enable-webgl", FALSE, "enable-webrtc", FALSE, "enable-media-stream", FALSE, "enable-mediasource", FALSE,
      "enable-encrypted-media", FALSE, "enable-html5-database", FALSE, "enable-page-cache", FALSE,
      "enable-site-specific-quirks", FALSE, nullptr);
}

// A termination signal ends the run through the same path as a quit request, so the
// shutdown hook stops a running session and finalises its call before the process exits.
gboolean onTerminationSignal(gpointer data) {
  auto* self = static_cast<Window::Impl*>(data);
  logging::Component("app").info("termination signal; shutting down");
  if (self->window) gtk_widget_destroy(self->window);
  return G_SOURCE_CONTINUE;  // the handler stays installed: later signals must not kill the shutdown
}

}  // namespace

void Window::Impl::build() {
  auto* context = newWebContext(opts.storageDir);
  webkit_web_context_register_uri_scheme(context, "app", serveAppScheme, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  auto* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::velmora", G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "velmora");
  auto* settings = pageSettings();
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  webkit_web_view_set_background_color(view, &kBackground);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), opts.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), opts.width, opts.height);
  gtk_window_set_icon_name(GTK_WINDOW(window), kProgramName);
  setIcon(GTK_WINDOW(window));
  auto* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgba(2,6,23,1); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Window::Impl*>(data);
                     self->view = nullptr;
                     self->window = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  loadStarted = std::chrono::steady_clock::now();
  webkit_web_view_load_uri(view, kStartURL);
}

Window::Window(const app::Bindings& bindings, Hooks hooks, WindowOptions opts)
    : impl_(std::make_shared<Impl>(bindings, std::move(hooks), std::move(opts))) {}

Window::~Window() = default;

Shell& Window::shell() { return *impl_; }

core::Status Window::run() {
  auto& s = *impl_;
  guint signalSources[] = {g_unix_signal_add(SIGINT, onTerminationSignal, &s),
                           g_unix_signal_add(SIGTERM, onTerminationSignal, &s),
                           g_unix_signal_add(SIGHUP, onTerminationSignal, &s)};
  s.build();
  gtk_widget_show_all(s.window);
  s.running = true;
  if (s.hooks.startup) s.hooks.startup(impl_.get());
  gtk_main();
  s.running = false;
  // The hook cancels the application's context, which every operation runs
  // under; the bindings and the application stay until the last has returned.
  if (s.hooks.shutdown) s.hooks.shutdown(impl_.get());
  s.pool.close(s.opts.shutdownReportEvery);
  // Removing the last source restores the default action of each signal.
  for (guint id : signalSources) g_source_remove(id);
  return {};
}

void Window::requestClose() {
  onMainThread([self = impl_] {
    if (self->window) gtk_window_close(GTK_WINDOW(self->window));
  });
}

void Window::runScript(std::string script) { impl_->evalJS(std::move(script)); }

core::Status Window::snapshot(const std::string& pngPath) {
  std::function<std::string()> take = [self = impl_, pngPath] {
    if (!self->view) return std::string("the window is closed");
    struct Wait {
      std::string error;
      bool done = false;
      std::string path;
    } wait{{}, false, pngPath};
    webkit_web_view_get_snapshot(
        self->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GError* err = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (!surface) {
            w->error = err ? err->message : "snapshot failed";
            if (err) g_error_free(err);
          } else {
            if (cairo_surface_write_to_png(surface, w->path.c_str()) != CAIRO_STATUS_SUCCESS) w->error = "write png";
            cairo_surface_destroy(surface);
          }
          w->done = true;
        },
        &wait);
    // A nested iteration keeps the window live while the web process renders.
    while (!wait.done) g_main_context_iteration(nullptr, TRUE);
    return wait.error;
  };
  auto err = impl_->onMainThreadAndWait(std::move(take), std::string("the window is closed"));
  if (!err.empty()) return core::fail("snapshot: " + err);
  return {};
}

core::Status run(const app::Bindings& bindings, Hooks hooks, WindowOptions opts) {
  Window window(bindings, std::move(hooks), std::move(opts));
  return window.run();
}

}  // namespace shell::gtk
