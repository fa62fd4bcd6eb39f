/*
 * Builds the delivery objects on first use from the backends a derived factory supplies, and keeps
 * them in m_delivery so that later calls share them. The injector, the correction monitor and the
 * selection copier all obtain their parts through delivery(), which fills in what is absent and
 * returns a copy of the shared pointers. If the clipboard does not open, that copy carries a
 * service over a clipboard that refuses every operation.
 */
#include "platform/backends.h"

#include "core/log.h"
#include "platform/field_correction_monitor.h"

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_platform::backends";

// The clipboard while it cannot be reached: empty, refusing every write.
class UnreachablePasteboard final : public Pasteboard {
public:
    std::uint64_t change_count() override { return 0; }
    std::optional<std::vector<std::vector<std::string>>> item_types() override {
        return std::nullopt;
    }
    std::vector<std::string> types() override { return {}; }
    QResult<std::optional<ClipboardFormat>> read(std::size_t, std::string_view,
                                                 std::size_t) override {
        return fail(QuillsongError::inject("the clipboard cannot be reached"));
    }
    std::uint64_t clear() override { return 0; }
    bool write(const std::vector<ClipboardItem> &) override { return false; }
    std::optional<std::string> read_string(std::string_view, std::size_t) override {
        return std::nullopt;
    }
    bool hand_over(std::chrono::milliseconds) override { return false; }
};

} // namespace

std::unique_ptr<cue::CueSounds> PlatformBackends::make_cue_player() {
    return std::make_unique<cue::CueSounds>(make_system_sounds());
}

PlatformBackends::Delivery PlatformBackends::delivery() {
    // Held across the make calls, so two threads arriving first cannot both create a backend. The
    // mutex is not recursive: an override of those calls must not call back into delivery().
    std::lock_guard lock(m_mutex);
    Delivery &made = m_delivery;
    if (!made.accessibility)
        made.accessibility = make_accessibility();
    if (!made.synth)
        made.synth = make_key_synth();
    // Comes last because the service is built from all three backends.
    if (!made.pasteboard) {
        auto opened = open_pasteboard();
        if (opened) {
            made.pasteboard = std::move(*opened);
            made.clipboard =
                std::make_shared<ClipboardService>(made.pasteboard, made.accessibility, made.synth);
        } else {
            log::warn(log_target, "clipboard unavailable: {}", opened.error());
            // Not kept: the next delivery object tries the clipboard again.
            Delivery unreachable = made;
            // Goes into the copy only: m_delivery.pasteboard stays null, which is what sends the
            // next call to open_pasteboard again.
            unreachable.clipboard = std::make_shared<ClipboardService>(
                std::make_shared<UnreachablePasteboard>(), made.accessibility, made.synth);
            return unreachable;
        }
    }
    return made;
}

std::shared_ptr<Accessibility> PlatformBackends::accessibility() {
    // Also opens the clipboard if that has not succeeded yet.
    return delivery().accessibility;
}

std::shared_ptr<ClipboardService> PlatformBackends::clipboard_service() {
    return delivery().clipboard;
}

std::unique_ptr<TextInjector> PlatformBackends::make_text_injector(InsertMode mode) {
    // One call for all three parts; separate accessors would retry a failing clipboard each time.
    Delivery made = delivery();
    return std::make_unique<SystemTextInjector>(
        InjectorBackends{made.accessibility, made.synth, made.clipboard}, mode);
}

std::unique_ptr<CorrectionMonitor> PlatformBackends::make_correction_monitor() {
    return std::make_unique<FieldCorrectionMonitor>(accessibility());
}

std::shared_ptr<SelectionCopier> PlatformBackends::make_selection_copier() {
    return clipboard_service();
}

bool PlatformBackends::hand_over_clipboard(std::chrono::milliseconds deadline) {
    std::shared_ptr<Pasteboard> pasteboard;
    {
        // Only the pointer is copied under the lock, since the hand-over may wait until the
        // deadline and would block delivery() meanwhile.
        std::lock_guard lock(m_mutex);
        pasteboard = m_delivery.pasteboard;
    }
    // A clipboard never opened holds nothing of ours.
    return pasteboard && pasteboard->hand_over(deadline);
}

} // namespace quillsong
