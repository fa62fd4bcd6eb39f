// The clipboard transactions against the real CLIPBOARD selection, with other X clients
// owning, racing and reading it, and the delivery paths that end on the clipboard.

// GoogleTest before the X11 headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/clipboard.h"
#include "platform/field_correction_monitor.h"
#include "platform/foreground.h"
#include "platform/inject.h"
#include "platform/linux/atspi/atspi_accessibility.h"
#include "platform/linux/x11/active_window.h"
#include "platform/linux/x11/display.h"
#include "platform/linux/x11/x11_clipboard.h"
#include "platform/linux/x11/x11_foreground.h"
#include "platform/linux/x11/xtest_synth.h"

#include "testing/text_app.h"
#include "testing/x11_rig.h"
#include "testing/x11_test_client.h"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace quillsong {
namespace {

using testing::TextApp;
using testing::xclip_read;

ClipboardItem item_of(std::vector<std::pair<std::string, std::string>> formats) {
    ClipboardItem item;
    for (auto &[type, data] : formats)
        item.formats.push_back({type, data, type == "UTF8_STRING" ? "UTF8_STRING" : type, 8});
    return item;
}

class DeliveryX11Rig : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLSONG_REQUIRE_X11_RIG();
        QUILLSONG_REQUIRE_ATSPI_RIG();
        ASSERT_NO_FATAL_FAILURE(m_lock.emplace());
        auto opened = x11::X11Clipboard::open();
        ASSERT_TRUE(opened) << opened.error().display();
        pasteboard = *opened;
        clipboard = std::make_shared<ClipboardService>(pasteboard, accessibility, synth, settings);
    }
    void start_app(std::vector<std::string> options = {}) {
        std::string why;
        app = TextApp::start(std::move(options), &why);
        ASSERT_TRUE(app) << why;
    }
    // Another X client that owns the clipboard with these items.
    std::shared_ptr<x11::X11Clipboard> other_owner(const std::vector<ClipboardItem> &items) {
        auto other = x11::X11Clipboard::open();
        EXPECT_TRUE(other);
        if (!other)
            return nullptr;
        EXPECT_TRUE((*other)->write(items));
        return *other;
    }
    SystemTextInjector injector(InsertMode mode) {
        return SystemTextInjector({accessibility, synth, clipboard}, mode);
    }

    std::optional<testing::X11DisplayLock> m_lock;
    ClipboardSettings settings;
    std::shared_ptr<x11::ActiveWindowReader> windows = std::make_shared<x11::ActiveWindowReader>();
    std::shared_ptr<atspi::AtspiAccessibility> accessibility =
        std::make_shared<atspi::AtspiAccessibility>(windows);
    std::shared_ptr<x11::XTestSynth> synth = std::make_shared<x11::XTestSynth>();
    std::shared_ptr<x11::X11Clipboard> pasteboard;
    std::shared_ptr<ClipboardService> clipboard;
    std::unique_ptr<TextApp> app;
};

TEST_F(DeliveryX11Rig, APastePutsBackEveryTargetOfThePreviousClipboardLargeOnesToo) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 % 251);
    auto owner = other_owner({item_of({{"UTF8_STRING", "previous text"},
                                       {"text/html", "<b>previous</b>"},
                                       {"application/x-quillsong-large", large}})});
    ASSERT_TRUE(owner);
    auto reader = x11::X11Clipboard::open();
    ASSERT_TRUE(reader);
    const auto types_before = (*reader)->item_types();
    ASSERT_TRUE(types_before);

    auto paste = injector(InsertMode::Paste);
    ASSERT_TRUE(paste.begin_utterance());
    auto pasted = paste.inject_text("pasted words ✓", Separator::NoSpace);
    ASSERT_TRUE(pasted) << pasted.error().display();
    EXPECT_EQ(app->wait_for_text("entry", "pasted words ✓"), "pasted words ✓");

    EXPECT_EQ(xclip_read(), "previous text");
    EXPECT_EQ(xclip_read("text/html"), "<b>previous</b>");
    EXPECT_EQ(xclip_read("application/x-quillsong-large"), large) << "served back through INCR";
    EXPECT_EQ((*reader)->item_types(), types_before) << "the same targets as before";
}

