#pragma once

// The start and stop chimes. At start-up init renders both chimes (44.1 kHz mono 16-bit WAV,
// 140 ms: two 80 ms notes, the second starting 60 ms in), writes them as "cue-start.wav" and
// "cue-stop.wav" into the data root, and registers the files on disk with the system's sound
// service; play then hands a registered sound to the service and returns at once.
//
// The directory and the sound ids are set-once cells: the first init fills them and later calls
// leave them unchanged, so play may run on any thread without a lock. Nothing here fails loudly:
// write and registration failures are logged, and an unregistered cue stays silent.
//
// Rendering is 32-bit float arithmetic in a fixed order with the single-precision sinf and powf,
// so the files are byte-for-byte reproducible (built with -ffp-contract=off, no -ffast-math).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::cue {

enum class Cue { Start, Stop };

inline constexpr std::size_t chime_samples = 6174;
inline constexpr std::uint32_t chime_rate = 44100;

// "cue-start.wav" or "cue-stop.wav".
std::string_view file_name(Cue cue);
// The chime as 16-bit samples.
std::vector<std::int16_t> render_chime(Cue cue);
// A mono 16-bit PCM WAV file at 44,100 Hz holding the samples.
std::string encode_wav(std::span<const std::int16_t> samples);

// The system's sound service: registers a WAV file on disk and plays a registered sound without
// waiting for it. Thread contract: register_sound from one thread; play from any thread.
class SystemSounds {
public:
    virtual ~SystemSounds() = default;
    virtual std::optional<std::uint32_t> register_sound(const std::filesystem::path &wav) = 0;
    virtual void play(std::uint32_t id) = 0;
};

// The cue cells over one sound service. The application's owner of the cues makes one with the
// platform factory (PlatformBackends::make_cue_player) and holds it while cues may play.
class CueSounds {
public:
    explicit CueSounds(std::shared_ptr<SystemSounds> sounds) : m_sounds(std::move(sounds)) {}
    CueSounds(const CueSounds &) = delete;
    CueSounds &operator=(const CueSounds &) = delete;
    ~CueSounds();

    // Main thread, start-up. Never fails; see the file comment.
    void init(const std::filesystem::path &directory);
    // Any thread; plays nothing before init or for a cue without an id.
    void play(Cue cue) const;

    // The first init's directory, or nothing before it.
    const std::filesystem::path *directory() const {
        return m_directory.load(std::memory_order_acquire);
    }
    std::optional<std::uint32_t> sound_id(Cue cue) const;

private:
    struct Ids {
        std::optional<std::uint32_t> start;
        std::optional<std::uint32_t> stop;
    };
    std::optional<std::uint32_t> register_system_sound(Cue cue);

    std::shared_ptr<SystemSounds> m_sounds;
    std::atomic<const std::filesystem::path *> m_directory{nullptr};
    std::atomic<const Ids *> m_ids{nullptr};
};

} // namespace quillsong::cue
