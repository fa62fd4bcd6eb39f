#include "app/shell/ui_loop.h"

#include <gtk/gtk.h>

namespace quillsong::shell {
namespace {

struct PassSource {
    GSource source;
    UiLoop *loop;
};

} // namespace

UiLoop::UiLoop(UiProxy &proxy, Pass pass, std::chrono::milliseconds interval, NextPass next_pass)
    : m_proxy(proxy), m_pass(std::move(pass)), m_next_pass(std::move(next_pass)),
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
    // Posts count as wakes, so arm() keeps a post that lands while it sets the ready time.
    loop.m_proxy.set_waker([&loop] { loop.wake(); });
    if (loop.m_on_attached)
        loop.m_on_attached();
    return G_SOURCE_REMOVE;
}

gboolean UiLoop::on_dispatch(GSource *source, GSourceFunc, gpointer) {
    return reinterpret_cast<PassSource *>(source)->loop->dispatch();
}

gboolean UiLoop::dispatch() {
    if (m_exit)
        return G_SOURCE_REMOVE;
    // Disarmed before the work, so a post or wake during the pass makes the next one come at
    // once; the interval is set afterwards only when it would come later than that.
    g_source_set_ready_time(m_source, -1);
    const auto events = m_proxy.take_events();
    const bool woken = m_woken.exchange(false);
    if (events.empty())
        run_pass({woken ? PassCause::Woken : PassCause::Tick});
    for (const UiEvent event : events)
        run_pass({PassCause::Posted, event});
    if (m_exit)
        return G_SOURCE_REMOVE;
    arm();
    return G_SOURCE_CONTINUE;
}

void UiLoop::arm() {
    if (m_exit)
        return;
    gint64 delay_us = m_interval_us;
    if (m_next_pass) {
        const auto next = m_next_pass();
        if (!next)
            return;
        delay_us = std::chrono::duration_cast<std::chrono::microseconds>(*next).count();
    }
    // A wake that came meanwhile stays: its pass is due at once. One that lands between the
    // read and the set would be overwritten by the later time, so the flag it raised is looked at
    // again afterwards (wake() raises it before it sets the ready time).
    if (g_source_get_ready_time(m_source) != -1)
        return;
    g_source_set_ready_time(m_source, g_get_monotonic_time() + delay_us);
    if (m_woken.load())
        g_source_set_ready_time(m_source, 0);
}

void UiLoop::wake() {
    m_woken.store(true);
    g_source_set_ready_time(m_source, 0);
}

void UiLoop::pass_now(const PassTrigger &trigger) {
    run_pass(trigger);
    arm();
}

void UiLoop::run_pass(const PassTrigger &trigger) {
    if (m_exit)
        return;
    ++m_passes;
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
