// Meetings on real components: the meeting service thread with its recording and import
// workers, PulseAudio capture on the rig (espeak-ng voices played into the default sink, which
// is the system audio, and into the rig's microphone), FFmpeg decoding of files made with the
// ffmpeg program, the store on disk and its exports. Only the recogniser is a stand-in: an
// engine that answers every segment at once with a numbered line.

#include "app/meetings/meeting_service.h"
#include "app/meetings/meeting_service_handle.h"
#include "app/meetings/meeting_service_start.h"
#include "meeting/export.h"
#include "meeting/store.h"
#include "platform/backends.h"
#include "platform/linux/backends.h"
#include "testing/background_process.h"
#include "testing/eventually.h"
#include "testing/meeting_fixture.h"
#include "testing/pulse_rig.h"
#include "testing/rig.h"
#include "testing/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace quillsong;
using namespace quillsong::meetings;
using namespace std::chrono_literals;
using meeting::Meeting;
using meeting::MeetingStatus;
using quillsong::testing::speak_into;
using quillsong::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr auto deadline = 120s;

bool eventually(const std::function<bool()> &cond, std::chrono::seconds limit = deadline) {
    return quillsong::testing::eventually(cond, limit);
}

// The meeting service as the program runs it, over a store of the test's own.
class ServiceRun {
public:
    explicit ServiceRun(const fs::path &root) {
        auto [sender, receiver] = channel<MeetingRequest>(meeting_request_capacity);
        MeetingServiceOptions options;
        options.store_root = root;
        options.workers = meeting_workers(make_platform_backends());
        options.post_segment = [this](MeetingSegmentRequest request)
            -> std::expected<void, TrySendError<MeetingSegmentRequest>> {
            request.reply.send(fmt::format("Line {} was said in the meeting.", ++m_lines));
            return {};
        };
        m_thread = std::jthread([options = std::move(options), receiver = std::move(receiver),
                                 handle = handle](std::stop_token stop) mutable {
            run_meeting_service(std::move(options), std::move(receiver), handle, stop);
        });
        handle->install_sender(std::move(sender));
    }
    ~ServiceRun() {
        handle->close_sender();
        m_thread.join();
    }

    nlohmann::json page() const { return handle->page_object(); }
    bool phase_is(std::string_view phase) const {
        const auto p = page();
        return p.is_object() && p.value("phase", "") == phase;
    }
    // Waits until no worker runs and the page shows that outcome.
    bool settled() const {
        return eventually([&] {
            const auto p = page();
            return !handle->busy().load() && p.is_object() && !p.value("active", true);
        });
    }

    std::shared_ptr<MeetingServiceHandle> handle = std::make_shared<MeetingServiceHandle>();

private:
    std::atomic<int> m_lines{0};
    std::jthread m_thread;
};

Meeting only_meeting(const fs::path &root) {
    auto store = meeting::MeetingStore::open(root);
    EXPECT_TRUE(store) << store.error().display();
    return store ? quillsong::testing::only_meeting(*store) : Meeting{};
}

std::size_t transcript_lines(const fs::path &root) {
    std::error_code error;
    std::size_t lines = 0;
    for (const auto &dir : fs::directory_iterator(root, error)) {
        const auto text = quillsong::testing::read_file(dir.path() / "transcript.jsonl");
        lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    return lines;
}

class MeetingPulseRig : public ::testing::Test {
protected:
    void SetUp() override {
        QUILLSONG_REQUIRE_PULSE_RIG();
        m_sink.emplace();
        m_microphone.emplace();
    }

    StartLive live_request() const {
        StartLive request;
        request.title = "Rig meeting";
        request.language = "en";
        request.microphone = true;
        request.system_audio = true;
        return request;
    }

    TempDir m_dir;
    fs::path m_root = m_dir / "meetings";
    std::optional<quillsong::testing::DefaultSinkLock> m_sink;
    std::optional<quillsong::testing::DefaultSourceLock> m_microphone;
};

} // namespace

