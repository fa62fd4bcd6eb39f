/*
 * Decides whether the focus is still on a remembered target, and supplies the behaviour a backend
 * gets when it overrides neither watching nor change events. The default watch stores the target
 * and, on each check, passes it with a fresh reading to check_focus_unchanged.
 */
#include "platform/accessibility.h"

namespace quillsong {
namespace {

class ReadingFocusWatch final : public FocusWatch {
public:
    ReadingFocusWatch(Accessibility &accessibility, FocusTarget target)
        : m_accessibility(accessibility), m_target(std::move(target)) {}
    QResult<void> check() override {
        return check_focus_unchanged(m_target, m_accessibility.current_focus());
    }

private:
    // Not owned: the Accessibility that made the watch must outlive it.
    Accessibility &m_accessibility;
    FocusTarget m_target;
};

} // namespace

std::unique_ptr<FocusWatch> Accessibility::watch_focus(FocusTarget target) {
    return std::make_unique<ReadingFocusWatch>(*this, std::move(target));
}

std::unique_ptr<ChangeSubscription> Accessibility::follow_changes(const FocusTarget &,
                                                                  std::function<void()>) {
    return nullptr;
}

QResult<void> check_focus_unchanged(const FocusTarget &remembered, const FocusTarget &current) {
    // Tested first, so a target that was never identified gets its own message instead of a claim
    // that the focus moved.
    if (remembered.kind() == FocusTarget::Kind::None)
        return fail(QuillsongError::inject("could not identify the focused target when recording "
                                           "started; text was not inserted"));
    // The order matters: element() is dereferenced only once both kinds are known to be Element.
    const bool same = current.kind() != FocusTarget::Kind::None &&
                      remembered.pid() == current.pid() &&
                      (remembered.kind() != FocusTarget::Kind::Element ||
                       current.kind() != FocusTarget::Kind::Element ||
                       remembered.element()->identity() == current.element()->identity());
    if (!same)
        return fail(QuillsongError::inject(
            "focused target changed before the operation completed; text was not inserted"));
    return {};
}

} // namespace quillsong
