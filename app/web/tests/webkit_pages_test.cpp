// Each built page in WebKitGTK, the engine the application embeds them in: loaded from a data URL
// with the host bridge installed as a document-start script, it reports "ready", takes one host
// call, and shows the result in its document. The browser tests cover behaviour; these catch what
// differs between engines.

#include "testing/x11_rig.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Drops one GObject reference instead of freeing the object, so an object that GTK or WebKit also
// holds lives on until they let go of theirs.
template <typename T> struct GObjectDeleter {
    void operator()(T *object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// A file that cannot be opened reads as an empty string, so a missing page shows up later, as a
// failed wait or check in the test that loads it.
std::string read_page(const std::string &name) {
    std::ifstream in(std::string(QUILLSONG_WEB_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Base64 keeps characters with a meaning in URLs, such as # and %, out of the page text. The
// encoder returns a GLib allocation, which is copied into the string and then freed.
std::string data_url(const std::string &page) {
    gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(page.data()), page.size());
    std::string url = std::string("data:text/html;charset=utf-8;base64,") + encoded;
    g_free(encoded);
    return url;
}

// One web view in an off-screen window, with the page bridge and a record of what it posted.
class PageView {
public:
    PageView() {
        m_manager.reset(webkit_user_content_manager_new());
        // The name "ipc" has to be the same here, in the detail of the signal below and in the
        // messageHandlers.ipc call of the injected script; otherwise no message arrives.
        webkit_user_content_manager_register_script_message_handler(m_manager.get(), "ipc");
        g_signal_connect(m_manager.get(), "script-message-received::ipc", G_CALLBACK(on_message),
                         this);
        // The bridge the native side gives every page, and a record of script errors.
        WebKitUserScript *script = webkit_user_script_new(
            "window.__qsErrors = [];"
            "window.addEventListener('error', e => window.__qsErrors.push(String(e.message)));"
            "window.ipc = Object.freeze({postMessage: s => "
            "window.webkit.messageHandlers.ipc.postMessage(s)});",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            nullptr, nullptr);
        webkit_user_content_manager_add_script(m_manager.get(), script);
        // The manager keeps its own reference to the script, so the one from the constructor is
        // given back at once.
        webkit_user_script_unref(script);
        m_window = gtk_offscreen_window_new();
        // The content manager can be set only while the view is being constructed, hence
        // g_object_new with the property instead of a setter afterwards.
        m_view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", m_manager.get(), nullptr));
        // The window takes ownership of the view here. m_view is a borrowed pointer, valid as long
        // as m_window is.
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_set_size_request(m_window, 900, 600);
        gtk_widget_show_all(m_window);
        // Connected before any load can start, so the finished event cannot be missed.
        g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    }
    // Destroying the window takes the view with it, while m_manager is still held: members are
    // released only after this body.
    ~PageView() { gtk_widget_destroy(m_window); }
    // The signal handlers carry the address of this object, so it must stay in one place: a copy
    // would get no messages.
    PageView(const PageView &) = delete;
    PageView &operator=(const PageView &) = delete;

    // Only starts the load. Nothing arrives until the caller runs the main loop through run_until
    // or evaluate.
    void load(const std::string &page) {
        const std::string url = data_url(read_page(page));
        webkit_web_view_load_uri(m_view, url.c_str());
    }

    // Runs the main loop until `done` holds or the deadline passes; true when it held.
    template <typename Done> bool run_until(Done done, std::chrono::seconds deadline = 60s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        // The condition is tested before the clock, so one that already holds succeeds without a
        // turn of the loop, whatever the deadline.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            // A blocking turn could sleep past the deadline when no event comes, so the loop polls
            // and rests for one millisecond between turns.
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return true;
    }

    bool loaded() const { return m_loaded; }
    const std::vector<std::string> &messages() const { return m_messages; }

    // Evaluates a script as the host does and returns its value as text ("<error: ...>" on
    // failure).
    std::string evaluate(const std::string &script) {
        // The callback fills this record from inside run_until below, on the same thread, so its
        // fields need no lock.
        struct Call {
            bool done = false;
            std::string value;
        } call;
        webkit_web_view_evaluate_javascript(
            m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *c = static_cast<Call *>(data);
                GError *error = nullptr;
                // A script that throws gives a null value and sets the error, which then becomes
                // the returned text; a comparison in a test therefore shows the cause.
                JSCValue *value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    c->value = std::string("<error: ") + (error ? error->message : "?") + ">";
                    g_clear_error(&error);
                } else {
                    // Converts as JavaScript's String() does, so a script without a result gives
                    // "undefined" and numbers come back as text.
                    gchar *text = jsc_value_to_string(value);
                    c->value = text;
                    g_free(text);
                    g_object_unref(value);
                }
                c->done = true;
            },
            &call);
        if (!run_until([&] { return call.done; }))
            return "<error: no answer>";
        return call.value;
    }

private:
    static void on_message(WebKitUserContentManager *, WebKitJavascriptResult *result,
                           gpointer data) {
        // The value belongs to the result and is not released here; the text made from it is ours
        // to free.
        gchar *text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
        static_cast<PageView *>(data)->m_messages.emplace_back(text);
        g_free(text);
    }
    // Earlier stages of a load are ignored. The flag is never cleared, so it speaks for the first
    // load of a view only.
    static void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED)
            static_cast<PageView *>(data)->m_loaded = true;
    }

    GObjectPtr<WebKitUserContentManager> m_manager;
    GtkWidget *m_window = nullptr;
    WebKitWebView *m_view = nullptr;
    std::vector<std::string> m_messages;
    bool m_loaded = false;
};