TEST_F(MeetingPulseRig, RecordsTwoRemoteVoicesAndTheMicrophone) {
    ServiceRun service(m_root);
    ASSERT_TRUE(service.handle->start_live(live_request()));
    ASSERT_TRUE(eventually([&] { return service.phase_is("recording"); }));
    // Two remote speakers on the system audio, then the local user on the microphone.
    speak_into("spk", "en+m3", 20, "300-1200",
               "Good morning. We decided to ship the release on Friday.");
    std::this_thread::sleep_for(1s);
    speak_into("spk", "en+f4", 90, "1500-7000", "Who owns the release notes for the launch?");
    std::this_thread::sleep_for(1s);
    speak_into("micfeed", "en+m1", 50, "100-7500", "I will write the release notes by Thursday.");
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(service.handle->stop());
    ASSERT_TRUE(service.settled());
    EXPECT_EQ(service.page()["notice"], "Meeting saved locally.") << service.page().dump();

    const auto m = only_meeting(m_root);
    EXPECT_EQ(m.status, MeetingStatus::Completed);
    ASSERT_GE(m.transcript.size(), 3u);
    std::vector<std::string> labels;
    for (const auto &speaker : m.speakers)
        labels.push_back(speaker.label);
    std::string lines;
    for (const auto &line : m.transcript)
        lines += fmt::format("{}-{} {}\n", line.start_ms, line.end_ms, line.speaker_id);
    EXPECT_EQ(labels, (std::vector<std::string>{"You", "Speaker 1", "Speaker 2"})) << lines;
    ASSERT_TRUE(m.summary);
    EXPECT_FALSE(fs::exists(m_root / m.id / "audio"));

    // Every export format, written by the service and checked against the stored meeting.
    const auto json = meeting::export_json(m);
    ASSERT_TRUE(json);
    const std::vector<std::tuple<ExportFormat, std::string, std::string>> formats{
        {ExportFormat::Markdown, "notes.md", meeting::export_markdown(m)},
        {ExportFormat::Text, "notes.txt", meeting::export_text(m)},
        {ExportFormat::Json, "notes.json", *json},
        {ExportFormat::Srt, "notes.srt", meeting::export_srt(m)},
    };
    for (const auto &[format, name, bytes] : formats) {
        const auto target = m_dir / name;
        const auto generation = service.handle->generation();
        ASSERT_TRUE(service.handle->send(Export{m.id, target, format}));
        ASSERT_TRUE(eventually([&] { return service.handle->generation() > generation; }));
        EXPECT_EQ(service.page()["notice"], "Exported to " + target.string());
        EXPECT_EQ(quillsong::testing::read_file(target), bytes) << name;
    }
}

// The recording the kill test kills: this test program started again with only this test and
// the store to record into; on its own it has nothing to do.
TEST(MeetingRecordingChild, RecordsUntilKilled) {
    const char *root = std::getenv("QUILLSONG_MEETING_CHILD_ROOT");
    if (root == nullptr)
        GTEST_SKIP() << "runs only as the recording of the kill test";
    ServiceRun service(root);
    StartLive request;
    request.title = "Killed meeting";
    request.language = "en";
    request.system_audio = false;
    ASSERT_TRUE(service.handle->start_live(std::move(request)));
    std::this_thread::sleep_for(300s);
}

TEST_F(MeetingPulseRig, KilledRecordingIsRecoveredWithItsLines) {
    // The recording runs in a process of its own that is killed outright once lines are stored.
    ::setenv("QUILLSONG_MEETING_CHILD_ROOT", m_root.c_str(), 1);
    std::optional<quillsong::testing::BackgroundProcess> child;
    child.emplace(std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(),
                                           "--gtest_filter=MeetingRecordingChild.*"});
    ::unsetenv("QUILLSONG_MEETING_CHILD_ROOT");
    // Its meeting is created just before its capture starts.
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code error;
            return fs::exists(m_root, error) && !fs::is_empty(m_root, error);
        },
        60s));
    for (int i = 0; i < 3 && transcript_lines(m_root) < 2; ++i)
        speak_into("micfeed", "en+m1", 50, "100-7500", "First point. Second point. Third point.");
    const bool stored = eventually([&] { return transcript_lines(m_root) >= 2; }, 30s);
    // Killed with SIGKILL and reaped.
    child.reset();
    ASSERT_TRUE(stored);

    // The next start recovers it as interrupted, and it loads with the lines stored.
    const auto lines = transcript_lines(m_root);
    ServiceRun restarted(m_root);
    ASSERT_TRUE(eventually(
        [&] { return restarted.page().is_object() && restarted.page()["meetings"].size() == 1u; }));
    const auto m = only_meeting(m_root);
    EXPECT_EQ(m.status, MeetingStatus::Interrupted);
    EXPECT_EQ(m.transcript.size(), lines);
    EXPECT_EQ(m.segment_count, lines);
    EXPECT_EQ(restarted.page()["meetings"][0]["status"], "interrupted");
}

