#pragma once

// A top-level window that shows one embedded page in a web view of its own: the page is loaded
// from its data address, gets `window.ipc` as a document-start script, and is kept on that
// address (every other navigation and every new window is refused and logged). What the page
// posts goes to the message handler; the host reaches the page by evaluating scripts. The bridge
// also posts {"type":"page_error"} for every uncaught error and unhandled rejection of the page,
// so that the host can log what went wrong in it; a window without a message handler logs those
// itself. A failed script is logged by the name of the function it called; failed scripts
// and page errors only a few lines a minute.
//
// Thread contract: main thread only. Log target "quillsong_app::shell".

#include "app/webui/page_log_limit.h"
#include "app/webui/page_ports.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillsong::shell {

template <typename T> struct GObjectUnref {
    void operator()(T *object) const {
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// A web-view context whose persistent data lives in directory (created by the caller).
GObjectPtr<WebKitWebContext> make_web_context(const std::string &directory);

struct WebViewWindowOptions {
    // Named in the policy warnings: "settings", "correction-review", "recording indicator".
    std::string log_name;
    std::string html;
    WebKitWebContext *context = nullptr;
    // A view of the same context whose web process this one shares, instead of starting its own;
    // it must outlive every view this window makes.
    WebKitWebView *share_process_with = nullptr;
    // The web view (and its page) is made only when the window is shown, not with the window.
    bool view_when_shown = false;
    GtkWindowType type = GTK_WINDOW_TOPLEVEL;
    // Transparent where the page draws nothing (needs a compositor to show through).
    bool transparent = true;
    // The default context menu only where text can be edited (no "Reload" of the page).
    bool edit_menu_only = true;
    std::function<void(std::string)> on_message;
    // A document finished loading, or started to (a reload).
    std::function<void()> on_load_started;
    std::function<void()> on_load_finished;
};

class WebViewWindow final : public webui::ScriptSink {
public:
    explicit WebViewWindow(WebViewWindowOptions options);
    // Destroys the web view first, then the window.
    ~WebViewWindow() override;
    WebViewWindow(const WebViewWindow &) = delete;
    WebViewWindow &operator=(const WebViewWindow &) = delete;

    GtkWindow *window() const { return m_window; }
    // Nothing while the window has no view (not yet shown, or released).
    WebKitWebView *view() const { return m_view; }
    // Destroys the web view and its page; the window stays and makes a new view, loading the
    // page afresh, when it is shown again. Evaluations still running report nothing.
    void release_view();
    const std::string &url() const { return m_url; }

    using ScriptSink::evaluate;
    // Runs script in the page without waiting for it; false when the page is gone. A script that
    // throws or that the page cannot run is logged with the page's name, and failed is called
    // with the error (on the main thread, later). Never called once the window is destroyed.
    bool evaluate(std::string_view script, Failed failed) override;
    // Runs script and hands its result as text (or nothing when it failed) to done.
    void evaluate_with_result(std::string_view script,
                              std::function<void(std::optional<std::string>)> done);

    // Whether the policy lets the view go to uri: only "about:blank" and its own address.
    bool navigation_allowed(std::string_view uri) const;

private:
    static void on_script_message(WebKitUserContentManager *, WebKitJavascriptResult *result,
                                  gpointer self);
    static gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *action, gpointer self);
    static gboolean on_context_menu(WebKitWebView *, WebKitContextMenu *, GdkEvent *,
                                    WebKitHitTestResult *hit, gpointer self);
    static void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer self);
    void log_page_error(std::string_view text);
    void make_view();

    WebViewWindowOptions m_options;
    std::string m_url;
    GtkWindow *m_window = nullptr;
    WebKitWebView *m_view = nullptr;
    GObjectPtr<WebKitUserContentManager> m_manager;
    // Cancelled when the view goes, so no evaluation reports into a view that is gone.
    GObjectPtr<GCancellable> m_cancellable;
    // Shared with the evaluations still running: a page whose every call fails (a crashed web
    // process, a loop in each frame) logs only a few lines a minute.
    webui::PageLogLimit m_page_errors;
    std::shared_ptr<webui::PageLogLimit> m_script_failures =
        std::make_shared<webui::PageLogLimit>();
};

} // namespace quillsong::shell
