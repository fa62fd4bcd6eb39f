#include "platform/linux/x11/x11_clipboard.h"

#include "core/channel.h"
#include "core/log.h"
#include "core/stop_wakeup.h"
#include "core/thread.h"
#include "platform/clipboard.h"
#include "platform/linux/x11/display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stop_token>
#include <tuple>
#include <vector>

namespace quillsong::x11 {
namespace {

constexpr std::string_view log_target = "quillsong_platform::inject";
// Items larger than this are served in pieces (INCR); a single property must fit one request.
constexpr std::size_t incr_threshold = 256 * 1024;
constexpr std::size_t incr_chunk = 64 * 1024;
// How long a caller waits for the clipboard thread beyond the conversions' own deadlines.
constexpr std::chrono::seconds task_deadline{30};
// Callers wait for their task, so only abandoned ones (the thread stuck past their deadline)
// pile up; past this many a caller gets its fallback at once.
constexpr std::size_t task_queue_capacity = 256;
// How often the thread tries to reopen a lost connection while the display does not answer.
constexpr std::chrono::milliseconds reconnect_interval{1000};

// Targets never converted: the protocol's own, and those that make the owner act.
bool skipped_target(std::string_view name) {
    return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" ||
           name == "SAVE_TARGETS" || name == "DELETE" || name == "INSERT_SELECTION" ||
           name == "INSERT_PROPERTY";
}

// Bytes of a property in its wire form (format 32 as 32-bit units, not longs).
std::string wire_bytes(const unsigned char *data, unsigned long items, int format) {
    if (format == 32) {
        std::string out(items * 4, '\0');
        const long *longs = reinterpret_cast<const long *>(data);
        for (unsigned long i = 0; i < items; ++i) {
            const auto value = static_cast<std::uint32_t>(longs[i]);
            std::memcpy(out.data() + i * 4, &value, 4);
        }
        return out;
    }
    const std::size_t unit = format == 16 ? 2 : 1;
    return std::string(reinterpret_cast<const char *>(data), items * unit);
}

struct Transfer { // one INCR transfer we serve
    Window requestor;
    Atom property;
    Atom type;
    int format;
    std::string data;
    std::size_t offset = 0;
};

} // namespace

struct X11Clipboard::State {
    X11ClipboardSettings settings;
    DisplayPtr display;
    Window window = None;
    Atom clipboard = None, targets = None, timestamp = None, incr = None, utf8 = None, text = None,
         transfer_property = None, timestamp_property = None;
    int xfixes_event = 0;

    // Owned by the clipboard thread:
    std::uint64_t count = 0;
    bool owner = false;
    Time owned_since = CurrentTime;
    std::vector<ClipboardFormat> served;
    std::vector<Transfer> transfers;
    // Conversions of our data given whole to other clients (an INCR one once its last piece went).
    std::uint64_t served_conversions = 0;

    // Work other threads hand to the clipboard thread; each one also notifies the wake-up, which
    // the thread polls beside the X connection. A task is told whether there is a connection to
    // work with; without one it answers its fallback at once.
    using Task = std::function<void(bool connected)>;
    Sender<Task> task_sender;
    Receiver<Task> task_receiver;
    std::stop_source stop;
    std::optional<StopWakeup> wakeup;
    WorkerThread thread;

    Atom atom(std::string_view name) {
        return XInternAtom(display.get(), std::string(name).c_str(), False);
    }
    std::string atom_name(Atom value) {
        char *name = value == None ? nullptr : XGetAtomName(display.get(), value);
        std::string out = name ? name : "";
        if (name)
            XFree(name);
        return out;
    }

    // Runs task on the clipboard thread and waits for it; fallback when it cannot run.
    template <class T> T run(std::function<T()> task, T fallback) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        if (!task_sender.try_send([promise, task = std::move(task), fallback](bool connected) {
                promise->set_value(connected ? task() : fallback);
            }))
            return fallback;
        wakeup->notify();
        if (future.wait_for(task_deadline) != std::future_status::ready)
            return fallback;
        return future.get();
    }

