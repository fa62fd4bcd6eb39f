#include "app/shell/ui_host.h"

#include "app/desktop/permissions.h"
#include "app/lifecycle/shutdown.h"
#include "app/meetings/meeting_reminder.h"
#include "app/paths.h"
#include "app/shell/pages.h"
#include "app/shell/shell_ports.h"
#include "app/webui/dictionary_save.h"
#include "app/webui/page_json.h"
#include "app/webui/page_workers.h"
#include "app/webui/settings_init.h"
#include "app/webui/small_actions.h"
#include "core/log.h"
#include "core/own_environment.h"
#include "core/thread.h"
#include "platform/hardware.h"
#include "platform/linux/backends.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <dlfcn.h>
#include <malloc.h>
#include <utility>

namespace quillsong::shell {
namespace {

constexpr std::string_view log_target = "quillsong_app::shell";
// After an event, or while something was in flight, passes keep coming at the interval this
// long: what follows in quick succession (a worker's next publication, a reload of the page) is
// carried even when its publisher does not wake the loop.
constexpr std::chrono::seconds settle_time{2};

// The window icon: the wave mark in the application's orange on a dark rounded square.
GdkPixbuf *draw_window_icon() {
    constexpr int size = 64;
    const std::vector<std::uint8_t> mark = draw_wave_alpha(size);
    GdkPixbuf *icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    guchar *pixels = gdk_pixbuf_get_pixels(icon);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            guchar *p = pixels + r * stride + c * 4;
            const double a = mark[static_cast<std::size_t>(r) * size + c] / 255.0;
            // Background rgb(12,13,16), mark rgb(238,138,62).
            p[0] = static_cast<guchar>(12 + (238 - 12) * a);
            p[1] = static_cast<guchar>(13 + (138 - 13) * a);
            p[2] = static_cast<guchar>(16 + (62 - 16) * a);
            p[3] = 255;
        }
    return icon;
}

std::optional<IndicatorSettings> try_indicator_settings(SharedSettings &settings) {
    std::optional<IndicatorSettings> read;
    (void)settings.try_with_lock([&](const Config &config) {
        read = IndicatorSettings{config.overlay_style, config.ui_lang};
    });
    return read;
}

// Pressing the first mouse button: a drag can start from the pointer's position.
void begin_drag(GtkWindow *window) {
    GdkDisplay *display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat *seat = gdk_display_get_default_seat(display);
    GdkDevice *pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!pointer || !gdk)
        return;
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gdk, nullptr, &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0)
        return;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

} // namespace

void keep_toolkit_off_gl() {
    if (std::getenv("GDK_GL") != nullptr)
        return;
    set_own_environment("GDK_GL", "disable");

    // WebKit opens an EGL display here as its web context is made, only to learn what a GPU
    // could share with the web process; our views never draw with it, yet on a machine without
    // a GPU that display maps Mesa's software driver and LLVM (about 50 MB) for the program's
    // life. libglvnd reads its list of EGL vendors once, at the first EGL call: that call is
    // made now with a list that names none, and the variable is removed at once, so the web
    // process (which draws) finds the drivers as usual. An EGL set-up of the user's is theirs.
    constexpr const char *vendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
    if (std::getenv(vendors) != nullptr || std::getenv("__EGL_VENDOR_LIBRARY_DIRS") != nullptr)
        return;
    // WebKit links the library: this finds the copy already loaded, and it stays loaded.
    void *egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (egl == nullptr)
        return;
    using QueryString = const char *(*)(void *display, int name);
    const auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"));
    if (query == nullptr)
        return;
    constexpr int egl_extensions = 0x3055;
    ::setenv(vendors, "/dev/null", 1);
    query(nullptr, egl_extensions);
    ::unsetenv(vendors);
}

std::optional<std::string> start_gtk() {
    // Absolute placement of the indicator and the capsule needs X11, as does input.
    gdk_set_allowed_backends("x11");
    const bool started = start_x_toolkit([] { return gtk_init_check(nullptr, nullptr) != FALSE; });
    if (!started)
        return std::string("Quillsong needs an X11 display to show its windows, and none could be "
                           "opened (is DISPLAY set?)");
    return std::nullopt;
}

