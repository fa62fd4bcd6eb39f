#pragma once

// The import worker: turns an audio file into a meeting. The file is decoded block by block,
// each block resampled and segmented, every speech segment given its speaker by clustering and
// transcribed before decoding goes on; then the meeting is completed like a recording. No audio
// is kept in the store.
//
// Thread contract: run_meeting_import is the body of the thread "quillsong-meeting-import" and
// blocks for the whole import; the cancel flag is read before each decoded block is used.
//
// Errors: the failure text is published as the page's error (and returned by
// import_meeting_audio): a MeetingError's display text while decoding, the bare text after it.

#include "app/meetings/meeting_pipeline.h"
#include "app/meetings/meeting_request.h"
#include "app/meetings/meeting_service.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillsong::meetings {

inline constexpr std::uint32_t min_import_rate = 8000;
inline constexpr std::uint32_t max_import_rate = 384000;
inline constexpr std::string_view imported_audio_name = "Imported audio";

// The file name recorded for an import: the path's last component when it is a plain name in
// valid UTF-8, "Imported audio" otherwise. A plain name the store still refuses (blanks only, say)
// is kept, so that creating the meeting fails with the store's reason rather than the file
// being recorded under another name.
std::string import_display_name(const std::filesystem::path &path);

struct ImportJob {
    std::filesystem::path path;
    std::string title;
    std::string language;
};

TextResult import_meeting_audio(MeetingPipeline::Options options, const ImportJob &job,
                                const std::atomic<bool> &cancel);

// The thread body: imports, then ends the worker and publishes the outcome.
void run_meeting_import(Import request, MeetingWorkerContext context);

} // namespace quillsong::meetings