    // Opens the connection, its window and atoms, and watches CLIPBOARD's owner. What belonged
    // to a previous connection (our ownership, transfers in progress) went with it. The new
    // connection replaces the old one only once all of it works: a half-made one would look
    // alive, so the clipboard would never try again while its window and atoms were the old ones.
    QResult<void> connect() {
        DisplayPtr opened = TRY(open_display());
        Display *d = opened.get();
        int event_base = 0, error_base = 0;
        if (!XFixesQueryExtension(d, &event_base, &error_base))
            return fail(QuillsongError::inject("the X server has no XFixes extension"));
        const Window made = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly,
                                          CopyFromParent, 0, nullptr);
        XSelectInput(d, made, PropertyChangeMask);
        const auto intern = [d](const char *name) { return XInternAtom(d, name, False); };
        const Atom made_clipboard = intern("CLIPBOARD");
        const Atom made_targets = intern("TARGETS");
        const Atom made_timestamp = intern("TIMESTAMP");
        const Atom made_incr = intern("INCR");
        const Atom made_utf8 = intern("UTF8_STRING");
        const Atom made_text = intern("TEXT");
        const Atom made_transfer = intern("QUILLSONG_CLIPBOARD_TRANSFER");
        const Atom made_time = intern("QUILLSONG_CLIPBOARD_TIME");
        XFixesSelectSelectionInput(d, made, made_clipboard,
                                   XFixesSetSelectionOwnerNotifyMask |
                                       XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        XSync(d, False);
        if (connection_lost(d))
            return fail(QuillsongError::inject("lost the connection to the X display"));
        display = std::move(opened);
        owner = false;
        served.clear();
        transfers.clear();
        xfixes_event = event_base;
        window = made;
        clipboard = made_clipboard;
        targets = made_targets;
        timestamp = made_timestamp;
        incr = made_incr;
        utf8 = made_utf8;
        text = made_text;
        transfer_property = made_transfer;
        timestamp_property = made_time;
        return {};
    }

    // After the connection was lost: one attempt to open a new one. Losing the connection took
    // away what we owned, so it counts as a change of the clipboard.
    bool reconnect(bool &reported) {
        if (!reported) {
            log::warn(log_target, "clipboard lost its connection to the X display; reconnecting");
            reported = true;
        }
        if (auto opened = connect(); !opened) {
            log::debug(log_target, "clipboard could not reconnect: {}", opened.error().message());
            return false;
        }
        ++count;
        reported = false;
        log::info(log_target, "clipboard reconnected to the X display");
        return true;
    }

    void loop(std::stop_token token) {
        bool reported = false;
        while (!token.stop_requested()) {
            if (connection_lost(display.get()) && !reconnect(reported)) {
                // Callers get their fallback at once rather than at their deadline.
                run_tasks(false);
                pollfd fd{wakeup->fd(), POLLIN, 0};
                ::poll(&fd, 1, static_cast<int>(reconnect_interval.count()));
                if (fd.revents & POLLIN)
                    wakeup->drain();
                run_tasks(false);
                continue;
            }
            drain_events();
            run_tasks(true);
            pollfd fds[2] = {{ConnectionNumber(display.get()), POLLIN, 0},
                             {wakeup->fd(), POLLIN, 0}};
            if (XPending(display.get()) > 0)
                continue;
            // No timeout: a request from another program arrives on the connection, a task or a
            // stop request through the wake-up, so at rest the thread takes no turns.
            ::poll(fds, 2, -1);
            if (fds[1].revents & POLLIN)
                wakeup->drain();
        }
        // Callers waiting for an answer get their fallback at their deadline; the queue is
        // dropped with the state.
    }

    void run_tasks(bool connected) {
        while (auto task = task_receiver.try_recv())
            (*task)(connected);
    }

    void drain_events() {
        while (XPending(display.get()) > 0) {
            XEvent event;
            XNextEvent(display.get(), &event);
            dispatch(event);
        }
    }

    // Everything queued by the server up to now has been seen.
    void sync() {
        XSync(display.get(), False);
        drain_events();
    }

