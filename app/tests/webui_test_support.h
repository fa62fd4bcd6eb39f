#pragma once

// What the page-protocol tests share: a data root with real settings and rules files, the shared
// state over it, fake ports, and a capture of the log records.

#include "app/app_shared.h"
#include "app/settings/config_save_worker.h"
#include "app/settings/settings_store.h"
#include "app/webui/ipc_intake.h"
#include "core/log.h"
#include "testing/fake_page_ports.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace quillsong::testing {

// Every log record written while it lives, debug records included.
class LogCapture {
public:
    LogCapture() {
        m_fd = ::open((m_dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        log::set_filter(log::LevelFilter::parse("debug"));
        log::set_stderr_fd(m_fd);
    }
    ~LogCapture() {
        log::set_stderr_fd(-1);
        log::set_filter(log::LevelFilter());
        ::close(m_fd);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const { return read_file(m_dir / "log"); }
    // Whether a record of this level ("WARN", "INFO", ...) carries exactly this message.
    bool has(std::string_view level, std::string_view message) const {
        const auto all = text();
        std::string padded(level);
        padded.resize(5, ' ');
        return all.find(padded + " quillsong_app::webui] " + std::string(message) + "\n") !=
               std::string::npos;
    }

private:
    TempDir m_dir;
    int m_fd = -1;
};

inline Config startup_settings(const std::filesystem::path &root) {
    auto loaded = load_startup_settings(root);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : Config{};
}

// The intake over a real data root; the settings-save queue holds one request, so a second one
// finds it full.
struct IntakeHost {
    TempDir dir;
    Config loaded = startup_settings(dir.path());
    SharedSettings settings{loaded};
    AppShared shared{loaded};
    FakePagePorts ports;
    std::pair<Sender<ConfigSaveRequest>, Receiver<ConfigSaveRequest>> queue =
        channel<ConfigSaveRequest>(1);
    webui::IpcContext context{shared,
                              settings,
                              dir.path(),
                              queue.first,
                              {ports.events, ports.capture, ports.meetings, ports.file_picker,
                               ports.updates, ports.permissions, ports.shutdown, ports.clipboard,
                               ports.opener},
                              {},
                              {}};

    IntakeHost() {
        shared.model_loaded = true;
        *shared.ready = true;
    }
    // Page workers (a pump's measures among them) use the ports, which go before the shared
    // state would join them.
    ~IntakeHost() { join_ipc_workers(); }

    void join_ipc_workers() {
        for (auto &worker : shared.ipc_workers.with_lock(
                 [](std::vector<WorkerThread> &pool) { return std::exchange(pool, {}); }))
            worker.join();
    }

    void post(std::string text, webui::PageOrigin origin = webui::PageOrigin::Main) {
        webui::handle_ipc_message(std::move(text), context, origin);
    }
    template <class T> std::optional<T> take(Guarded<std::optional<T>> &slot) {
        return slot.with_lock([](std::optional<T> &value) { return std::exchange(value, {}); });
    }
    std::optional<std::string> runtime_error() { return take(shared.runtime_error); }
};

} // namespace quillsong::testing