struct UiHost::UiLoopState {
    explicit UiLoopState(UiRun &run) : ui(run) {}

    UiRun &ui;
    ShellParts parts;

    // One context for all our pages, and their views related, so that one web process and one
    // network process serve them all.
    GObjectPtr<WebKitWebContext> web_context;
    std::unique_ptr<WebViewWindow> main;
    std::unique_ptr<WebViewWindow> review;
    std::unique_ptr<IndicatorController> indicator_control;
    std::unique_ptr<IndicatorWindow> indicator;
    std::unique_ptr<Tray> tray;
    std::deque<TrayItemId> tray_clicks;

    std::unique_ptr<webui::MicrophoneList> microphones;
    std::unique_ptr<PermissionProbes> probes;
    std::unique_ptr<meetings::ServiceMeetingPort> meetings;
    std::unique_ptr<NativeExportPicker> export_picker;
    std::unique_ptr<ForegroundSource> foreground;
    std::optional<meetings::MeetingReminderProbe> reminder;
    std::unique_ptr<CheckedUpdates> updates;
    std::unique_ptr<ProbePermissions> permissions;
    std::unique_ptr<DataRemoval> removal;
    std::unique_ptr<NativeAudioFilePicker> file_picker;
    std::unique_ptr<UnavailableClipboard> no_clipboard;
    webui::SpawnOpener opener;
    std::unique_ptr<webui::IpcContext> ipc;
    std::unique_ptr<webui::PagePump> pump;

    std::unique_ptr<UiLoop> loop;
    std::function<void(const PassTrigger &)> observer;

    // The timeout that releases the hidden main window's view; 0 when none is due.
    guint release_main_view_source = 0;
    // Held while the page is asked whether it may be released; its answer is dropped once this
    // is gone (the window shown again, or the interface torn down).
    std::shared_ptr<int> release_question;

    std::optional<TeachGeometry> teach_geometry;
    std::optional<std::string> pending_review;
    std::optional<std::string> pending_reminder;
    bool review_ready = false;
    bool overlay_demo = false;
    std::chrono::steady_clock::time_point created_at;
    // Passes keep coming at the interval until then (see settle_time).
    std::chrono::steady_clock::time_point settle_until;

    ~UiLoopState();
    UiLoopState(const UiLoopState &) = delete;
    UiLoopState &operator=(const UiLoopState &) = delete;

    bool tray_present() const {
        if (parts.tray_present)
            return parts.tray_present();
        return tray && tray->present();
    }

    void handle_ui_event(const PassTrigger &trigger);
    // Whether something runs whose progress the passes carry as it goes.
    bool in_flight();
    // When the loop's next pass is due without an event (see UiLoop::NextPass).
    std::optional<std::chrono::milliseconds> next_pass();
    void install_wakers(std::function<void()> waker);
    void handle_event(UiEvent event);
    void close_main_window();
    void close_correction_review();
    void build_tray();
    void build_indicator();
    void update_indicator();
    void open_teach_capsule();
    void take_correction_result();
    void deliver_review();
    void handle_tray_clicks();
    void remind_meeting();
    // Gives the page the reminder that fired while it was not there, once it is initialised.
    void deliver_reminder();
    void main_window_hidden();
    void main_window_shown();
    // Releases the hidden main window's view once its page says it holds nothing to lose.
    void release_main_view_if_idle();
};

// The windows first (their handlers reach the intake), then the intake, whose settings-save
// sender lets the save worker finish, then the page's copies.
UiHost::UiLoopState::~UiLoopState() {
    install_wakers(nullptr);
    release_question.reset();
    // Destroying the shown window hides it, which must not schedule a release any more.
    if (main)
        g_signal_handlers_disconnect_by_data(main->window(), this);
    if (release_main_view_source != 0)
        g_source_remove(release_main_view_source);
    indicator_control.reset();
    indicator.reset();
    tray.reset();
    // The main window's views are related to the review page's, which goes last.
    main.reset();
    review.reset();
    pump.reset();
    ipc.reset();
    // The page's copies still running use the clipboard writer among the parts, which go with
    // this state.
    for (WorkerThread &worker : ui.shared->ipc_workers.with_lock(
             [](std::vector<WorkerThread> &pool) { return std::exchange(pool, {}); }))
        join_worker(worker, webui::ipc_pool_name);
}