class PagesWebRig : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLSONG_REQUIRE_X11_RIG();
        // Unlike gtk_init, this returns false when there is no display instead of ending the
        // process, and the failed assertion keeps the test body from running.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK could not open the display";
    }
};

// The order matters: the page is given its settings only after it has posted "ready", and the
// status after the settings. With "ui_lang" set to "de", the texts checked below are German.
TEST_F(PagesWebRig, MainPageTakesItsSettingsAndStatus) {
    PageView view;
    view.load("main.html");
    ASSERT_TRUE(view.run_until([&] { return !view.messages().empty(); }));
    EXPECT_EQ(view.messages().front(), R"({"type":"ready"})");
    // The host's init call as the pump writes it: compact JSON, members in byte order.
    view.evaluate(
        R"(window.quillsongInit({"dict":[["teh","the"]],"dict_revision":")" + std::string(64, 'a') +
        R"(","language":"en","onboarded":true,"talk":["key:ControlRight"],"ui_lang":"de","version":"1.2.1"}))");
    view.evaluate(
        R"(window.quillsongStatus({"listening":true,"model":"SenseVoice · ready","onboarded":true,"permissions_ok":true,"ready":true,"totals":{"chars":0,"dictations":0,"words":12345}}))");
    EXPECT_EQ(view.evaluate("document.getElementById('pill-status').textContent"), "Hört zu");
    // The status carries 12345 words, which the page shortens to thousands with one decimal:
    // 12.3k.
    EXPECT_EQ(view.evaluate("document.getElementById('home-words').textContent"), "12.3k");
    EXPECT_EQ(view.evaluate("document.querySelector('#home-keys .chip').textContent"),
              "Strg rechts");
    // The desktop's frame carries the window buttons; the page's own stay hidden.
    EXPECT_EQ(view.evaluate("getComputedStyle(document.getElementById('winbtns')).display"),
              "none");
    // Checked last, so the list covers the whole exchange. An uncaught script error at any step
    // above leaves its message in it.
    EXPECT_EQ(view.evaluate("JSON.stringify(window.__qsErrors)"), "[]");
}

TEST_F(PagesWebRig, ReviewPageShowsALearnedCorrection) {
    PageView view;
    view.load("review.html");
    ASSERT_TRUE(view.run_until([&] { return !view.messages().empty(); }));
    EXPECT_EQ(view.messages().front(), R"({"type":"ready"})");
    view.evaluate(
        R"(window.quillsongCorrectionReview({"changes":[{"from":"teh","previous":null,"to":"the"},{"from":"a","previous":null,"to":"b"}],"msg":"","ok":true,"revision":")" +
        std::string(64, 'b') + R"(","rules":[["teh","the"],["a","b"]]}))");
    // Two changes were sent, and the page starts with the first of them, "teh", hence 1/2.
    EXPECT_EQ(view.evaluate("document.getElementById('label').textContent"),
              "Learned correction · 1/2");
    EXPECT_EQ(view.evaluate("document.getElementById('heard').value"), "teh");
    view.evaluate("document.getElementById('undo').click()");
    // The click posts through the bridge, and the messages arrive only as the loop runs. Three are
    // expected in all: the first "ready", the save and the close.
    ASSERT_TRUE(view.run_until([&] { return view.messages().size() >= 3; }));
    // The page was given two rules and sends back none, so one click takes back both changes. The
    // revision is returned unchanged, and the request id is one above review_request_id_base, as
    // save_dictionary demands of this page.
    EXPECT_EQ(view.messages()[1],
              R"({"type":"save_dict","request_id":8000000000000001,"revision":")" +
                  std::string(64, 'b') + R"(","rules":[]})");
    EXPECT_EQ(view.messages()[2], R"({"type":"correction_popup_close"})");
    EXPECT_EQ(view.evaluate("JSON.stringify(window.__qsErrors)"), "[]");
}

// Waits for the end of the load rather than for a message, and then drives the page only through
// its script functions.
TEST_F(PagesWebRig, IndicatorPageShowsThePhase) {
    PageView view;
    view.load("indicator.html");
    ASSERT_TRUE(view.run_until([&] { return view.loaded(); }));
    // The guard turns a missing function into a harmless undefined, so its absence is noticed by
    // the checks on classes and label, not by a script error.
    view.evaluate("window.qsLang && qsLang(\"fr\")");
    view.evaluate("window.qsStyle && qsStyle('mini')");
    view.evaluate("window.qsPhase && qsPhase('learning')");
    // Sorted before joining, so the result does not depend on the order in which the page added
    // its classes.
    EXPECT_EQ(view.evaluate("[...document.body.classList].sort().join(' ')"), "mini on");
    view.evaluate("window.qsPhase && qsPhase('transcribing')");
    EXPECT_EQ(view.evaluate("document.getElementById('label').textContent"), "Transcription…");
    EXPECT_EQ(view.evaluate("JSON.stringify(window.__qsErrors)"), "[]");
}

} // namespace
