/*
 * Synthesizes the two chimes, stores them as WAV files and publishes their registered ids for
 * playback. Both chimes use the same two notes in opposite order, mixed in floating point and
 * converted to 16 bits at the end. init works in a fixed order: directory cell, files,
 * registration, id cell, because registration takes its path from the cell and needs the files on
 * disk. Playback reads only the published ids and does nothing while they are absent.
 */
#include "platform/cue.h"

#include "core/log.h"
#include "core/sys.h"
#include "core/utf8.h"
#include "core/wav.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>

namespace quillsong::cue {
namespace {

constexpr std::string_view log_target = "quillsong_platform::cue";
constexpr std::string_view imp_log_target = "quillsong_platform::cue::imp";

constexpr std::size_t note_samples = 3528;
// At 44,100 samples a second this is 60 ms. The second note ends at 2646 + 3528 = 6174, exactly
// chime_samples, so changing one of these lengths means changing the others or the mix writes past
// the buffer. The notes overlap for 882 samples, 20 ms.
constexpr std::size_t second_note_start = 2646;
// 2π times the note frequency, rounded to single precision.
constexpr float two_pi = 6.28318530717958647692f;
const float kLowNote = two_pi * 587.33f;
const float kHighNote = two_pi * 880.0f;

// One sample of a note: a linear attack over 176 samples (about 4 ms), then a curved decay over
// the remaining 3352. The decay base is 1 at k = 176 and still 1/3352 at k = 3527; for k above
// 3528 it would be negative and pow would give NaN.
float note_value(float omega, std::size_t k) {
    const float index = static_cast<float>(k);
    const float env =
        k < 176 ? index / 176.0f : std::pow(static_cast<float>(k - 176) / -3352.0f + 1.0f, 2.2f);
    const float a = env * 0.28f;
    const float angle = omega * (index / 44100.0f);
    // The octave above, at 18 percent. A note therefore peaks below 0.28 * 1.18 = 0.33, and two
    // overlapping notes stay well under 1.
    const float harmonic = std::sin(angle + angle) * 0.18f;
    return (std::sin(angle) + harmonic) * a;
}

// A plain write that creates or truncates the file, refusing to follow a symbolic link planted
// at the path and to write into anything but a regular file: the open does not wait for a
// reader of a FIFO planted there (which would hang start-up).
IoResult<void> write_cue_file(const std::filesystem::path &path, std::string_view bytes) {
    auto fd = TRY(sys::open(
        path.string(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    const struct stat st = TRY(sys::fstat(fd));
    // The check is made on the open descriptor, so it concerns the very file that is written,
    // whatever happens to the path meanwhile.
    if (!S_ISREG(st.st_mode))
        return fail(IoError::with_message(IoErrorKind::InvalidData,
                                          fmt::format("{} is not a regular file", path.string())));
    // Non-blocking mode was wanted for the open alone; the write that follows runs in blocking
    // mode.
    TRY(sys::set_nonblocking(fd, false));
    TRY(sys::write_all(fd, bytes));
    // The result of the close is passed on because some file systems report a failed write only
    // then.
    return fd.close();
}

} // namespace

std::string_view file_name(Cue cue) {
    switch (cue) {
    case Cue::Start:
        return "cue-start.wav";
    case Cue::Stop:
        return "cue-stop.wav";
    }
    return "cue-start.wav";
}

std::vector<std::int16_t> render_chime(Cue cue) {
    const bool rising = cue == Cue::Start;
    const float first = rising ? kLowNote : kHighNote;
    const float second = rising ? kHighNote : kLowNote;
    std::vector<float> work(chime_samples, 0.0f);
    for (std::size_t k = 0; k < note_samples; ++k)
        work[k] += note_value(first, k);
    for (std::size_t k = 0; k < note_samples; ++k)
        work[second_note_start + k] += note_value(second, k);
    std::vector<std::int16_t> samples(chime_samples);
    std::transform(work.begin(), work.end(), samples.begin(), wav::pcm16_from_float);
    return samples;
}

std::string encode_wav(std::span<const std::int16_t> samples) {
    return wav::encode_mono_pcm16(samples, chime_rate);
}

// Frees the cells without synchronization, so no other thread may still be in play or hold the
// pointer from directory().
CueSounds::~CueSounds() {
    delete m_directory.load();
    delete m_ids.load();
}

void CueSounds::init(const std::filesystem::path &directory) {
    const std::filesystem::path *unset = nullptr;
    // The exchange succeeds only on an empty cell; a later init loses it and frees its own copy.
    auto *copy = new std::filesystem::path(directory);
    if (!m_directory.compare_exchange_strong(unset, copy, std::memory_order_release,
                                             std::memory_order_acquire))
        delete copy;

    for (const Cue cue : {Cue::Start, Cue::Stop}) {
        const auto path = directory / file_name(cue);
        const auto samples = render_chime(cue);
        if (auto written = write_cue_file(path, encode_wav(samples)); !written)
            log::warn(log_target, "cue: could not write {}: {}", path.string(),
                      written.error().display());
    }

    auto ids = std::make_unique<Ids>(
        Ids{register_system_sound(Cue::Start), register_system_sound(Cue::Stop)});
    if (!ids->start || !ids->stop)
        log::warn(imp_log_target,
                  "cue: could not register the rendered sounds; recording will be silent");
    // Both ids are published with one pointer, so a reader sees either none or the complete pair.
    // If the cell is already filled, the unique_ptr frees the new pair.
    const Ids *no_ids = nullptr;
    if (m_ids.compare_exchange_strong(no_ids, ids.get(), std::memory_order_release,
                                      std::memory_order_acquire))
        ids.release();
}

// Gives nothing without a directory or a sound service, or when the path is not valid UTF-8.
std::optional<std::uint32_t> CueSounds::register_system_sound(Cue cue) {
    const auto *directory = m_directory.load(std::memory_order_acquire);
    if (directory == nullptr || !m_sounds)
        return std::nullopt;
    const auto path = *directory / file_name(cue);
    if (!utf8::is_valid(path.native()))
        return std::nullopt;
    return m_sounds->register_sound(path);
}

std::optional<std::uint32_t> CueSounds::sound_id(Cue cue) const {
    const Ids *ids = m_ids.load(std::memory_order_acquire);
    if (ids == nullptr)
        return std::nullopt;
    return cue == Cue::Start ? ids->start : ids->stop;
}

void CueSounds::play(Cue cue) const {
    if (auto id = sound_id(cue); id && m_sounds)
        m_sounds->play(*id);
}

} // namespace quillsong::cue