void UiHost::UiLoopState::install_wakers(std::function<void()> waker) {
    if (ui.show_requests)
        ui.show_requests->set_waker(waker);
    ui.shared->ui_waker.with_lock([&](std::function<void()> &slot) { slot = std::move(waker); });
}

bool UiHost::UiLoopState::in_flight() {
    AppShared &shared = *ui.shared;
    const auto set = [](auto &slot) {
        return slot.with_lock([](const auto &value) { return value.has_value(); });
    };
    const bool failure_retry = shared.model_failure.with_lock(
        [](const std::optional<ModelFailure> &failure) { return failure && failure->retry_at; });
    return pump->page_settling() || overlay_demo || teach_geometry.has_value() ||
           shared.recording.load() || shared.indicator_phase.load() != 0 ||
           shared.meeting_active.load() || shared.teach_running.load() ||
           shared.update_check_running.load() || shared.update_install_running.load() ||
           set(shared.model_download) || set(shared.update_download) || set(shared.update_worker) ||
           failure_retry || webui::live_workers(shared.ipc_workers) > 0 ||
           webui::live_workers(shared.teach_workers) > 0 ||
           (ui.capture && ui.capture->is_capturing());
}

std::optional<std::chrono::milliseconds> UiHost::UiLoopState::next_pass() {
    const auto now = std::chrono::steady_clock::now();
    if (in_flight())
        settle_until = now + settle_time;
    if (now < settle_until)
        return pass_interval;
    // The meeting reminder, when the settings let it fire, looks at the front window on its own
    // slower rhythm. A settings lock held by a save counts as on.
    bool reminding = true;
    (void)ui.settings->try_with_lock([&](const Config &config) {
        reminding = config.smart_meeting_reminders && config.onboarded;
    });
    if (reminder && reminding)
        return std::chrono::milliseconds(meetings::reminder_probe_interval);
    return std::nullopt;
}

void UiHost::UiLoopState::handle_ui_event(const PassTrigger &trigger) {
    if (trigger.cause != PassCause::Tick)
        settle_until = std::chrono::steady_clock::now() + settle_time;
    while (ui.show_requests && ui.show_requests->take()) {
        log::info(log_target, "show request from a later launch");
        show_main_window(main->window(), *main, teach_geometry, tray_present());
    }
    switch (trigger.cause) {
    case PassCause::Start:
        log::info(log_target, "user interface running");
        build_tray();
        build_indicator();
        break;
    case PassCause::Posted:
        handle_event(trigger.event);
        break;
    case PassCause::CloseMain:
        close_main_window();
        break;
    case PassCause::CloseReview:
        close_correction_review();
        break;
    case PassCause::Tick:
    case PassCause::Woken:
    case PassCause::TrayClick:
        break;
    }
    update_indicator();
    open_teach_capsule();
    take_correction_result();
    deliver_review();
    pump->pump_ui();
    deliver_reminder();
    handle_tray_clicks();
    remind_meeting();
    if (observer)
        observer(trigger);
}

void UiHost::UiLoopState::handle_event(UiEvent event) {
    GtkWindow *window = main->window();
    switch (event) {
    case UiEvent::Drag:
        begin_drag(window);
        break;
    case UiEvent::Minimize:
        if (!window_iconified(window))
            gtk_window_iconify(window);
        break;
    case UiEvent::Close:
        pump->tray_note_given();
        hide_main_window(window, tray_present());
        break;
    case UiEvent::TeachPopupOpen:
        if (!teach_geometry)
            teach_geometry = enter_teach_capsule(window);
        break;
    case UiEvent::TeachPopupClose:
        if (auto saved = std::exchange(teach_geometry, std::nullopt))
            restore_window_geometry(window, *saved, tray_present());
        (void)main->evaluate("window.quillsongTeachClosed()");
        break;
    case UiEvent::Zoom:
        if (window_maximized(window))
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
        break;
    case UiEvent::CaptureReady:
        log::info(log_target, "capture: UI loop woken for a result");
        break;
    case UiEvent::Exit:
        loop->exit();
        break;
    case UiEvent::SettingsReady:
        pump->page_reported_ready();
        break;
    case UiEvent::ReviewReady:
        review_ready = true;
        log::info(log_target, "correction-review page ready");
        break;
    case UiEvent::ReviewClose:
        close_correction_review();
        break;
    }
}

