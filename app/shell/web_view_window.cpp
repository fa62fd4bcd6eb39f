#include "app/shell/web_view_window.h"

#include "app/shell/pages.h"
#include "app/webui/page_json.h"
#include "core/log.h"
#include "core/utf8.h"

#include <optional>
#include <utility>

namespace quillsong::shell {
namespace {

constexpr std::string_view log_target = "quillsong_app::shell";

// The bridge every page posts through (texts only), and the report of what a page's own scripts
// did not catch.
constexpr const char *bridge_script =
    "window.ipc = Object.freeze({postMessage: s => "
    "window.webkit.messageHandlers.ipc.postMessage(String(s))});"
    "(() => { const report = (message, source, line) => { try { window.ipc.postMessage("
    "JSON.stringify({type: 'page_error', message: String(message).slice(0, 1000), "
    "source: String(source || '').slice(0, 200), line: Number(line) || 0})); } catch (_) {} };"
    "window.addEventListener('error', e => report(e.message, e.filename, e.lineno));"
    "window.addEventListener('unhandledrejection', e => report('unhandled rejection: ' + "
    "(e.reason && e.reason.message !== undefined ? e.reason.message : e.reason)));"
    "})();";

// What an evaluation needs once it ended, apart from the window (which may be gone by then).
struct Evaluation {
    std::string log_name;
    std::string called;
    std::shared_ptr<webui::PageLogLimit> limit;
    std::function<void(std::string)> failed;
};

// The function a script calls ("window.quillsongStatus" of "window.quillsongStatus({...})"): what
// the log may say about a failed script. The script's arguments and the engine's error text, which
// quotes the failing expression, can hold the user's dictated words.
std::string called_name(std::string_view script) {
    std::size_t end = 0;
    while (end < script.size() && end < 80 &&
           (g_ascii_isalnum(script[end]) || script[end] == '_' || script[end] == '.' ||
            script[end] == '$'))
        ++end;
    return end > 0 ? std::string(script.substr(0, end)) : std::string("(script)");
}

} // namespace

GObjectPtr<WebKitWebContext> make_web_context(const std::string &directory) {
    const std::string cache = directory + "/cache";
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", directory.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    return GObjectPtr<WebKitWebContext>(
        webkit_web_context_new_with_website_data_manager(data.get()));
}

WebViewWindow::WebViewWindow(WebViewWindowOptions options)
    : m_options(std::move(options)), m_url(page_data_url(m_options.html)) {
    m_options.html.clear();
    m_manager.reset(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler(m_manager.get(), "ipc");
    g_signal_connect(m_manager.get(), "script-message-received::ipc",
                     G_CALLBACK(&WebViewWindow::on_script_message), this);
    WebKitUserScript *bridge =
        webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_manager.get(), bridge);
    webkit_user_script_unref(bridge);

    m_window = GTK_WINDOW(gtk_window_new(m_options.type));
    // The window holds a reference of its own, so it can be destroyed explicitly.
    g_object_ref_sink(m_window);
    if (m_options.transparent) {
        GdkScreen *screen = gtk_widget_get_screen(GTK_WIDGET(m_window));
        if (GdkVisual *visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(GTK_WIDGET(m_window), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(m_window), TRUE);
    }
    if (!m_options.view_when_shown) {
        make_view();
        return;
    }
    // The window's own "show" handler runs first and maps it, so the view comes in just after:
    // a window shown again may show an empty frame until its new page draws.
    g_signal_connect(m_window, "show", G_CALLBACK(+[](GtkWidget *, gpointer self) {
                         auto &window = *static_cast<WebViewWindow *>(self);
                         if (!window.m_view)
                             window.make_view();
                     }),
                     this);
}

void WebViewWindow::make_view() {
    m_cancellable.reset(g_cancellable_new());
    // The pages are static documents with CSS transitions: drawn without OpenGL, a web process
    // neither loads a software GL renderer (tens of megabytes, and a thread per core) nor keeps
    // compositing while nothing changes. The main process keeps GTK off GL on this ground
    // (keep_toolkit_off_gl): a policy that lets WebKit use the GPU must drop that too.
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (m_options.share_process_with)
        m_view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "related-view", m_options.share_process_with, "settings",
            settings.get(), "user-content-manager", m_manager.get(), nullptr));
    else
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              m_options.context, "settings", settings.get(),
                                              "user-content-manager", m_manager.get(), nullptr));
    g_object_ref_sink(m_view);
    if (m_options.transparent) {
        const GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(m_view, &clear);
    }
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&WebViewWindow::on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(&WebViewWindow::on_create), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(&WebViewWindow::on_context_menu), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(&WebViewWindow::on_load_changed), this);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show(GTK_WIDGET(m_view));
    // A window maps with nothing in it to take the keyboard focus when its view comes in only
    // as it is shown: the view takes it, or the keys pressed in the window reach no page.
    if (gtk_widget_get_visible(GTK_WIDGET(m_window)))
        gtk_widget_grab_focus(GTK_WIDGET(m_view));
    webkit_web_view_load_uri(m_view, m_url.c_str());
}

void WebViewWindow::release_view() {
    if (!m_view)
        return;
    g_cancellable_cancel(m_cancellable.get());
    g_signal_handlers_disconnect_by_data(m_view, this);
    gtk_widget_destroy(GTK_WIDGET(m_view));
    g_object_unref(std::exchange(m_view, nullptr));
}

