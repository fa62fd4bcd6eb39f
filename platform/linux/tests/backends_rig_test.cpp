// The real factory's delivery objects on the rig's display and accessibility bus, as start-up
// builds them: injectors that type and paste into a GTK entry, the one clipboard service behind
// them and the selection copy, the correction monitor, the foreground probe, and the
// clipboard handed to the desktop's keeper at exit.

#include <gtest/gtest.h>

#include "platform/linux/backends.h"
#include "platform/linux/x11/display.h"
#include "platform/linux/x11/x11_clipboard.h"

#include "testing/text_app.h"
#include "testing/x11_rig.h"
#include "testing/x11_test_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace quillsong {
namespace {

using namespace std::chrono_literals;
using testing::TextApp;
using testing::xclip_read;

// A desktop clipboard keeper: owns CLIPBOARD_MANAGER and, asked to convert SAVE_TARGETS, copies
// the clipboard through a clipboard of its own, which then owns it. A silent keeper never
// answers.
class ClipboardKeeper {
public:
    enum class Answer { Keep, Never };

    explicit ClipboardKeeper(Answer answer) : m_answer(answer) {
        m_display = testing::open_test_display();
        if (!m_display)
            return;
        m_window =
            XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        m_manager = XInternAtom(m_display, "CLIPBOARD_MANAGER", False);
        m_save_targets = XInternAtom(m_display, "SAVE_TARGETS", False);
        XSetSelectionOwner(m_display, m_manager, m_window, CurrentTime);
        XSync(m_display, False);
        auto store = x11::X11Clipboard::open();
        if (store)
            m_store = *store;
        m_thread = std::thread([this] { serve(); });
    }
    ~ClipboardKeeper() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_display)
            x11::DisplayCloser()(m_display);
    }
    bool ready() const { return m_display && m_store; }
    int requests() const { return m_requests.load(); }

private:
    void serve() {
        while (!m_stop) {
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&fd, 1, 50);
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == SelectionRequest &&
                    event.xselectionrequest.selection == m_manager)
                    save(event.xselectionrequest);
            }
        }
    }
    void save(const XSelectionRequestEvent &request) {
        ++m_requests;
        if (m_answer == Answer::Never || request.target != m_save_targets)
            return;
        ClipboardItem item;
        for (const auto &types :
             m_store->item_types().value_or(std::vector<std::vector<std::string>>{}))
            for (const std::string &type : types)
                if (auto format = m_store->read(0, type, 1 << 20); format && *format)
                    item.formats.push_back(**format);
        const bool kept = !item.formats.empty() && m_store->write({item});
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.property = kept ? request.property : None;
        reply.time = request.time;
        XSendEvent(m_display, request.requestor, False, NoEventMask,
                   reinterpret_cast<XEvent *>(&reply));
        XFlush(m_display);
    }

    Answer m_answer;
    Display *m_display = nullptr;
    Window m_window = 0;
    Atom m_manager = 0;
    Atom m_save_targets = 0;
    std::shared_ptr<x11::X11Clipboard> m_store;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

class PlatformFactoryX11Rig : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLSONG_REQUIRE_X11_RIG();
        QUILLSONG_REQUIRE_ATSPI_RIG();
        ASSERT_NO_FATAL_FAILURE(m_lock.emplace());
    }
    void start_app(std::vector<std::string> options = {}) {
        std::string why;
        app = TextApp::start(std::move(options), &why);
        ASSERT_TRUE(app) << why;
    }

    std::optional<testing::X11DisplayLock> m_lock;
    std::unique_ptr<PlatformBackends> backends = make_platform_backends();
    std::unique_ptr<TextApp> app;
};

TEST_F(PlatformFactoryX11Rig, ItsInjectorsTypeAndPasteIntoTheFocusedEntry) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    const struct {
        InsertMode mode;
        std::string text;
    } cases[] = {
        {InsertMode::Type, "typed by the factory — ñ"},
        {InsertMode::Paste, "pasted by the factory ✓"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(app->set("entry", ""));
        auto injector = backends->make_text_injector(c.mode);
        ASSERT_TRUE(injector->begin_utterance());
        auto delivered = injector->inject_text(c.text, Separator::NoSpace);
        ASSERT_TRUE(delivered) << delivered.error().display();
        injector->end_utterance();
        EXPECT_EQ(app->wait_for_text("entry", c.text), c.text);
    }
}