// A busy program asks the clipboard for the text only a while after the paste key: it still gets
// the transcript, not the user's clipboard, which is back once the paste is over.
TEST_F(DeliveryX11Rig, AProgramThatReadsTheClipboardLateStillGetsTheTranscript) {
    ASSERT_NO_FATAL_FAILURE(start_app({"--paste-delay", "800"}));
    auto owner = other_owner({item_of({{"UTF8_STRING", "the user's private copy"}})});
    ASSERT_TRUE(owner);

    auto paste = injector(InsertMode::Paste);
    ASSERT_TRUE(paste.begin_utterance());
    auto pasted = paste.inject_text("dictated for a slow program", Separator::NoSpace);
    ASSERT_TRUE(pasted) << pasted.error().display();
    EXPECT_EQ(app->wait_for_text("entry", "dictated for a slow program"),
              "dictated for a slow program");
    EXPECT_EQ(xclip_read(), "the user's private copy");
}

// A program has read what we wrote once it was given the data of one of our types, a large one
// through INCR only once all of it went; asking for the list of types is no such read.
TEST_F(DeliveryX11Rig, TheClipboardCountsTheReadsOfItsDataByOtherPrograms) {
    const std::string large(1024 * 1024 + 3, 'L');
    ASSERT_TRUE(pasteboard->write(
        {item_of({{"UTF8_STRING", "ours"}, {"application/x-quillsong-large", large}})}));
    const auto start = pasteboard->served_count();
    ASSERT_TRUE(start);
    auto reader = x11::X11Clipboard::open();
    ASSERT_TRUE(reader);

    EXPECT_TRUE((*reader)->item_types());
    EXPECT_EQ(pasteboard->served_count(), *start);
    EXPECT_EQ(xclip_read(), "ours");
    EXPECT_EQ(pasteboard->served_count(), *start + 1);
    // A reader that wants only the beginning stops asking for the pieces.
    auto cut = (*reader)->read(0, "application/x-quillsong-large", 100);
    ASSERT_TRUE(cut && *cut);
    EXPECT_EQ((*cut)->data.size(), 101u);
    EXPECT_EQ(pasteboard->served_count(), *start + 1);
    auto read = (*reader)->read(0, "application/x-quillsong-large", large.size());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->data.size(), large.size());
    EXPECT_EQ(pasteboard->served_count(), *start + 2) << "one read, counted once it was whole";
}

// A reader that wants only the beginning of a large item stops asking for its pieces; its next
// read of the item is whole, with nothing of the abandoned transfer in it.
TEST_F(DeliveryX11Rig, AReadCutShortLeavesTheNextReadWhole) {
    std::string large(1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 % 251);
    ASSERT_TRUE(pasteboard->write({item_of({{"application/x-quillsong-large", large}})}));
    auto reader = x11::X11Clipboard::open();
    ASSERT_TRUE(reader);

    auto cut = (*reader)->read(0, "application/x-quillsong-large", 100);
    ASSERT_TRUE(cut && *cut);
    EXPECT_EQ((*cut)->data, large.substr(0, 101));
    auto whole = (*reader)->read(0, "application/x-quillsong-large", large.size());
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->data.size(), large.size());
    EXPECT_TRUE((*whole)->data == large);
}

// Image tools offer a picture in every format GTK can write, and the icon formats refuse a
// picture this large: such a clipboard still lets the paste through and comes back after it.
TEST_F(DeliveryX11Rig, APasteOverAPictureWhoseOwnerRefusesSomeFormatsPutsItBack) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    ASSERT_TRUE(app->copy_image());
    const auto png = xclip_read("image/png");
    ASSERT_TRUE(png);
    ASSERT_FALSE(xclip_read("image/x-ico")) << "offered, but refused by the owner";

    auto paste = injector(InsertMode::Paste);
    ASSERT_TRUE(paste.begin_utterance());
    auto pasted = paste.inject_text("pasted over a picture", Separator::NoSpace);
    ASSERT_TRUE(pasted) << pasted.error().display();
    EXPECT_EQ(app->wait_for_text("entry", "pasted over a picture"), "pasted over a picture");
    EXPECT_EQ(xclip_read("image/png"), png);
}