    void dispatch(XEvent &event) {
        if (event.type == xfixes_event + XFixesSelectionNotify) {
            auto &notify = reinterpret_cast<XFixesSelectionNotifyEvent &>(event);
            if (notify.selection == clipboard)
                ++count;
            return;
        }
        switch (event.type) {
        case SelectionRequest:
            serve(event.xselectionrequest);
            break;
        case SelectionClear:
            if (event.xselectionclear.selection == clipboard) {
                owner = false;
                served.clear();
            }
            break;
        case PropertyNotify:
            if (event.xproperty.state == PropertyDelete)
                continue_transfer(event.xproperty.window, event.xproperty.atom);
            break;
        default:
            break;
        }
    }

    const ClipboardFormat *served_format(Atom target) {
        const std::string name = atom_name(target);
        for (const auto &format : served)
            if (format.type == name)
                return &format;
        // A reader asking for TEXT gets our UTF-8 text.
        if (target == text)
            for (const auto &format : served)
                if (format.type == plain_text_type)
                    return &format;
        return nullptr;
    }

    void put_property(Window requestor, Atom property, Atom type, int format,
                      const std::string &data) {
        if (format == 32) {
            std::vector<long> longs(data.size() / 4);
            for (std::size_t i = 0; i < longs.size(); ++i) {
                std::uint32_t value = 0;
                std::memcpy(&value, data.data() + i * 4, 4);
                longs[i] = static_cast<long>(value);
            }
            XChangeProperty(display.get(), requestor, property, type, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(longs.data()),
                            static_cast<int>(longs.size()));
            return;
        }
        const int unit = format == 16 ? 2 : 1;
        XChangeProperty(display.get(), requestor, property, type, format, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(data.data()),
                        static_cast<int>(data.size()) / unit);
    }

    void serve(const XSelectionRequestEvent &request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // Obsolete clients name no property: the target is the property then.
        const Atom property = request.property == None ? request.target : request.property;
        reply.property = None;
        // A requestor asking again on the same property has given up what it was receiving there
        // in pieces; going on with it would write the old data into the new answer.
        std::erase_if(transfers, [&](const Transfer &t) {
            return t.requestor == request.requestor && t.property == property;
        });
        if (owner && request.selection == clipboard) {
            if (request.target == targets) {
                std::vector<long> list{static_cast<long>(targets), static_cast<long>(timestamp)};
                bool has_text = false, has_text_alias = false;
                for (const auto &format : served) {
                    list.push_back(static_cast<long>(atom(format.type)));
                    has_text = has_text || format.type == plain_text_type;
                    has_text_alias = has_text_alias || format.type == "TEXT";
                }
                if (has_text && !has_text_alias)
                    list.push_back(static_cast<long>(text));
                XChangeProperty(display.get(), request.requestor, property, XA_ATOM, 32,
                                PropModeReplace, reinterpret_cast<unsigned char *>(list.data()),
                                static_cast<int>(list.size()));
                reply.property = property;
            } else if (request.target == timestamp) {
                long time = static_cast<long>(owned_since);
                XChangeProperty(display.get(), request.requestor, property, XA_INTEGER, 32,
                                PropModeReplace, reinterpret_cast<unsigned char *>(&time), 1);
                reply.property = property;
            } else if (const ClipboardFormat *format = served_format(request.target)) {
                const Atom type = format->data_type.empty() ? utf8 : atom(format->data_type);
                if (format->data.size() > incr_threshold) {
                    XSelectInput(display.get(), request.requestor, PropertyChangeMask);
                    long size = static_cast<long>(format->data.size());
                    XChangeProperty(display.get(), request.requestor, property, incr, 32,
                                    PropModeReplace, reinterpret_cast<unsigned char *>(&size), 1);
                    transfers.push_back(Transfer{request.requestor, property, type,
                                                 format->data_format, format->data, 0});
                } else {
                    put_property(request.requestor, property, type, format->data_format,
                                 format->data);
                    ++served_conversions;
                }
                reply.property = property;
            }
        }
        XSendEvent(display.get(), request.requestor, False, NoEventMask,
                   reinterpret_cast<XEvent *>(&reply));
        XFlush(display.get());
    }

