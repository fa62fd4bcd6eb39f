#pragma once

// What the page protocol needs from the rest of the application, each behind a small interface so
// that the protocol runs without a window system: the native user interface plugs in its web
// view, dialogs and desktop services, the application its meetings, updates and permissions, and
// tests plug in the fakes of testing/fake_page_ports.h.
//
// Thread contract: every port is called on the main thread, except ClipboardWriter, which the
// page-request workers call, and Opener, which may be called from any thread.
//
// Errors: a request refused for a reason the user reads comes back as a QuillsongError of kind
// Message (its message is the sentence to show); a failure of a lower layer keeps that layer's
// kind, or is Other with the layer's own text.

#include "core/error.h"
#include "core/result.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsong::webui {

// A window's page: evaluates one script in it without waiting for it. False when the page is
// gone. A script that throws or that the page cannot run reports later, on the main thread, to
// failed with the error's text (when failed is set); never once the sink is destroyed.
class ScriptSink {
public:
    using Failed = std::function<void(std::string)>;

    virtual ~ScriptSink() = default;
    virtual bool evaluate(std::string_view script, Failed failed) = 0;
    bool evaluate(std::string_view script) { return evaluate(script, {}); }
};

// Hands a web address, a mail address or a folder to the desktop.
class Opener {
public:
    virtual ~Opener() = default;
    // Starts the desktop's opener with argument as its only argument, without waiting for it.
    virtual QResult<void> open(std::string_view argument) = 0;
};

// Puts a text on the clipboard and checks that it arrived.
class ClipboardWriter {
public:
    virtual ~ClipboardWriter() = default;
    virtual QResult<void> write_text(std::string_view text) = 0;
};

// A live meeting as the page asks for it.
struct LiveMeetingStart {
    std::string title;
    bool microphone = true;
    bool system_audio = true;
    std::optional<std::string> input_device;
    bool keep_audio = false;
    std::string language;

    bool operator==(const LiveMeetingStart &) const = default;
};

// The meeting service as the pages reach it. A refused request gives the text to show the user
// (a Message).
class MeetingPort {
public:
    virtual ~MeetingPort() = default;
    virtual QResult<void> start_live(const LiveMeetingStart &start) = 0;
    virtual QResult<void> stop() = 0;
    virtual QResult<void> import_file(const std::filesystem::path &path, std::string title,
                                      std::string language) = 0;
    // id is checked by the service (a refused id gives the check's text).
    virtual QResult<void> select(std::string_view id) = 0;
    virtual QResult<void> remove(std::string_view id) = 0;
    virtual QResult<void> search(std::string query) = 0;
    // "meeting_rename", "meeting_bookmark", "meeting_export" and "meeting_rename_speaker": the
    // service reads the arguments of the message object itself.
    virtual QResult<void> page_request(std::string_view type, const nlohmann::json &message) = 0;

    // A meeting is being recorded or imported; a segment is being transcribed.
    virtual bool active() const = 0;
    virtual bool transcribing() const = 0;
    // The meetings object for the page and the version it was published with (the version
    // only grows).
    virtual std::uint64_t version() const = 0;
    virtual nlohmann::json page_object() const = 0;
};

// The native dialog that picks an audio file to import. done is called later on the main
// thread with the chosen file, or nothing when the user cancelled.
class AudioFilePicker {
public:
    virtual ~AudioFilePicker() = default;
    virtual void pick(std::move_only_function<void(std::optional<std::filesystem::path>)> done) = 0;
};

enum class StartOutcome { Started, AlreadyRunning };

// What the update installer needs of the offer the user accepted.
struct UpdateInstallJob {
    std::string version;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;

    bool operator==(const UpdateInstallJob &) const = default;
};

class UpdatePort {
public:
    virtual ~UpdatePort() = default;
    // The error is the reason nothing started (a Message).
    virtual QResult<StartOutcome> start_manual_check() = 0;
    virtual QResult<StartOutcome> start_install(UpdateInstallJob job) = 0;
};

enum class PrivacyPane { InputMonitoring, Accessibility };

class PermissionPort {
public:
    virtual ~PermissionPort() = default;
    virtual void ensure_microphone_access() = 0;
    virtual void open_privacy_pane(PrivacyPane pane) = 0;
};

// Ends the application with its data removed once the runtime stopped.
class ShutdownPort {
public:
    virtual ~ShutdownPort() = default;
    virtual void request_data_removal() = 0;
};

// The microphones the settings page offers, from the page's own audio host.
struct MicrophoneChoice {
    std::string selector;
    std::string label;
    std::string legacy_name;

    bool operator==(const MicrophoneChoice &) const = default;
};

class MicrophoneList {
public:
    virtual ~MicrophoneList() = default;
    virtual std::vector<MicrophoneChoice> list() = 0;
};

} // namespace quillsong::webui