void UiHost::UiLoopState::close_main_window() {
    GtkWindow *window = main->window();
    if (auto saved = std::exchange(teach_geometry, std::nullopt)) {
        restore_window_geometry(window, *saved, tray_present());
        (void)main->evaluate("window.quillsongTeachClosed()");
        return;
    }
    (void)main->evaluate("window.quillsongTeachClosed()");
    if (tray_present() && pump->page_ready()) {
        // The page's own close: the first time in a load it tells the user that the
        // application stays in the tray, then asks for the close itself ("close").
        (void)main->evaluate("(() => { const b = document.getElementById('wb-close');"
                             " if (b) b.click(); else window.ipc.postMessage("
                             "JSON.stringify({type: 'close'})); })()");
        return;
    }
    hide_main_window(window, tray_present());
}

void UiHost::UiLoopState::close_correction_review() {
    gtk_widget_hide(GTK_WIDGET(review->window()));
    (void)review->evaluate("window.quillsongCorrectionReviewClosed()");
}

void UiHost::UiLoopState::build_tray() {
    auto icons = trusted_data_dir(ui.data_root, "icons");
    if (!icons) {
        log::error(log_target, "tray icon failed: {}", icons.error());
        return;
    }
    tray = std::make_unique<Tray>(
        *icons,
        [this](TrayItemId id) {
            tray_clicks.push_back(id);
            loop->pass_now({PassCause::TrayClick});
        },
        // The page says what closing the window does, which depends on the tray.
        [this] { loop->wake(); });
}

void UiHost::UiLoopState::build_indicator() {
    // The indicator's page is a data document with an opaque origin that stores nothing, so it
    // needs no profile of its own and joins the process of the other pages.
    indicator = std::make_unique<IndicatorWindow>(web_context.get(), review->view());
    indicator_control = std::make_unique<IndicatorController>(*indicator);
    // The phase the page missed while loading goes out with the next pass.
    indicator->set_on_loaded([this] {
        indicator_control->page_loaded();
        loop->wake();
    });
}

void UiHost::UiLoopState::update_indicator() {
    if (!indicator_control)
        return;
    float level = 0;
    if (overlay_demo) {
        const auto now = std::chrono::steady_clock::now();
        level = demo_level(std::chrono::duration<double>(now - created_at).count());
    } else {
        level = static_cast<float>(ui.shared->microphone_level->load(std::memory_order_relaxed)) /
                10000.0f;
    }
    indicator_control->update(try_indicator_settings(*ui.settings),
                              ui.shared->indicator_phase.load(std::memory_order_relaxed), level);
}

void UiHost::UiLoopState::open_teach_capsule() {
    const bool pending = ui.shared->pending_teach_text.with_lock(
        [](const std::optional<std::string> &text) { return text.has_value(); });
    if (pending && !teach_geometry)
        teach_geometry = enter_teach_capsule(main->window());
}

void UiHost::UiLoopState::take_correction_result() {
    auto result = ui.shared->correction_result.with_lock(
        [](std::optional<CorrectionResult> &slot) { return std::exchange(slot, std::nullopt); });
    if (!result)
        return;
    // The main page may be loading or released: the pump holds the list for its next page.
    pump->correction_learned(
        webui::to_page_json(webui::dictionary_state_json(*result, webui::ChangesIncluded::No)));
    if (result->ok && !result->changes.empty() && result->stored)
        pending_review =
            webui::to_page_json(webui::dictionary_state_json(*result, webui::ChangesIncluded::Yes));
}