    void continue_transfer(Window requestor, Atom property) {
        auto found = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer &t) {
            return t.requestor == requestor && t.property == property;
        });
        if (found == transfers.end())
            return;
        const std::size_t unit = found->format == 32 ? 4 : found->format == 16 ? 2 : 1;
        std::size_t size = std::min(incr_chunk, found->data.size() - found->offset);
        size -= size % unit;
        put_property(requestor, property, found->type, found->format,
                     found->data.substr(found->offset, size));
        found->offset += size;
        if (size == 0) {
            // The empty piece ends the transfer.
            XSelectInput(display.get(), requestor, NoEventMask);
            transfers.erase(found);
            ++served_conversions;
        }
        XFlush(display.get());
    }

    // Waits for an event matching pred, dispatching every other event, until the deadline (by
    // default one conversion's).
    template <class Pred>
    std::optional<XEvent> wait_event(Pred pred,
                                     std::optional<std::chrono::milliseconds> within = {}) {
        const auto deadline =
            std::chrono::steady_clock::now() + within.value_or(settings.conversion_deadline);
        const int x_fd = ConnectionNumber(display.get());
        for (;;) {
            while (XPending(display.get()) > 0) {
                XEvent event;
                XNextEvent(display.get(), &event);
                if (pred(event))
                    return event;
                dispatch(event);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || connection_lost(display.get()))
                return std::nullopt;
            pollfd fd{x_fd, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    // Reads and deletes our transfer property: its bytes, type and format.
    std::optional<ClipboardFormat> take_property() {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(display.get(), window, transfer_property, 0, 0x1fffffff, True,
                               AnyPropertyType, &type, &format, &items, &after, &data) != Success) {
            return std::nullopt;
        }
        ClipboardFormat out;
        out.data_type = atom_name(type);
        out.data_format = format;
        if (data) {
            out.data = wire_bytes(data, items, format);
            XFree(data);
        }
        if (type == None)
            return std::nullopt;
        return out;
    }

    // Converts CLIPBOARD to target; at most budget + 1 bytes are kept. Nothing when the owner
    // refused the conversion (refused is then set) or it failed.
    std::optional<ClipboardFormat> convert(Atom target, std::size_t budget,
                                           bool *refused = nullptr) {
        XDeleteProperty(display.get(), window, transfer_property);
        XConvertSelection(display.get(), clipboard, target, transfer_property, window, CurrentTime);
        XFlush(display.get());
        auto notify = wait_event([&](const XEvent &event) {
            return event.type == SelectionNotify && event.xselection.requestor == window &&
                   event.xselection.selection == clipboard;
        });
        if (!notify)
            return std::nullopt;
        if (notify->xselection.property == None) {
            if (refused)
                *refused = true;
            return std::nullopt;
        }
        auto first = take_property();
        if (!first)
            return std::nullopt;
        if (first->data_type != "INCR") {
            if (first->data.size() > budget)
                first->data.resize(budget + 1);
            return first;
        }
        // Large data comes in pieces: each deletion of the property asks for the next one, and
        // an empty piece ends it.
        ClipboardFormat whole;
        for (;;) {
            auto piece_ready = wait_event([&](const XEvent &event) {
                return event.type == PropertyNotify && event.xproperty.window == window &&
                       event.xproperty.atom == transfer_property &&
                       event.xproperty.state == PropertyNewValue;
            });
            if (!piece_ready)
                return std::nullopt;
            auto piece = take_property();
            if (!piece)
                return std::nullopt;
            whole.data_type = piece->data_type;
            whole.data_format = piece->data_format;
            if (piece->data.empty())
                return whole;
            whole.data += piece->data;
            if (whole.data.size() > budget) {
                // The rest is not wanted; the owner gives up on its own.
                whole.data.resize(budget + 1);
                return whole;
            }
        }
    }

    // A server time for taking ownership: the time of a property change on our window.
    Time server_time() {
        unsigned char nothing = 0;
        XChangeProperty(display.get(), window, timestamp_property, XA_INTEGER, 8, PropModeAppend,
                        &nothing, 0);
        XFlush(display.get());
        auto event = wait_event([&](const XEvent &e) {
            return e.type == PropertyNotify && e.xproperty.window == window &&
                   e.xproperty.atom == timestamp_property;
        });
        return event ? event->xproperty.time : CurrentTime;
    }

    // Asks the clipboard keeper to take a copy of what we serve and waits for its answer, serving
    // its conversions meanwhile.
    bool hand_over(std::chrono::milliseconds within) {
        sync();
        if (!owner)
            return false;
        const Atom manager = atom("CLIPBOARD_MANAGER");
        if (XGetSelectionOwner(display.get(), manager) == None)
            return false;
        const Atom save_targets = atom("SAVE_TARGETS");
        // The targets to save, as the keeper would otherwise ask for them through TARGETS.
        std::vector<long> list;
        for (const auto &format : served)
            list.push_back(static_cast<long>(atom(format.type)));
        XChangeProperty(display.get(), window, transfer_property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(list.data()),
                        static_cast<int>(list.size()));
        XConvertSelection(display.get(), manager, save_targets, transfer_property, window,
                          server_time());
        XFlush(display.get());
        auto notify = wait_event(
            [&](const XEvent &event) {
                return event.type == SelectionNotify && event.xselection.requestor == window &&
                       event.xselection.selection == manager;
            },
            within);
        XDeleteProperty(display.get(), window, transfer_property);
        XFlush(display.get());
        return notify && notify->xselection.property != None;
    }

    std::optional<std::vector<std::string>> owner_targets() {
        if (owner) {
            std::vector<std::string> names;
            for (const auto &format : served)
                names.push_back(format.type);
            return names;
        }
        auto list = convert(targets, 1 << 20);
        if (!list || list->data_format != 32)
            return std::nullopt;
        std::vector<std::string> names;
        for (std::size_t i = 0; i + 4 <= list->data.size(); i += 4) {
            std::uint32_t value = 0;
            std::memcpy(&value, list->data.data() + i, 4);
            std::string name = atom_name(value);
            if (name.empty() || skipped_target(name) ||
                std::find(names.begin(), names.end(), name) != names.end())
                continue;
            names.push_back(std::move(name));
        }
        return names;
    }
};

X11Clipboard::X11Clipboard(std::unique_ptr<State> state) : m_state(std::move(state)) {}

X11Clipboard::~X11Clipboard() {
    m_state->stop.request_stop();
    if (m_state->thread.joinable()) {
        if (auto failure = m_state->thread.join())
            log::error(log_target, "clipboard thread panicked: {}", *failure);
    }
}

QResult<std::shared_ptr<X11Clipboard>> X11Clipboard::open(X11ClipboardSettings settings) {
    auto state = std::make_unique<State>();
    state->settings = settings;
    TRY(state->connect());
    std::tie(state->task_sender, state->task_receiver) = channel<State::Task>(task_queue_capacity);
    state->wakeup.emplace(state->stop.get_token());
    if (state->wakeup->fd() < 0)
        return fail(QuillsongError::inject("could not create the clipboard thread's wake-up"));
    State *raw = state.get();
    auto thread = spawn_thread("quillsong-clipboard",
                               [raw, token = raw->stop.get_token()] { raw->loop(token); });
    if (!thread)
        return fail(QuillsongError::inject(
            fmt::format("could not start the clipboard thread: {}", thread.error().display())));
    state->thread = std::move(*thread);
    return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(state)));
}