TEST_F(PlatformFactoryX11Rig, TeachCopiesTheSelectionThroughTheOneClipboardService) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    const auto service = backends->clipboard_service();
    EXPECT_EQ(backends->clipboard_service(), service);
    const auto copier = backends->make_selection_copier();
    EXPECT_EQ(copier.get(), static_cast<SelectionCopier *>(service.get()));

    ASSERT_TRUE(service->write_clipboard_text("what the user had copied"));
    ASSERT_TRUE(app->set("entry", "selected words"));
    ASSERT_TRUE(app->select("entry"));
    auto copied = copier->copy_selection();
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(*copied, "selected words");
}

TEST_F(PlatformFactoryX11Rig, ItsCorrectionMonitorSeesTheUserEditTheDeliveredText) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    auto injector = backends->make_text_injector(InsertMode::Type);
    ASSERT_TRUE(injector->begin_utterance());
    ASSERT_TRUE(injector->inject_text("send the recipe today", Separator::NoSpace));
    ASSERT_EQ(app->wait_for_text("entry", "send the recipe today"), "send the recipe today");

    auto monitor = backends->make_correction_monitor();
    // The monitor must find the delivered text before the edit, within its second of looking,
    // and nothing tells the test when it has: on a busy machine the reads into the entry can take
    // longer than the wait before the edit, and that watch ends without an edit seen. Such a watch
    // is armed again on the delivered text, a few times, before the test counts it as a failure.
    std::optional<CorrectionEvent> edited;
    std::uint64_t generation = 0;
    for (int attempt = 0; attempt < 3 && !(edited && edited->kind == CorrectionEvent::Kind::Edited);
         ++attempt) {
        ASSERT_TRUE(app->set("entry", "send the recipe today"));
        generation = monitor->arm("send the recipe today", 30s);
        std::this_thread::sleep_for(700ms); // within the monitor's second of looking
        ASSERT_TRUE(app->set("entry", "send the receipt today"));
        edited.reset();
        for (int i = 0; i < 500 && !edited; ++i) {
            // The watch this arm ended may still report its end.
            if (auto event = monitor->try_recv(); event && event->generation == generation)
                edited = std::move(event);
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->kind, CorrectionEvent::Kind::Edited);
    EXPECT_EQ(edited->generation, generation);
}

TEST_F(PlatformFactoryX11Rig, ItsForegroundProbeNamesTheFrontWindow) {
    ASSERT_NO_FATAL_FAILURE(start_app({"--name", "quillsong-factory-probe", "--title", "Front"}));
    auto source = backends->make_foreground_source();
    auto front = foreground_application(*source);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->key, "quillsong-factory-probe");
    EXPECT_EQ(front->pid, app->pid());
    EXPECT_EQ(front->window_title, "Front");
}

TEST_F(PlatformFactoryX11Rig, TextCopiedThroughUsOutlivesUsWithTheClipboardKeeper) {
    ClipboardKeeper keeper(ClipboardKeeper::Answer::Keep);
    ASSERT_TRUE(keeper.ready());
    ASSERT_TRUE(backends->clipboard_service()->write_clipboard_text("kept after exit — ✓"));
    EXPECT_TRUE(backends->hand_over_clipboard(5s));
    backends.reset();
    EXPECT_EQ(xclip_read(), "kept after exit — ✓");
}

TEST_F(PlatformFactoryX11Rig, WithoutAnAnsweringKeeperTheHandOverEndsAtItsDeadline) {
    ASSERT_TRUE(backends->clipboard_service()->write_clipboard_text("copied"));
    EXPECT_FALSE(backends->hand_over_clipboard(5s)) << "no keeper";
    ClipboardKeeper silent(ClipboardKeeper::Answer::Never);
    ASSERT_TRUE(silent.ready());
    EXPECT_FALSE(backends->hand_over_clipboard(500ms));
    EXPECT_EQ(silent.requests(), 1);
    // Still ours, and still served.
    EXPECT_EQ(xclip_read(), "copied");
}

} // namespace
} // namespace quillsong