void UiHost::UiLoopState::deliver_review() {
    if (!review_ready || !pending_review)
        return;
    const std::string text = *std::exchange(pending_review, std::nullopt);
    GtkWindow *window = review->window();
    place_review_window(window);
    // A page that cannot take the review would leave an empty window up: it is hidden again.
    const bool sent =
        review->evaluate("window.quillsongCorrectionReview(" + text + ")",
                         [window](std::string) { gtk_widget_hide(GTK_WIDGET(window)); });
    if (!sent) {
        log::warn(log_target, "learned correction could not reach its review window: {}",
                  "the page is gone");
        return;
    }
    gtk_widget_show(GTK_WIDGET(window));
    if (window_iconified(window))
        gtk_window_deiconify(window);
    gtk_window_present(window);
}

void UiHost::UiLoopState::handle_tray_clicks() {
    while (!tray_clicks.empty()) {
        const TrayItemId id = tray_clicks.front();
        tray_clicks.pop_front();
        if (id == TrayItemId::Show) {
            show_main_window(main->window(), *main, teach_geometry, tray_present());
        } else if (id == TrayItemId::Quit) {
            (void)request_shutdown(*ui.shared, ui.proxy, ShutdownIntent::Quit);
            loop->exit();
            tray_clicks.clear();
        }
    }
}

void UiHost::UiLoopState::remind_meeting() {
    if (!reminder)
        return;
    const meetings::ReminderContext context{
        .teach_capsule = teach_geometry.has_value(),
        .model_loaded = ui.shared->model_loaded.load(std::memory_order_acquire),
        .meeting_active = meetings->active(),
    };
    const auto fired = reminder->on_pass(std::chrono::steady_clock::now(), *ui.settings, context);
    if (!fired)
        return;
    log::info(log_target, "meeting reminder for {}", fired->app_key);
    // A window whose view was released gets a new page when shown: the reminder waits for it.
    const bool page_ready = pump->page_ready();
    show_for_reminder(main->window());
    pending_reminder = fmt::format("window.quillsongMeetingReminder({})",
                                   webui::to_page_json(meetings::reminder_json(*fired)));
    if (page_ready)
        deliver_reminder();
}

void UiHost::UiLoopState::deliver_reminder() {
    if (!pending_reminder || !pump->page_ready())
        return;
    if (!main->evaluate(*std::exchange(pending_reminder, std::nullopt)))
        log::warn(log_target, "meeting reminder could not reach the page: the script did not run");
}

void UiHost::UiLoopState::main_window_hidden() {
    if (release_main_view_source != 0)
        g_source_remove(release_main_view_source);
    release_question.reset();
    const auto delay = static_cast<guint>(parts.main_view_release_delay.count());
    release_main_view_source = g_timeout_add(
        delay,
        +[](gpointer data) -> gboolean {
            auto &state = *static_cast<UiLoopState *>(data);
            state.release_main_view_source = 0;
            state.release_main_view_if_idle();
            return G_SOURCE_REMOVE;
        },
        this);
}

void UiHost::UiLoopState::release_main_view_if_idle() {
    if (gtk_widget_get_visible(GTK_WIDGET(main->window())) || !main->view())
        return;
    // The page may hold what the user would lose with it (a dictionary the host has not
    // confirmed, text typed but not added): it is kept, and asked again after another delay.
    release_question = std::make_shared<int>();
    main->evaluate_with_result(
        "String(window.quillsongIdle())",
        [this, asked = std::weak_ptr<int>(release_question)](std::optional<std::string> idle) {
            if (asked.expired())
                return;
            release_question.reset();
            if (gtk_widget_get_visible(GTK_WIDGET(main->window())))
                return;
            if (idle != "true") {
                log::info(log_target, "settings page kept while hidden: it holds unsaved work");
                main_window_hidden();
                return;
            }
            log::info(log_target, "settings page released while its window is hidden");
            // Held answers wait for the page made when the window is shown again, which is
            // initialised afresh as after a reload.
            pump->page_released();
            main->release_view();
            // The view's memory went back to the allocator, which keeps it for reuse: it is
            // given back to the system, as a window closed for a while is not reopened soon.
            (void)malloc_trim(0);
        });
}

void UiHost::UiLoopState::main_window_shown() {
    if (release_main_view_source != 0)
        g_source_remove(std::exchange(release_main_view_source, 0));
    release_question.reset();
}