TEST_F(DeliveryX11Rig, AWriterRacingThePasteKeepsItsValue) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    auto owner = other_owner({item_of({{"UTF8_STRING", "before"}})});
    ASSERT_TRUE(owner);
    settings.paste_wait = std::chrono::milliseconds(3000);
    clipboard = std::make_shared<ClipboardService>(pasteboard, accessibility, synth, settings);
    log::CaptureRecords records;

    // The racer copies something of its own as soon as the paste has landed.
    std::shared_ptr<x11::X11Clipboard> racer;
    std::thread race([&] {
        if (app->wait_for_text("entry", "dictated") == "dictated")
            racer = other_owner({item_of({{"UTF8_STRING", "the user's newer copy"}})});
    });
    auto paste = injector(InsertMode::Paste);
    ASSERT_TRUE(paste.begin_utterance());
    auto pasted = paste.inject_text("dictated", Separator::NoSpace);
    race.join();
    ASSERT_TRUE(pasted) << pasted.error().display();
    ASSERT_TRUE(racer);
    EXPECT_EQ(xclip_read(), "the user's newer copy");
    EXPECT_TRUE(records.contains(log::Level::Info,
                                 "clipboard changed during paste; preserving the newer value"));
}

TEST_F(DeliveryX11Rig, AnOwnerThatNeverAnswersCostsADeadlineNotAHang) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    // A client that takes the clipboard and then never reads its events.
    Display *silent = testing::open_test_display();
    ASSERT_TRUE(silent);
    Window window = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window, CurrentTime);
    XSync(silent, False);

    auto paste = injector(InsertMode::Paste);
    ASSERT_TRUE(paste.begin_utterance());
    auto pasted = paste.inject_text("never pasted", Separator::NoSpace);
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().message(), "could not snapshot the complete clipboard before paste");
    EXPECT_EQ(app->get("entry"), "") << "the clipboard was never touched, nothing pasted";
    x11::DisplayCloser()(silent);
}

// The server drops the clipboard's connection (as at a kill of the client): the clipboard opens a
// new one, counts the loss of what it owned as a change, and serves and writes again, where each
// call used to wait out its whole deadline for the rest of the session.
TEST_F(DeliveryX11Rig, TheClipboardReconnectsAfterItsConnectionIsKilled) {
    ASSERT_TRUE(pasteboard->write({item_of({{"UTF8_STRING", "before the kill"}})}));
    const auto before = pasteboard->change_count();
    Display *killer = testing::open_test_display();
    ASSERT_TRUE(killer);
    const Window owner = XGetSelectionOwner(killer, XInternAtom(killer, "CLIPBOARD", False));
    ASSERT_NE(owner, 0u);
    XKillClient(killer, owner);
    XSync(killer, False);
    x11::DisplayCloser()(killer);

    // The first call may still meet the dead connection; the next ones find the new one.
    bool counted = false;
    for (int attempt = 0; attempt < 3 && !counted; ++attempt)
        counted = pasteboard->change_count() > before;
    EXPECT_TRUE(counted) << "the lost ownership is a change of the clipboard";
    ASSERT_TRUE(pasteboard->write({item_of({{"UTF8_STRING", "after the kill"}})}));
    EXPECT_EQ(xclip_read(), "after the kill");
    EXPECT_EQ(pasteboard->read_string("UTF8_STRING", 100), "after the kill");
}

// While the display cannot be reached again, each call gets its fallback at once instead of
// waiting out its deadline, and the clipboard goes on trying: once the display is back it works.
TEST_F(DeliveryX11Rig, WhileItCannotReconnectTheClipboardAnswersAtOnceAndRetriesLater) {
    ASSERT_TRUE(pasteboard->write({item_of({{"UTF8_STRING", "before the kill"}})}));
    const std::string display_name = std::getenv("DISPLAY");
    Display *killer = testing::open_test_display();
    ASSERT_TRUE(killer);
    const Window owner = XGetSelectionOwner(killer, XInternAtom(killer, "CLIPBOARD", False));
    ASSERT_NE(owner, 0u);
    // No server listens on this display number, so every reconnect fails.
    ::setenv("DISPLAY", ":4093", 1);
    XKillClient(killer, owner);
    XSync(killer, False);
    x11::DisplayCloser()(killer);

    // The first call may still meet the dead connection and wait; the next one must not.
    (void)pasteboard->write({item_of({{"UTF8_STRING", "lost"}})});
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(pasteboard->write({item_of({{"UTF8_STRING", "never written"}})}));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10))
        << "the call waited for its deadline although there was no connection";

    ::setenv("DISPLAY", display_name.c_str(), 1);
    bool written = false;
    for (int attempt = 0; attempt < 100 && !written; ++attempt) {
        written = pasteboard->write({item_of({{"UTF8_STRING", "after the return"}})});
        if (!written)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(written) << "the clipboard stopped trying to reconnect";
    EXPECT_EQ(xclip_read(), "after the return");
}