// Imports through the service: the same speech in every container the import is asked to read
// gives the same segments, and files that are not what they claim end with the user's message.
TEST(MeetingImportRig, SameSpeechInEveryFormatAndBrokenFiles) {
    QUILLSONG_REQUIRE_RIG(fs::exists("/usr/bin/ffmpeg")
                              ? std::nullopt
                              : std::optional<std::string>("ffmpeg is not installed"));
    TempDir dir;
    const auto root = dir / "meetings";
    const auto wav = dir / "speech.wav";
    ASSERT_TRUE(quillsong::testing::run_command(fmt::format(
        "espeak-ng -m -v en+m3 -s 150 -w '{}' 'We decided to ship on Friday. <break "
        "time=\"1200ms\"/> "
        "Who writes the notes? <break time=\"1200ms\"/> I will write them by Thursday.'",
        wav.string())));
    const auto convert = [&](const std::string &name, const std::string &codec) {
        const auto out = dir / name;
        EXPECT_TRUE(quillsong::testing::run_command(
            fmt::format("ffmpeg -hide_banner -loglevel error -y -i '{}' {} '{}'", wav.string(),
                        codec, out.string())));
        return out;
    };
    const std::vector<fs::path> formats{
        wav,
        convert("speech.flac", "-c:a flac"),
        convert("speech.mp3", "-c:a libmp3lame"),
        convert("speech.m4a", "-c:a aac"),
        convert("speech.opus.ogg", "-c:a libopus"),
    };
    const auto video = dir / "video-first.mp4";
    ASSERT_TRUE(quillsong::testing::run_command(fmt::format(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=5:duration=9 "
        "-i '{}' -map 0:v -map 1:a -c:v mpeg4 -c:a aac -shortest '{}'",
        wav.string(), video.string())));
    const auto mp3 = quillsong::testing::read_file(dir / "speech.mp3");
    quillsong::testing::write_file(dir / "truncated.mp3", mp3.substr(0, mp3.size() / 2 + 3));
    quillsong::testing::write_file(dir / "empty.mp3", "");
    quillsong::testing::write_file(dir / "notes.mp3", "Agenda: budget, launch, hiring.\n");

    ServiceRun service(root);
    ASSERT_TRUE(eventually([&] { return service.page().is_object(); }));
    // Each import's outcome: the notice or the error the page shows, and the meeting it left.
    const auto import = [&](const fs::path &file) {
        const auto generation = service.handle->generation();
        EXPECT_TRUE(service.handle->import_file(Import{file, file.stem().string(), "en", {}}));
        EXPECT_TRUE(eventually(
            [&] { return service.handle->generation() > generation && service.settled(); }));
        const auto page = service.page();
        auto store = meeting::MeetingStore::open(root);
        auto list = store->list();
        EXPECT_TRUE(list && !list->empty());
        auto m = store->load(list->front().id);
        EXPECT_TRUE(m) << file;
        return std::tuple{page["notice"], page["error"], m ? *m : Meeting{}};
    };

    std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> reference;
    for (const auto &file : formats) {
        const auto [notice, error, m] = import(file);
        EXPECT_EQ(notice, "Imported meeting saved locally.") << file << ": " << error;
        EXPECT_EQ(m.status, MeetingStatus::Completed) << file;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;
        for (const auto &line : m.transcript)
            bounds.emplace_back(line.start_ms, line.end_ms);
        if (!reference) {
            ASSERT_GE(bounds.size(), 2u);
            reference = bounds;
            continue;
        }
        ASSERT_EQ(bounds.size(), reference->size()) << file;
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            // Within one 20 ms frame of the segmenter, and one more for the lossy codecs'
            // smearing of an edge.
            EXPECT_NEAR(double(bounds[i].first), double((*reference)[i].first), 40) << file << i;
            EXPECT_NEAR(double(bounds[i].second), double((*reference)[i].second), 40) << file << i;
        }
    }

    struct Broken {
        fs::path file;
        std::string error_start; // empty: imported
    };
    const std::vector<Broken> broken{
        {video, ""},
        {dir / "truncated.mp3", ""},
        {dir / "empty.mp3", "meeting data is too large: audio file is empty, not a regular file, "
                            "or exceeds 64 GiB"},
        {dir / "notes.mp3", "unsupported audio: "},
    };
    for (const auto &b : broken) {
        const auto [notice, error, m] = import(b.file);
        if (b.error_start.empty()) {
            EXPECT_EQ(notice, "Imported meeting saved locally.") << b.file << ": " << error;
            EXPECT_EQ(m.status, MeetingStatus::Completed) << b.file;
            EXPECT_FALSE(m.transcript.empty()) << b.file;
            continue;
        }
        ASSERT_TRUE(error.is_string()) << b.file;
        EXPECT_TRUE(error.get<std::string>().starts_with(b.error_start)) << error;
        // Failed whole: no line, no summary, the message kept with the meeting.
        EXPECT_EQ(m.status, MeetingStatus::Failed) << b.file;
        EXPECT_TRUE(m.transcript.empty()) << b.file;
        EXPECT_FALSE(m.summary) << b.file;
        EXPECT_EQ(m.error, error.get<std::string>()) << b.file;
    }
}
