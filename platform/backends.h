#pragma once

// The platform objects the application is built from, behind one interface. The real ones come
// from make_platform_backends (platform/linux/backends.h); tests use FakeBackends
// (testing/fake_backends.h). Code that needs a platform object is handed the factory, or the
// object the owner made with it, and never reaches for a backend of its own.
//
// The delivery objects (the text injector, the clipboard service, the selection copier, the
// correction monitor) are composed here, once for every factory, over the three backends that
// reach the desktop: the focused-element reader, the keyboard synthesiser and the clipboard. The
// process has one clipboard service: every injector and the selection copier share it, so
// their clipboard transactions never interleave.
//
// Thread contract: the factory's members may be called from any thread; each object they return
// follows its own interface's thread contract and belongs to the caller that asked for it.

#include "core/error.h"
#include "core/traits.h"
#include "platform/accessibility.h"
#include "platform/audio_facility.h"
#include "platform/clipboard.h"
#include "platform/correction_monitor.h"
#include "platform/cue.h"
#include "platform/foreground.h"
#include "platform/hotkey/listener_core.h"
#include "platform/inject.h"
#include "platform/key_synth.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/selection_copy.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillsong {

// What one run of the input listener is built with.
struct HotkeyListenerSetup {
    hotkey::ListenerContext context;
    // Set by the listener while its input hook is installed.
    std::shared_ptr<std::atomic<bool>> listener_ready;
    // Shows a problem to the user (a trigger another program holds), as the status notice.
    std::function<void(const std::string &)> status_notice;
    // The trigger codes of bound controls another program holds, after every change of the
    // grabs (none: every control could be taken).
    std::function<void(std::vector<std::string>)> held_elsewhere;
};

class PlatformBackends {
public:
    virtual ~PlatformBackends() = default;

    // A new audio device facility with its own connection and audio thread. A host is used from
    // one thread at a time, so every owner thread (the engine worker's microphone, the device
    // list, meeting capture) takes its own.
    virtual std::shared_ptr<audio::AudioHost> make_audio_host() = 0;

    // A new connection to the system's sound service. What it registered goes away with it.
    virtual std::shared_ptr<cue::SystemSounds> make_system_sounds() = 0;

    // The probes of the access the application needs, with an audio host of their own.
    virtual std::unique_ptr<PermissionProbes> make_permission_probes() = 0;

    // A new input listener (keys, thumb buttons, HID controls) for one run of the supervisor.
    virtual std::unique_ptr<HotkeyListener>
    make_hotkey_listener(const HotkeyListenerSetup &setup) = 0;

    // A reader of the front window, for the meeting reminder.
    virtual std::unique_ptr<ForegroundSource> make_foreground_source() = 0;

    // The start and stop cues over a new sound service connection; the caller holds it for as
    // long as cues may play.
    std::unique_ptr<cue::CueSounds> make_cue_player();

    // The focused-element reader that delivery uses.
    std::shared_ptr<Accessibility> accessibility();
    // The process's clipboard service. When the clipboard cannot be reached (no display), the
    // service answers every operation with an error, and the next call tries again.
    std::shared_ptr<ClipboardService> clipboard_service();
    // A new injector that types or pastes into the focused field.
    std::unique_ptr<TextInjector> make_text_injector(InsertMode mode);
    // A new correction monitor watching the focused field; it starts its own thread.
    std::unique_ptr<CorrectionMonitor> make_correction_monitor();
    // The selection copy of teach, through the process's clipboard service.
    std::shared_ptr<SelectionCopier> make_selection_copier();

    // Gives what the process owns on the clipboard to the desktop's clipboard keeper, so it
    // outlives the process; waits at most deadline. Called at exit, after the workers that use
    // the clipboard have ended. False when nothing was handed over (the clipboard was never
    // opened, nothing is owned, there is no keeper, or it did not answer in time).
    bool hand_over_clipboard(std::chrono::milliseconds deadline);

protected:
    // The backends delivery is composed of. Each is called once per process, under the
    // factory's lock, except open_pasteboard, which is called again after it failed.
    virtual std::shared_ptr<Accessibility> make_accessibility() = 0;
    virtual std::shared_ptr<KeySynth> make_key_synth() = 0;
    virtual QResult<std::shared_ptr<Pasteboard>> open_pasteboard() = 0;

private:
    struct Delivery {
        std::shared_ptr<Accessibility> accessibility;
        std::shared_ptr<KeySynth> synth;
        std::shared_ptr<Pasteboard> pasteboard; // absent until opened
        std::shared_ptr<ClipboardService> clipboard;
    };
    // The delivery backends, made on first use; the clipboard is opened when it is not yet.
    Delivery delivery();

    std::mutex m_mutex;
    Delivery m_delivery; // guarded by m_mutex
};

} // namespace quillsong
