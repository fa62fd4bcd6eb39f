#include "core/error.h"
#include "core/traits.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quillsong;

TEST(QuillsongError, DisplayTextPerKind) {
    // Five kinds put a fixed prefix before the detail; message and other show theirs unchanged.
    const std::vector<std::pair<QuillsongError, std::string>> cases = {
        {QuillsongError::audio("no mic"), "audio device error: no mic"},
        {QuillsongError::asr("no model"), "speech recognition error: no model"},
        {QuillsongError::inject("type text: x"), "text injection error: type text: x"},
        {QuillsongError::hotkey("grab"), "hotkey/input error: grab"},
        {QuillsongError::config("bad"), "configuration error: bad"},
        {QuillsongError::message("Paste it with Ctrl+V."), "Paste it with Ctrl+V."},
        {QuillsongError::other("No such file (os error 2)"), "No such file (os error 2)"},
    };
    for (const auto &[error, text] : cases) {
        EXPECT_EQ(error.display(), text);
        EXPECT_EQ(fmt::format("{}", error), text);
    }
}

TEST(UnavailableSubstitutes, FailWithTheStoredReason) {
    UnavailableAudioCapture capture("microphone missing");
    EXPECT_EQ(capture.start().error(), QuillsongError::audio("microphone missing"));
    EXPECT_EQ(capture.stop().error().display(), "audio device error: microphone missing");
    EXPECT_FALSE(capture.is_active());
    // Nothing was recorded, so 5 and the largest 64-bit offset lie past the end; they must still
    // give an empty snapshot, not an error.
    for (std::uint64_t offset : {0ull, 5ull, ~0ull}) {
        auto snap = capture.snapshot_since(offset);
        ASSERT_TRUE(snap.has_value());
        EXPECT_TRUE(snap->samples.empty());
        EXPECT_EQ(snap->sample_rate, 16000u);
    }
    EXPECT_TRUE(capture.snapshot()->samples.empty());
    // The reason comes back from start and stop only; no pending error is left here.
    EXPECT_EQ(capture.take_error(), std::nullopt);

    UnavailableAsr asr("model download failed");
    // One second of non-silent sound (16000 samples at 16000 Hz), so empty input cannot explain
    // the failure.
    const std::vector<float> samples(16000, 0.5f);
    EXPECT_EQ(asr.transcribe(samples, 16000).error(), QuillsongError::asr("model download failed"));
    // The name is the bare reason, without the error prefix.
    EXPECT_EQ(asr.name(), "model download failed");
}