std::uint64_t X11Clipboard::change_count() {
    State *s = m_state.get();
    return s->run<std::uint64_t>(
        [s] {
            s->sync();
            return s->count;
        },
        0);
}

std::optional<std::vector<std::vector<std::string>>> X11Clipboard::item_types() {
    State *s = m_state.get();
    using Items = std::optional<std::vector<std::vector<std::string>>>;
    return s->run<Items>(
        [s]() -> Items {
            s->sync();
            if (!s->owner && XGetSelectionOwner(s->display.get(), s->clipboard) == None)
                return std::vector<std::vector<std::string>>{};
            auto names = s->owner_targets();
            if (!names)
                return std::nullopt;
            return std::vector<std::vector<std::string>>{std::move(*names)};
        },
        std::nullopt);
}

std::vector<std::string> X11Clipboard::types() {
    State *s = m_state.get();
    return s->run<std::vector<std::string>>(
        [s]() -> std::vector<std::string> {
            if (s->owner || XGetSelectionOwner(s->display.get(), s->clipboard) != None)
                return s->owner_targets().value_or(std::vector<std::string>{"TARGETS"});
            return {};
        },
        {"TARGETS"});
}

QResult<std::optional<ClipboardFormat>> X11Clipboard::read(std::size_t item, std::string_view type,
                                                           std::size_t budget) {
    using Read = QResult<std::optional<ClipboardFormat>>;
    const std::string name(type);
    // The task may still run after a caller that gave up waiting: it owns what it uses.
    auto unreadable = [](const std::string &target) -> Read {
        return fail(
            QuillsongError::inject(fmt::format("could not read clipboard type {}", target)));
    };
    if (item != 0)
        return unreadable(name);
    State *s = m_state.get();
    return s->run<Read>(
        [s, name, unreadable, budget]() -> Read {
            if (skipped_target(name))
                return std::nullopt;
            s->sync();
            // Only our own item carries the marker: no need to ask another owner for it.
            if (!s->owner && name == clipboard_marker_type)
                return std::nullopt;
            if (s->owner) {
                for (const auto &format : s->served)
                    if (format.type == name)
                        return format;
                return std::nullopt;
            }
            bool refused = false;
            auto format = s->convert(s->atom(name), budget, &refused);
            if (refused)
                return std::nullopt;
            if (!format)
                return unreadable(name);
            format->type = name;
            return format;
        },
        unreadable(name));
}

