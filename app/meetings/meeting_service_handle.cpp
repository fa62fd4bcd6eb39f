/*
 * Passes requests, stop signals and page objects between the page's thread, the service and its
 * worker through slots that are locked one at a time. A start claims busy, installs its cancel
 * flag and only then queues its request; a failed send takes both back. A stop goes through the
 * flag alone, so it works even when the channel is full. Publishing swaps in the new page object,
 * raises the generation and then calls the waker, so whoever wakes finds the new page in place.
 */
#include "app/meetings/meeting_service_handle.h"

#include "app/meetings/meeting_page.h"

#include <utility>

namespace quillsong::meetings {

void MeetingServiceHandle::install_sender(Sender<MeetingRequest> sender) {
    m_sender.with_lock([&](auto &slot) { slot = std::move(sender); });
}

void MeetingServiceHandle::close_sender() {
    // The sender is destroyed outside the lock; dropping the last one wakes the service.
    auto closed = m_sender.with_lock([](auto &slot) { return std::exchange(slot, std::nullopt); });
}

// The request and the handle's slot share one flag, so a stop also reaches a start that is still
// waiting in the channel.
TextResult MeetingServiceHandle::start_live(StartLive request) {
    auto flag = make_cancel_flag();
    request.cancel = flag;
    return submit(std::move(request), std::move(flag));
}

TextResult MeetingServiceHandle::import_file(Import request) {
    auto flag = make_cancel_flag();
    request.cancel = flag;
    return submit(std::move(request), std::move(flag));
}

TextResult MeetingServiceHandle::submit(MeetingRequest request, CancelFlag flag) {
    bool idle = false;
    // One exchange, so two starts cannot both pass.
    if (!m_busy->compare_exchange_strong(idle, true, std::memory_order_acq_rel))
        return fail(std::string(busy_meeting_text));
    if (m_busy_changed)
        m_busy_changed();
    // Installed before the send, because the service may take the request at once. Installed
    // later, the flag could land after a quick worker had already tried to clear it, and stop
    // would then set a flag that nobody reads.
    set_cancel_flag(flag);
    auto sent = send(std::move(request));
    if (!sent) {
        // The flag goes before busy does, so the next start to claim busy does not find this one's
        // flag in the slot.
        clear_cancel_flag(flag);
        release_busy();
    }
    return sent;
}

void MeetingServiceHandle::release_busy() {
    m_busy->store(false, std::memory_order_release);
    if (m_busy_changed)
        m_busy_changed();
}

TextResult MeetingServiceHandle::send(MeetingRequest request) {
    return m_sender.with_lock([&](std::optional<Sender<MeetingRequest>> &sender) -> TextResult {
        // The slot is empty both before start-up installs a sender and after close_sender. Any
        // failed try_send gives the busy text, whether the channel is full or its receiver is
        // gone.
        if (!sender)
            return fail(std::string(service_not_ready_text));
        if (!sender->try_send(std::move(request)))
            return fail(std::string(service_busy_text));
        return {};
    });
}

TextResult MeetingServiceHandle::stop() {
    const auto flag = cancel_flag();
    if (!flag)
        return fail(std::string(nothing_to_stop_text));
    // Success means only that the worker was asked; busy stays true until release_busy is called.
    // Asking again while the flag is still installed succeeds too.
    flag->store(true, std::memory_order_release);
    return {};
}

void MeetingServiceHandle::publish_json(nlohmann::json value) {
    // The old object is freed outside the lock.
    m_page.with_lock([&](nlohmann::json &page) { page.swap(value); });
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    wake_publish_waker();
}

void MeetingServiceHandle::publish_state(nlohmann::json value) {
    // The value must be an object or null, since operator[] with a key throws on other kinds of
    // JSON. Whatever it held under these two keys is overwritten: built with "active" true and
    // stored after busy went false, it is stored as false.
    m_page.with_lock([&](nlohmann::json &page) {
        value["active"] = m_busy->load(std::memory_order_acquire);
        value["transcribing"] = m_transcribing.load(std::memory_order_acquire);
        page.swap(value);
    });
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    wake_publish_waker();
}

void MeetingServiceHandle::set_publish_waker(std::function<void()> waker) {
    m_publish_waker.with_lock([&](std::function<void()> &slot) { slot = std::move(waker); });
}

void MeetingServiceHandle::wake_publish_waker() {
    // The waker runs with its slot locked, so it must not publish or set a waker on this handle
    // itself.
    m_publish_waker.with_lock([](const std::function<void()> &waker) {
        if (waker)
            waker();
    });
}

nlohmann::json MeetingServiceHandle::page_object() const {
    return m_page.with_lock([](const nlohmann::json &page) { return page; });
}

CancelFlag MeetingServiceHandle::cancel_flag() const {
    return m_cancel.with_lock([](const CancelFlag &flag) { return flag; });
}

void MeetingServiceHandle::set_cancel_flag(CancelFlag flag) {
    m_cancel.with_lock([&](CancelFlag &slot) { slot = std::move(flag); });
}

bool MeetingServiceHandle::clear_cancel_flag(const CancelFlag &flag) {
    return m_cancel.with_lock([&](CancelFlag &slot) {
        // Compares which flag it is, not whether it is set, so a worker that ends late cannot
        // remove a newer start's flag. A null flag never matches, as an empty slot is ruled out
        // first.
        if (!slot || slot != flag)
            return false;
        slot.reset();
        return true;
    });
}

std::optional<std::string> MeetingServiceHandle::active_meeting() const {
    return m_active.with_lock([](const std::optional<std::string> &id) { return id; });
}

void MeetingServiceHandle::set_active_meeting(std::optional<std::string> id) {
    const bool ended = !id;
    m_active.with_lock([&](std::optional<std::string> &slot) { slot = std::move(id); });
    if (ended)
        m_bookmarks.with_lock([](std::vector<PendingBookmark> &waiting) { waiting.clear(); });
}

void MeetingServiceHandle::set_search(std::string query, nlohmann::json hits) {
    m_search.with_lock([&](CurrentSearch &search) {
        search = CurrentSearch{std::move(query), std::move(hits)};
    });
}

nlohmann::json MeetingServiceHandle::search_hits() const {
    return m_search.with_lock([](const CurrentSearch &search) { return search.hits; });
}

nlohmann::json MeetingServiceHandle::refresh_search() {
    const auto query = m_search.with_lock([](const CurrentSearch &search) { return search.query; });
    // The search runs outside the slot's lock: it can take a while over many meetings.
    auto hits = search_hits_json(m_catalogue.search(query));
    // The query is compared again because it may have changed during the search. If "budget" was
    // searched and set_search stored "hiring" meanwhile, the hits for "budget" are dropped and
    // those for "hiring" are returned.
    return m_search.with_lock([&](CurrentSearch &search) {
        if (search.query == query)
            search.hits = std::move(hits);
        return search.hits;
    });
}

} // namespace quillsong::meetings