namespace {

// The window manager's close button runs a pass that handles it; the window stays.
void connect_close_request(GtkWindow *window, UiHost::UiLoopState &state, PassCause cause) {
    g_object_set_data(G_OBJECT(window), "quillsong-close-cause",
                      GINT_TO_POINTER(static_cast<int>(cause)));
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget *widget, GdkEvent *, gpointer data) -> gboolean {
                         const auto requested = static_cast<PassCause>(GPOINTER_TO_INT(
                             g_object_get_data(G_OBJECT(widget), "quillsong-close-cause")));
                         static_cast<UiHost::UiLoopState *>(data)->loop->pass_now({requested});
                         return TRUE;
                     }),
                     &state);
}

} // namespace

Result<std::unique_ptr<UiHost>, std::string> UiHost::build(UiRun &ui, ShellParts parts) {
    auto state = std::make_unique<UiLoopState>(ui);
    UiLoopState &s = *state;
    s.parts = std::move(parts);
    s.loop = std::make_unique<UiLoop>(
        ui.proxy, [&s](const PassTrigger &trigger) { s.handle_ui_event(trigger); }, pass_interval,
        [&s] { return s.next_pass(); });
    // Other threads may wake the loop only once its source is attached.
    s.loop->on_attached([&s] { s.install_wakers([loop = s.loop.get()] { loop->wake(); }); });

    GdkPixbuf *icon = draw_window_icon();
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);

    auto settings_dir = trusted_data_dir(ui.data_root, "webview/settings");
    if (!settings_dir)
        return fail(fmt::format("could not prepare the Settings browser profile: {}",
                                settings_dir.error()));
    // The indicator's profile directory is still prepared, but its page lives in the shared
    // context and stores nothing: a directory that cannot be made costs the indicator nothing.
    if (auto overlay = trusted_data_dir(ui.data_root, "webview/overlay"); !overlay)
        log::error(log_target, "recording indicator profile unavailable: {}", overlay.error());
    s.web_context = make_web_context(settings_dir->string());

    s.microphones = s.parts.microphones ? s.parts.microphones() : nullptr;
    if (!s.microphones)
        s.microphones = std::make_unique<NoMicrophones>();
    s.probes = s.parts.permission_probes ? s.parts.permission_probes() : nullptr;
    s.updates = std::make_unique<CheckedUpdates>(*ui.shared, ui.proxy);
    s.permissions = std::make_unique<ProbePermissions>(s.probes.get());
    s.removal = std::make_unique<DataRemoval>(*ui.shared, ui.proxy);
    s.no_clipboard = std::make_unique<UnavailableClipboard>();
    webui::ClipboardWriter &clipboard =
        s.parts.clipboard ? *s.parts.clipboard
                          : static_cast<webui::ClipboardWriter &>(*s.no_clipboard);

    const auto page_window = [&s](std::string log_name, Page page, webui::PageOrigin origin,
                                  std::function<void()> load_started) {
        WebViewWindowOptions options;
        options.log_name = std::move(log_name);
        options.html = std::string(page_html(page));
        options.context = s.web_context.get();
        // All our pages in one web process: the review page's view is made first and kept.
        options.share_process_with = s.review ? s.review->view() : nullptr;
        options.view_when_shown = page == Page::Main;
        options.on_message = [&s, origin](std::string text) {
            webui::handle_ipc_message(std::move(text), *s.ipc, origin);
            // The answer, or the page's new state, goes out with the next pass.
            s.loop->wake();
        };
        options.on_load_started = std::move(load_started);
        return std::make_unique<WebViewWindow>(std::move(options));
    };
    s.review = page_window("correction-review", Page::Review, webui::PageOrigin::Review,
                           [&s] { s.review_ready = false; });
    s.main = page_window("settings", Page::Main, webui::PageOrigin::Main, [&s] {
        s.pump->page_load_started();
        s.loop->wake();
    });
    s.file_picker = std::make_unique<NativeAudioFilePicker>(s.main->window());
    s.export_picker = std::make_unique<NativeExportPicker>(s.main->window());
    s.foreground = s.parts.foreground ? s.parts.foreground() : nullptr;
    if (s.foreground)
        s.reminder.emplace(*s.foreground, std::chrono::steady_clock::now());
    s.meetings = std::make_unique<meetings::ServiceMeetingPort>(
        ui.meetings ? ui.meetings : std::make_shared<meetings::MeetingServiceHandle>(), *ui.shared,
        *s.export_picker);

    s.ipc = std::make_unique<webui::IpcContext>(webui::IpcContext{
        *ui.shared,
        *ui.settings,
        ui.data_root,
        std::move(ui.settings_saves),
        {ui.proxy, *ui.capture, *s.meetings, *s.file_picker, *s.updates, *s.permissions, *s.removal,
         clipboard, s.opener},
        {},
        {},
    });
    s.pump = std::make_unique<webui::PagePump>(webui::PumpContext{
        *ui.shared, *ui.settings, ui.data_root, *s.main, *ui.capture, *s.meetings, *s.microphones,
        HardwareProfile::detect(), webui::panel_from_environment(),
        [&s] { return s.tray_present(); }, s.review.get()});

    GtkWindow *main_window = s.main->window();
    gtk_window_set_title(main_window, "Quillsong");
    gtk_window_set_default_size(main_window, main_width, main_height);
    GdkGeometry hints{};
    hints.min_width = main_min_width;
    hints.min_height = main_min_height;
    gtk_window_set_geometry_hints(main_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    connect_close_request(main_window, s, PassCause::CloseMain);
    g_signal_connect(main_window, "hide", G_CALLBACK(+[](GtkWidget *, gpointer data) {
                         static_cast<UiLoopState *>(data)->main_window_hidden();
                     }),
                     &s);
    g_signal_connect(main_window, "show", G_CALLBACK(+[](GtkWidget *, gpointer data) {
                         static_cast<UiLoopState *>(data)->main_window_shown();
                     }),
                     &s);

    GtkWindow *review_window = s.review->window();
    gtk_window_set_title(review_window, "Quillsong Correction");
    gtk_window_set_decorated(review_window, FALSE);
    gtk_window_set_default_size(review_window, capsule_width, capsule_height);
    gtk_window_set_resizable(review_window, FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(review_window), capsule_width, capsule_height);
    gtk_window_set_keep_above(review_window, TRUE);
    gtk_window_set_skip_taskbar_hint(review_window, TRUE);
    gtk_window_set_focus_on_map(review_window, FALSE);
    place_review_window(review_window);
    connect_close_request(review_window, s, PassCause::CloseReview);

    s.overlay_demo = ui.overlay_demo;
    s.created_at = std::chrono::steady_clock::now();

    gtk_widget_show(GTK_WIDGET(main_window));
    gtk_window_present(main_window);
    return std::unique_ptr<UiHost>(new UiHost(std::move(state)));
}

UiHost::UiHost(std::unique_ptr<UiLoopState> state) : m_state(std::move(state)) {}

UiHost::~UiHost() = default;

void UiHost::run() {
    m_state->loop->run();
}

void UiHost::set_pass_observer(std::function<void(const PassTrigger &)> observer) {
    m_state->observer = std::move(observer);
}
WebViewWindow &UiHost::main_page() {
    return *m_state->main;
}
WebViewWindow &UiHost::review_page() {
    return *m_state->review;
}
IndicatorWindow *UiHost::indicator() {
    return m_state->indicator.get();
}
Tray *UiHost::tray() {
    return m_state->tray.get();
}
bool UiHost::tray_present() const {
    return m_state->tray_present();
}
UiLoop &UiHost::loop() {
    return *m_state->loop;
}
const std::optional<TeachGeometry> &UiHost::teach_geometry() const {
    return m_state->teach_geometry;
}

Result<void, std::string> run_ui(UiRun &ui, ShellParts parts) {
    if (auto missing = start_gtk())
        return fail(std::move(*missing));
    auto host = UiHost::build(ui, std::move(parts));
    if (!host)
        return fail(std::move(host.error()));
    (*host)->run();
    host->reset();
    return {};
}

} // namespace quillsong::shell
