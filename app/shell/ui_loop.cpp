#include "app/shell/ui_loop.h"

#include <gtk/gtk.h>

namespace quillsong::shell {
namespace {

struct PassSource {
    GSource source;
    UiLoop *loop;
};

} // namespace

UiLoop::UiLoop(UiProxy &proxy, Pass pass, std::chrono::milliseconds interval)
    : m_proxy(proxy), m_pass(std::move(pass)),
      m_interval_us(std::chrono::duration_cast<std::chrono::microseconds>(interval).count()) {
    // No prepare or check: the source is ready exactly when its ready time has come.
    static GSourceFuncs funcs = {nullptr, nullptr, &UiLoop::on_dispatch, nullptr, nullptr, nullptr};
    m_source = g_source_new(&funcs, sizeof(PassSource));
    reinterpret_cast<PassSource *>(m_source)->loop = this;
    g_source_set_name(m_source, "quillsong-ui-pass");
}

UiLoop::~UiLoop() {
    // The proxy's lock orders this against a waker running on another thread.
    m_proxy.set_waker(nullptr);
    if (m_start_id != 0)
        g_source_remove(m_start_id);
    g_source_destroy(m_source);
    g_source_unref(m_source);
}

void UiLoop::start() {
    m_start_id = g_idle_add_full(G_PRIORITY_HIGH, &UiLoop::on_start, this, nullptr);
}

void UiLoop::run() {
    m_running = true;
    start();
    gtk_main();
    m_running = false;
}

gboolean UiLoop::on_start(gpointer self) {
    auto &loop = *static_cast<UiLoop *>(self);
    loop.m_start_id = 0;
    loop.pass_now({PassCause::Start});
    if (loop.m_exit)
        return G_SOURCE_REMOVE;
    // Events posted before the loop ran wait in the proxy: the first regular pass comes at once.
    g_source_set_ready_time(loop.m_source, 0);
    g_source_attach(loop.m_source, nullptr);
    GSource *source = loop.m_source;
    loop.m_proxy.set_waker([source] { g_source_set_ready_time(source, 0); });
    return G_SOURCE_REMOVE;
}

gboolean UiLoop::on_dispatch(GSource *source, GSourceFunc, gpointer) {
    return reinterpret_cast<PassSource *>(source)->loop->dispatch();
}

gboolean UiLoop::dispatch() {
    if (m_exit)
        return G_SOURCE_REMOVE;
    // Re-armed before the work, so a post during the pass makes the next one come at once.
    g_source_set_ready_time(m_source, g_get_monotonic_time() + m_interval_us);
    const auto events = m_proxy.take_events();
    if (events.empty())
        pass_now({PassCause::Tick});
    for (const UiEvent event : events)
        pass_now({PassCause::Posted, event});
    return m_exit ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

void UiLoop::pass_now(const PassTrigger &trigger) {
    if (m_exit)
        return;
    m_pass(trigger);
}

void UiLoop::exit() {
    if (m_exit)
        return;
    m_exit = true;
    m_proxy.set_waker(nullptr);
    if (m_running)
        gtk_main_quit();
}

} // namespace quillsong::shell