std::uint64_t X11Clipboard::clear() {
    State *s = m_state.get();
    return s->run<std::uint64_t>(
        [s] {
            XSetSelectionOwner(s->display.get(), s->clipboard, None, s->server_time());
            s->owner = false;
            s->served.clear();
            s->sync();
            return s->count;
        },
        0);
}

bool X11Clipboard::write(const std::vector<ClipboardItem> &items) {
    State *s = m_state.get();
    // X11 has one item: the formats of all items, the first of each type winning.
    std::vector<ClipboardFormat> formats;
    for (const auto &item : items)
        for (const auto &format : item.formats)
            if (std::none_of(formats.begin(), formats.end(),
                             [&](const ClipboardFormat &f) { return f.type == format.type; }))
                formats.push_back(format);
    return s->run<bool>(
        [s, formats = std::move(formats)]() mutable {
            const Time time = s->server_time();
            s->served = std::move(formats);
            XSetSelectionOwner(s->display.get(), s->clipboard, s->window, time);
            s->owner = XGetSelectionOwner(s->display.get(), s->clipboard) == s->window;
            s->owned_since = time;
            if (!s->owner)
                s->served.clear();
            s->sync();
            return s->owner;
        },
        false);
}

std::optional<std::uint64_t> X11Clipboard::served_count() {
    State *s = m_state.get();
    using Count = std::optional<std::uint64_t>;
    return s->run<Count>(
        [s]() -> Count {
            // Requests the server has already sent are served first.
            s->sync();
            return s->served_conversions;
        },
        std::nullopt);
}

bool X11Clipboard::hand_over(std::chrono::milliseconds deadline) {
    State *s = m_state.get();
    const bool handed = s->run<bool>([s, deadline] { return s->hand_over(deadline); }, false);
    log::info(log_target, "clipboard {}",
              handed ? "handed over to the clipboard keeper"
                     : "not handed over: nothing owned, no keeper, or no answer in time");
    return handed;
}

std::optional<std::string> X11Clipboard::read_string(std::string_view type, std::size_t budget) {
    auto format = read(0, type, budget);
    if (!format || !*format)
        return std::nullopt;
    return std::move((*format)->data);
}

} // namespace quillsong::x11