WebViewWindow::~WebViewWindow() {
    g_signal_handlers_disconnect_by_data(m_manager.get(), this);
    g_signal_handlers_disconnect_by_data(m_window, this);
    release_view();
    gtk_widget_destroy(GTK_WIDGET(m_window));
    g_object_unref(m_window);
}

bool WebViewWindow::evaluate(std::string_view script, Failed failed) {
    if (!m_view)
        return false;
    auto *evaluation = new Evaluation{m_options.log_name, called_name(script), m_script_failures,
                                      std::move(failed)};
    webkit_web_view_evaluate_javascript(
        m_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
        m_cancellable.get(),
        [](GObject *view, GAsyncResult *result, gpointer data) {
            std::unique_ptr<Evaluation> ended(static_cast<Evaluation *>(data));
            GError *error = nullptr;
            JSCValue *value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) {
                g_object_unref(value);
                return;
            }
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            if (cancelled)
                return;
            const auto admission = ended->limit->admit(webui::PageLogLimit::Clock::now());
            if (admission.suppressed > 0)
                log::warn(log_target, "{} page: {} more failed scripts were not logged",
                          ended->log_name, admission.suppressed);
            if (admission.log)
                log::warn(log_target, "{} page: script {} failed", ended->log_name, ended->called);
            if (ended->failed)
                ended->failed(std::move(message));
        },
        evaluation);
    return true;
}

void WebViewWindow::evaluate_with_result(std::string_view script,
                                         std::function<void(std::optional<std::string>)> done) {
    using Done = std::function<void(std::optional<std::string>)>;
    if (!m_view) {
        done(std::nullopt);
        return;
    }
    auto *callback = new Done(std::move(done));
    webkit_web_view_evaluate_javascript(
        m_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject *view, GAsyncResult *result, gpointer data) {
            std::unique_ptr<Done> finish(static_cast<Done *>(data));
            GError *error = nullptr;
            JSCValue *value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) {
                g_clear_error(&error);
                (*finish)(std::nullopt);
                return;
            }
            gchar *text = jsc_value_to_string(value);
            std::string copy = text ? text : "";
            g_free(text);
            g_object_unref(value);
            (*finish)(std::move(copy));
        },
        callback);
}

bool WebViewWindow::navigation_allowed(std::string_view uri) const {
    return uri == "about:blank" || uri == m_url;
}

void WebViewWindow::on_script_message(WebKitUserContentManager *, WebKitJavascriptResult *result,
                                      gpointer self) {
    auto &window = *static_cast<WebViewWindow *>(self);
    JSCValue *value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    gchar *text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (window.m_options.on_message) {
        window.m_options.on_message(std::move(message));
        return;
    }
    window.log_page_error(message);
}

// A page that sends nothing else still reports what its scripts did not catch; it is logged here,
// cut and limited like the errors of the pages whose messages the intake reads.
void WebViewWindow::log_page_error(std::string_view text) {
    const auto message = webui::parse_page_json(text);
    if (!message || !message->is_object())
        return;
    const auto *type = webui::string_member(*message, "type");
    if (type == nullptr || *type != "page_error")
        return;
    const auto admission = m_page_errors.admit(webui::PageLogLimit::Clock::now());
    if (admission.suppressed > 0)
        log::warn(log_target, "{} page: {} more page errors were not logged", m_options.log_name,
                  admission.suppressed);
    if (!admission.log)
        return;
    const auto *error = webui::string_member(*message, "message");
    log::warn(log_target, "{} page error: {}", m_options.log_name,
              error != nullptr ? utf8::debug_quoted(webui::cut_page_log_text(*error))
                               : std::string("absent"));
}

gboolean WebViewWindow::on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
    auto &window = *static_cast<WebViewWindow *>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto *navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitURIRequest *request = webkit_navigation_action_get_request(
            webkit_navigation_policy_decision_get_navigation_action(navigation));
        const char *uri = webkit_uri_request_get_uri(request);
        log::warn(log_target, "blocked {} WebView popup request: {}", window.m_options.log_name,
                  uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto *navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest *request = webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(navigation));
    const char *uri = webkit_uri_request_get_uri(request);
    const std::string_view target = uri ? uri : "";
    if (window.navigation_allowed(target))
        return FALSE;
    // Only the length: an address can carry what the user typed.
    log::warn(log_target, "blocked {} WebView navigation ({} bytes)", window.m_options.log_name,
              target.size());
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget *WebViewWindow::on_create(WebKitWebView *, WebKitNavigationAction *action,
                                    gpointer self) {
    auto &window = *static_cast<WebViewWindow *>(self);
    const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    log::warn(log_target, "blocked {} WebView popup request: {}", window.m_options.log_name,
              uri ? uri : "");
    return nullptr;
}

gboolean WebViewWindow::on_context_menu(WebKitWebView *, WebKitContextMenu *, GdkEvent *,
                                        WebKitHitTestResult *hit, gpointer self) {
    auto &window = *static_cast<WebViewWindow *>(self);
    if (!window.m_options.edit_menu_only)
        return FALSE;
    // Outside a text field the menu holds only navigation items such as Reload.
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

void WebViewWindow::on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer self) {
    auto &window = *static_cast<WebViewWindow *>(self);
    if (event == WEBKIT_LOAD_STARTED && window.m_options.on_load_started)
        window.m_options.on_load_started();
    if (event == WEBKIT_LOAD_FINISHED && window.m_options.on_load_finished)
        window.m_options.on_load_finished();
}

} // namespace quillsong::shell
