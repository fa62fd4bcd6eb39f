#pragma once

// The messages of the meeting service's request channel. The page's intake builds them on the
// main thread; the service thread serves them in order.
//
// Thread contract: plain values, moved from the sending thread to the service.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quillsong::meetings {

// Set to ask a recording or an import to stop; one per started worker.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

enum class ExportFormat { Markdown, Text, Json, Srt };

struct StartLive {
    std::string title;
    bool microphone = true;
    bool system_audio = true;
    // The name of the chosen microphone; none for the default one.
    std::optional<std::string> input_device;
    bool keep_audio = false;
    std::string language;
    CancelFlag cancel;
};

struct Import {
    std::filesystem::path path;
    std::string title;
    std::string language;
    CancelFlag cancel;
};

struct Select {
    std::string id;
};

struct Delete {
    std::string id;
};

struct Rename {
    std::string id;
    std::string title;
};

struct RenameSpeaker {
    std::string id;
    std::string speaker_id;
    std::string label;
};

struct AddBookmark {
    std::string id;
    std::uint64_t at_ms = 0;
    std::string label;
};

struct Search {
    std::string query;
};

struct Export {
    std::string id;
    std::filesystem::path target;
    ExportFormat format = ExportFormat::Markdown;
};

struct Shutdown {};

using MeetingRequest = std::variant<StartLive, Import, Select, Delete, Rename, RenameSpeaker,
                                    AddBookmark, Search, Export, Shutdown>;

inline constexpr std::size_t meeting_request_capacity = 32;

} // namespace quillsong::meetings