TEST_F(DeliveryX11Rig, APasswordFieldGetsNothingAndTheClipboardGetsTheText) {
    ASSERT_NO_FATAL_FAILURE(start_app({"--focus", "password"}));
    auto typing = injector(InsertMode::Type);
    ASSERT_TRUE(typing.begin_utterance());
    auto result = typing.inject_text("my secret sentence", Separator::NoSpace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), QuillsongError::Kind::Message);
    EXPECT_EQ(xclip_read(), "my secret sentence");
    EXPECT_EQ(app->get("password"), "");
}

TEST_F(DeliveryX11Rig, WrittenTextIsOnTheClipboardForOtherClients) {
    ASSERT_TRUE(clipboard->write_clipboard_text("copied from the page — ok"));
    EXPECT_EQ(xclip_read(), "copied from the page — ok");
    ASSERT_TRUE(clipboard->write_clipboard_text(""));
    EXPECT_EQ(xclip_read(), "");
}

TEST_F(DeliveryX11Rig, CopySelectionReturnsTheSelectedTextAndPutsTheClipboardBack) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    ASSERT_TRUE(app->set("entry", "selected words"));
    ASSERT_TRUE(app->select("entry"));
    auto owner = other_owner({item_of({{"UTF8_STRING", "what the user had copied"}})});
    ASSERT_TRUE(owner);

    auto copied = clipboard->copy_selection();
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(*copied, "selected words");
    EXPECT_EQ(xclip_read(), "what the user had copied");
}

// The monitor follows the entry's text-changed events: while nobody edits it the entry is not
// read (polling would read it every 50 ms), and the correction is still learned. The read for
// programs that do not report their changes is put off beyond the test, so only the events can
// lead the monitor to the edits.
TEST_F(DeliveryX11Rig, TheMonitorReportsAWordReplacedInTheEntry) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    auto typing = injector(InsertMode::Type);
    ASSERT_TRUE(typing.begin_utterance());
    ASSERT_TRUE(typing.inject_text("send the recipe today", Separator::NoSpace));
    ASSERT_EQ(app->wait_for_text("entry", "send the recipe today"), "send the recipe today");

    std::atomic<int> reads{0};
    FieldCorrectionMonitor monitor(
        accessibility,
        [this, &reads](const FocusTarget &target, FocusWatch &watch) {
            ++reads;
            return read_focused_text_value(*accessibility, target, watch);
        },
        [] {
            CorrectionMonitorSettings events_only;
            events_only.reported_poll = std::chrono::minutes(10);
            return events_only;
        }());
    const auto generation = monitor.arm("send the recipe today", std::chrono::seconds(30));
    auto next = [&]() -> std::optional<CorrectionEvent> {
        for (int i = 0; i < 1000; ++i) {
            if (auto event = monitor.try_recv())
                return event;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    };
    const auto found_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads == 0 && std::chrono::steady_clock::now() < found_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(reads.load(), 0) << "the monitor never read the entry";
    // Two seconds in which nothing changes: 40 reads if the monitor polled, none more when it
    // follows the events (a late event of the typing aside).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LE(reads.load(), 4);

    ASSERT_TRUE(app->set("entry", "send the receipt today"));
    auto edited = next();
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->kind, CorrectionEvent::Kind::Edited);
    EXPECT_EQ(edited->generation, generation);
    ASSERT_TRUE(app->set("entry", ""));
    auto learned = next();
    ASSERT_TRUE(learned);
    ASSERT_EQ(learned->kind, CorrectionEvent::Kind::Learned);
    EXPECT_EQ(learned->pairs, (std::vector<CorrectionPair>{{"recipe", "receipt"}}));
    EXPECT_LE(reads.load(), 14) << "a read or two per change, not one per 50 ms";
}

TEST_F(DeliveryX11Rig, TheForegroundProbeNamesTheTestWindowsClassAndProcess) {
    ASSERT_NO_FATAL_FAILURE(
        start_app({"--name", "quillsong-probe-app", "--title", "Probe window — ünïcode"}));
    x11::X11ForegroundSource source(windows);
    auto front = foreground_application(source);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->key, "quillsong-probe-app");
    EXPECT_EQ(front->pid, app->pid());
    EXPECT_EQ(front->window_title, "Probe window — ünïcode");
}

} // namespace
} // namespace quillsong
