#pragma once

// A front window that the test sets; read from any thread.

#include "platform/foreground.h"

#include <mutex>
#include <optional>

namespace quillsong::testing {

class FakeForegroundSource final : public ForegroundSource {
public:
    std::optional<ForegroundWindow> front_window() override {
        std::lock_guard lock(m_mutex);
        return m_window;
    }
    void set(std::optional<ForegroundWindow> window) {
        std::lock_guard lock(m_mutex);
        m_window = std::move(window);
    }

private:
    std::mutex m_mutex;
    std::optional<ForegroundWindow> m_window;
};

} // namespace quillsong::testing
