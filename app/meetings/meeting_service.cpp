/*
 * Serves meeting requests one at a time against the meeting store and publishes the outcome as a
 * new page state through a shared handle. Recordings and imports run on a separate worker thread,
 * at most one at once, and the handle carries the busy mark, cancel flag and active meeting that
 * tie it to the page. A finished worker is joined when the next request arrives, and its state is
 * cleared then. The run loop opens the store, recovers interrupted meetings and loads the list
 * before it serves anything, then indexes between requests. Before it ends it stops the worker and
 * waits for it.
 */
#include "app/meetings/meeting_service.h"

#include "app/meetings/meeting_page.h"
#include "core/log.h"
#include "core/sys.h"
#include "core/thread.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "meeting/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <utility>

namespace quillsong::meetings {

namespace {

constexpr std::string_view log_target = "quillsong_app::meeting";
constexpr std::string_view worker_panic_text = "The local meeting worker stopped unexpectedly.";
constexpr std::string_view export_exists_text =
    "The export target already exists; choose a new file name.";

using Json = nlohmann::json;
using meeting::Meeting;
using meeting::MeetingStore;

struct ActiveWorker {
    WorkerThread thread;
    // The flag this worker was started with; the handle's slot may hold a newer one.
    CancelFlag flag;
};

// Errors are plain text because the export handler publishes them as they are. Of these formats,
// only JSON reports a failure here.
Result<std::string, std::string> render_export(const Meeting &m, ExportFormat format) {
    switch (format) {
    case ExportFormat::Markdown:
        return meeting::export_markdown(m);
    case ExportFormat::Text:
        return meeting::export_text(m);
    case ExportFormat::Srt:
        return meeting::export_srt(m);
    case ExportFormat::Json: {
        auto json = meeting::export_json(m);
        if (!json)
            return fail(json.error().display());
        return std::move(*json);
    }
    }
    // Reached only by a value outside the enumeration.
    return fail(std::string("unknown export format"));
}

// Writes bytes to a new file at target. The bytes go to a temporary file beside it first, which
// is then linked into place, so the target never holds a part of an export and an existing file
// is never replaced. The temporary file is removed whatever happens.
Result<void, std::string> write_export(const std::filesystem::path &target,
                                       std::string_view bytes) {
    // Refuses the common case before anything is written. It cannot exclude a file that appears
    // later; the link below does that.
    if (sys::stat(target.string()))
        return fail(std::string(export_exists_text));
    // A short fixed name: one built from the chosen name would pass the file system's name limit
    // for long names that the target itself can still take.
    const auto temp = target.parent_path() / fmt::format(".quillsong-export.tmp-{}-{}", ::getpid(),
                                                         meeting::next_meeting_counter());
    // The file lies in the target's directory because link and rename do not work across file
    // systems. O_EXCL makes an existing file of that name an error instead of overwriting it.
    auto file = sys::open(temp.string(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!file)
        return fail(fmt::format("Could not create export: {}", file.error()));
    const auto remove_temp = [&] { (void)sys::unlink(temp.string()); };
    if (auto written = sys::write_all(*file, std::span<const char>(bytes.data(), bytes.size()));
        !written) {
        remove_temp();
        return fail(fmt::format("Could not write export: {}", written.error()));
    }
    // The data is flushed before the target name appears, so a crash should not leave a name
    // without its contents. Close is checked too, since some file systems report a failed write
    // only then.
    auto finished = sys::fsync(*file);
    if (finished)
        finished = file->close();
    if (!finished) {
        remove_temp();
        return fail(fmt::format("Could not finish export: {}", finished.error()));
    }
    // link refuses an existing target, so a file that appeared meanwhile is kept as well.
    auto linked = sys::link(temp.string(), target.string());
    // Only these two errors lead to the fallback. Others, such as a full disk, are reported below.
    if (!linked && linked.error().os_error() != EEXIST &&
        (linked.error().os_error() == EPERM || linked.error().os_error() == EOPNOTSUPP)) {
        // A file system without hard links: the check above is the best there is.
        if (sys::stat(target.string()))
            linked = fail(IoError::from_errno(EEXIST));
        else
            linked = sys::rename(temp.string(), target.string());
    }
    // After a link, both names refer to the same file, so removing this one leaves the target
    // intact. After a rename the name is already gone and the failed unlink is ignored.
    remove_temp();
    if (!linked) {
        // A target that appeared late gets the same message as one found by the first check.
        if (linked.error().os_error() == EEXIST)
            return fail(std::string(export_exists_text));
        return fail(fmt::format("Could not finish export: {}", linked.error()));
    }
    return {};
}

// Handlers run on the thread that calls serve, so the members need no lock. What the worker and
// the page share goes through the handle.
class MeetingService {
public:
    MeetingService(MeetingServiceOptions options, std::shared_ptr<MeetingServiceHandle> handle,
                   MeetingStore store)
        : m_options(std::move(options)), m_handle(std::move(handle)), m_store(std::move(store)) {}

    void publish(std::optional<std::string> error = std::nullopt,
                 std::optional<std::string> notice = std::nullopt) {
        // The request that found a crashed worker answers with that, unless it failed itself;
        // otherwise its own publish would hide the crash at once.
        if (!error)
            error = std::exchange(m_worker_failure, std::nullopt);
        else
            m_worker_failure.reset();
        // The stored search hits are passed along again, so a publish for another request does not
        // empty the search results.
        publish_meeting_state(*m_handle, m_store, m_selected, m_handle->search_hits(),
                              std::move(error), std::move(notice));
    }

    // False once the service is to end.
    bool serve(MeetingRequest request) {
        if (m_options.before_request)
            m_options.before_request(request);
        // A start must wait for the old worker even if it still runs, as there is room for one.
        // Other requests only collect a worker that has finished, so they never block on a long
        // recording.
        const bool starts_worker =
            std::holds_alternative<StartLive>(request) || std::holds_alternative<Import>(request);
        if (starts_worker)
            reap_before_start();
        else
            reap_if_finished();
        // The request's type picks the handle overload, so a new kind of request does not compile
        // until it has one. Handlers get a mutable reference and may move from the request.
        return std::visit([this](auto &r) { return handle(r); }, request);
    }

    // Asks the active worker to stop and waits for it.
    void stop_worker() {
        // The handle may already hold the flag of a newer start while the worker listens to its
        // own, so both are raised.
        if (const auto flag = m_handle->cancel_flag())
            flag->store(true, std::memory_order_release);
        if (!m_worker)
            return;
        m_worker->flag->store(true, std::memory_order_release);
        // Join waits until the worker's body returns, so the flag has to be raised first. A crash
        // is only logged here, since the service is ending.
        if (auto panic = m_worker->thread.join())
            log::error(log_target, "meeting worker panicked: {}", *panic);
        m_worker.reset();
    }

private:
    // Asks the handle, not m_worker, because a new start can claim busy before this thread has
    // served it.
    bool busy() const { return m_handle->busy().load(std::memory_order_acquire); }
    // The clock in the options replaces the system clock when one is given.
    std::uint64_t now() const { return m_options.now_ms ? m_options.now_ms() : now_unix_ms(); }

    // Joins the worker; true when it ended normally.
    bool join_worker() {
        if (auto panic = m_worker->thread.join()) {
            log::error(log_target, "meeting worker panicked: {}", *panic);
            publish(std::string(worker_panic_text));
            // Must come after the publish above, which clears m_worker_failure when it is given an
            // error. If a Select finds the crash, the text is published here and again by the
            // Select's own publish; the request after that no longer shows it.
            m_worker_failure = std::string(worker_panic_text);
            return false;
        }
        return true;
    }

    // A start waits for the previous worker (it has normally ended: busy refused the start
    // until it did).
    void reap_before_start() {
        if (m_worker) {
            join_worker();
            m_worker.reset();
        }
        // Busy and the cancel flag are left alone here: by now they belong to the start being
        // served.
        m_handle->transcribing().store(false, std::memory_order_release);
        m_handle->set_active_meeting(std::nullopt);
    }

    // Never waits for running work: a worker that is still busy is left for a later request.
    void reap_if_finished() {
        if (!m_worker || !m_worker->thread.is_finished())
            return;
        join_worker();
        m_handle->transcribing().store(false, std::memory_order_release);
        m_handle->set_active_meeting(std::nullopt);
        // A new start may have claimed busy and installed its own flag since this worker ended:
        // that state belongs to the new meeting and stays.
        if (m_handle->clear_cancel_flag(m_worker->flag))
            m_handle->release_busy();
        // Comes last because the worker's flag is still read above.
        m_worker.reset();
    }

    // Expects the previous worker to be joined and busy to be claimed for this request. On success
    // busy stays set until the worker is reaped; on failure it is given back here. The last text
    // is a format string with one placeholder for the error.
    template <class Request, class Body>
    void start_worker(Request &request, const Body &body, std::string_view thread_name,
                      std::string_view unavailable, std::string_view could_not_start) {
        // Copied before the request moves into the thread, because refuse and ActiveWorker still
        // need it.
        CancelFlag flag = request.cancel;
        // Busy is released before the message goes out, so a user who answers it with a new start
        // is not turned away.
        const auto refuse = [&](std::string text) {
            m_handle->clear_cancel_flag(flag);
            m_handle->release_busy();
            publish(std::move(text));
        };
        if (!body)
            return refuse(std::string(unavailable));
        MeetingWorkerContext context{m_store.root(), m_handle, m_options.post_segment, flag};
        // The body is copied into the thread, so the worker does not depend on a reference into
        // the options. The lambda is mutable so that it can move its captured request and context
        // out.
        auto thread =
            spawn_thread(std::string(thread_name), [body, request = std::move(request),
                                                    context = std::move(context)]() mutable {
                body(std::move(request), std::move(context));
            });
        // The request has been moved from by now; refuse touches only the flag.
        if (!thread)
            return refuse(fmt::format(fmt::runtime(could_not_start), thread.error()));
        // Moves the flag that refuse refers to, so refuse must not be called after this.
        m_worker = ActiveWorker{std::move(*thread), std::move(flag)};
    }

    // Returns true even when the start was refused: the result says whether the service goes on,
    // not whether the request succeeded. A successful start publishes nothing from here.
    bool handle(StartLive &request) {
        start_worker(request, m_options.workers.live, live_meeting_thread_name,
                     live_unavailable_text, "Could not start the meeting worker: {}");
        return true;
    }

    bool handle(Import &request) {
        start_worker(request, m_options.workers.import, meeting_import_thread_name,
                     import_unavailable_text, "Could not start the import worker: {}");
        return true;
    }

    // The id is not checked here. If that meeting cannot be loaded, the page is published without
    // a detail.
    bool handle(Select &request) {
        m_selected = std::move(request.id);
        publish();
        return true;
    }

    bool handle(Delete &request) {
        // A running worker may still be using the meeting's files.
        if (busy()) {
            publish(std::string("Stop recording before deleting a meeting."));
            return true;
        }
        // The store goes first: if it fails, the list and the selection still match what is on
        // disk.
        if (auto deleted = m_store.delete_meeting(request.id); !deleted) {
            publish(fmt::format("Could not delete meeting: {}", deleted.error().display()));
            return true;
        }
        m_handle->catalogue().remove(request.id);
        // Otherwise later publishes would keep looking for a meeting that is gone. Without a
        // selection the page falls back to the active meeting.
        if (m_selected == request.id)
            m_selected.reset();
        publish(std::nullopt, std::string("Meeting deleted from this device."));
        return true;
    }

    // Loads, changes and saves a meeting, refused while a worker runs; publishes the outcome.
    template <class Change>
    void change_meeting(const std::string &id, std::string_view refused_text,
                        std::string_view notice, Change &&change) {
        if (busy())
            return publish(std::string(refused_text));
        auto loaded = m_store.load(id);
        if (!loaded)
            return publish(fmt::format("Could not load meeting: {}", loaded.error().display()));
        // The callback must edit and save. If either fails, the changed copy is dropped and the
        // catalogue stays as it was, in step with the last saved version.
        if (auto changed = change(*loaded); !changed)
            return publish(std::move(changed).error());
        m_handle->catalogue().update(*loaded);
        publish(std::nullopt, std::string(notice));
    }

    bool handle(Rename &request) {
        change_meeting(request.id, "Stop the current meeting before renaming it.",
                       "Meeting renamed.", [&](Meeting &m) -> Result<void, std::string> {
                           m.title = std::string(unicode::trim(request.title));
                           // Each change to a meeting sets this itself; change_meeting does not.
                           m.updated_at_ms = now();
                           if (auto saved = m_store.save(m); !saved)
                               return fail(fmt::format("Could not rename meeting: {}",
                                                       saved.error().display()));
                           return {};
                       });
        return true;
    }

    bool handle(RenameSpeaker &request) {
        change_meeting(
            request.id, "Stop the current meeting before renaming a speaker.", "Speaker renamed.",
            [&](Meeting &m) -> Result<void, std::string> {
                auto speaker =
                    std::find_if(m.speakers.begin(), m.speakers.end(),
                                 [&](const auto &s) { return s.id == request.speaker_id; });
                // The page may have sent the request from an older state, so the speaker id is
                // looked up in the freshly loaded meeting.
                if (speaker == m.speakers.end())
                    return fail(std::string("That speaker is no longer in this meeting."));
                const auto label = unicode::trim(request.label);
                // The size is in bytes after trimming, so accented or Chinese names reach the
                // limit with fewer characters. The message spells the number out and must be
                // changed together with the constant.
                if (label.empty() || label.size() > meeting::max_speaker_label_bytes)
                    return fail(std::string("Enter a speaker name up to 128 bytes."));
                speaker->label = std::string(label);
                m.updated_at_ms = now();
                if (auto saved = m_store.save(m); !saved)
                    return fail(saved.error().display());
                return {};
            });
        return true;
    }

    bool handle(AddBookmark &request) {
        change_meeting(
            request.id, "Stop the current meeting before adding a bookmark.", "Bookmark added.",
            [&](Meeting &m) -> Result<void, std::string> {
                // A long label is shortened, not refused as a speaker name is, and the cut falls
                // on a character boundary so the text stays valid UTF-8. Bookmarks are kept in
                // order of arrival, not sorted by at_ms.
                m.bookmarks.push_back(
                    {request.at_ms, std::string(utf8::truncate_to_boundary(
                                        request.label, meeting::max_bookmark_label_bytes))});
                m.updated_at_ms = now();
                if (auto saved = m_store.save(m); !saved)
                    return fail(fmt::format("Could not add bookmark: {}", saved.error().display()));
                return {};
            });
        return true;
    }

    bool handle(Search &request) {
        // The hits are stored before the publish, which reads them back from the handle. A search
        // made while indexing still runs can miss transcripts not yet indexed.
        m_handle->set_search(request.query,
                             search_hits_json(m_handle->catalogue().search(request.query)));
        publish();
        return true;
    }

    // Allowed while a worker runs, since it only reads the store. The whole export is rendered in
    // memory first, so a meeting that cannot be loaded or rendered leaves no file behind.
    bool handle(Export &request) {
        auto loaded = m_store.load(request.id);
        if (!loaded) {
            publish(loaded.error().display());
            return true;
        }
        auto bytes = render_export(*loaded, request.format);
        if (!bytes) {
            publish(std::move(bytes).error());
            return true;
        }
        if (auto written = write_export(request.target, *bytes); !written) {
            publish(std::move(written).error());
            return true;
        }
        publish(std::nullopt, fmt::format("Exported to {}", request.target.string()));
        return true;
    }

    // The worker is joined before false ends the loop in run_meeting_service.
    bool handle(Shutdown &) {
        stop_worker();
        return false;
    }

    MeetingServiceOptions m_options;
    std::shared_ptr<MeetingServiceHandle> m_handle;
    MeetingStore m_store;
    // Empty means that the page shows the active meeting, if there is one.
    std::optional<std::string> m_selected;
    // A crash text waiting for the next publish; see publish and join_worker.
    std::optional<std::string> m_worker_failure;
    // Set from a successful start until the join, so the thread in it may already have finished.
    std::optional<ActiveWorker> m_worker;
};

} // namespace

std::uint64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    if (since.count() < 0)
        return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return static_cast<std::uint64_t>(ms);
}

void publish_meeting_state(MeetingServiceHandle &handle, const MeetingStore &store,
                           const std::optional<std::string> &selected, const Json &search,
                           std::optional<std::string> error, std::optional<std::string> notice) {
    // A meeting the user has picked wins over the one being recorded or imported.
    const auto shown = selected ? selected : handle.active_meeting();
    std::optional<Meeting> detail;
    if (shown) {
        // A failed load is not an error here: the page still gets its list, only without the
        // detail.
        if (auto loaded = store.load(*shown))
            detail = std::move(*loaded);
    }
    // The request's own error comes first; a problem with the list shows only when there is none.
    if (!error)
        error = handle.catalogue().list_error();
    auto page = meeting_page_json(handle.catalogue().rows(), detail ? &*detail : nullptr, search,
                                  error, notice);
    handle.publish_state(std::move(page));
}

void run_meeting_service(MeetingServiceOptions options, Receiver<MeetingRequest> requests,
                         std::shared_ptr<MeetingServiceHandle> handle, std::stop_token stop) {
    // Without a store no request can be served, so the page is told why and the service ends
    // before it takes any.
    auto store = MeetingStore::open(options.store_root);
    if (!store) {
        log::error(log_target, "could not open the meeting store: {}", store.error().display());
        handle->publish_json(store_unavailable_page_object(store.error().display()));
        return;
    }
    // Read before the options are moved into the service below.
    const auto now = options.now_ms ? options.now_ms() : now_unix_ms();
    // Runs before the list is loaded, so the list shows the recovered state, and before any worker
    // starts, so a new recording is not taken for an interrupted one. A failure is logged and the
    // service goes on.
    if (auto recovered = store->recover_interrupted(now); !recovered)
        log::error(log_target, "meeting recovery: {}", recovered.error().display());
    // The list needs metadata only: the page shows it at once, and the transcripts are indexed
    // while no request waits.
    handle->catalogue().reload(*store);
    // The options and the store are moved from here on; only the service may use them.
    MeetingService service(std::move(options), handle, std::move(*store));
    service.publish();
    bool indexing = true;
    for (;;) {
        // While indexing is left, the queue is only polled, so work goes on when it is empty.
        // Afterwards recv sleeps until a request or a stop arrives.
        auto request = indexing ? requests.try_recv() : requests.recv(stop);
        if (!request && request.error() == RecvError::Empty) {
            // One small step per round keeps a new request from waiting behind the whole index. A
            // stop also ends indexing, and the next round then calls recv, which sees the stop.
            indexing = !stop.stop_requested() && handle->catalogue().index_some(1);
            continue;
        }
        if (!request) {
            // Shutdown closed the channel, or the run is stopping: a running worker must not
            // be cut off mid-segment by the process ending under it.
            service.stop_worker();
            return;
        }
        if (!service.serve(std::move(*request)))
            return;
    }
}

} // namespace quillsong::meetings
