/*
 * Keeps a scripted device list and turns each successful build into one FakeStream, shared by the
 * host's list and a FakeInputStream. A test pushes blocks and errors through the FakeStream, which
 * calls the stored callbacks under its mutex. Destroying the FakeInputStream closes the stream
 * under that same mutex and drops the callbacks, while a FakeStream still in the list can be
 * inspected afterwards.
 */
#include "testing/fake_audio_host.h"

namespace quillsong::testing {

audio::FacilityResult<std::string> FakeAudioDevice::id_text() const {
    if (setup.id_error)
        return std::unexpected(*setup.id_error);
    return "fake:" + setup.id;
}

audio::FacilityResult<audio::DeviceDescription> FakeAudioDevice::description() const {
    if (setup.description_error)
        return std::unexpected(*setup.description_error);
    return audio::DeviceDescription{setup.name, setup.text.empty() ? setup.name : setup.text};
}

bool FakeStream::deliver_raw(const void *data, std::size_t samples) {
    // The callback runs with this mutex held, and the mutex is not recursive, so a callback must
    // not deliver to, fail, query or close this same stream.
    std::lock_guard lock(m_mutex);
    if (m_closed || !m_on_data)
        return false;
    m_on_data(audio::SampleBlock{request.config.format, data, samples});
    return true;
}

bool FakeStream::fail(std::string_view text) {
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return false;
    m_on_error(text);
    return true;
}

bool FakeStream::played() const {
    std::lock_guard lock(m_mutex);
    return m_played;
}

bool FakeStream::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

class FakeInputStream final : public audio::InputStream {
public:
    FakeInputStream(std::shared_ptr<FakeStream> stream, FakeAudioHost &host)
        : m_stream(std::move(stream)), m_host(host) {}
    ~FakeInputStream() override {
        {
            // Waits for a callback that is still running; later deliver and fail calls find
            // m_closed set and return false.
            std::lock_guard lock(m_stream->m_mutex);
            m_stream->m_closed = true;
            // The callbacks and what they hold are released with the stream, as a real
            // facility does.
            m_stream->m_on_data = nullptr;
            m_stream->m_on_error = nullptr;
        }
        m_host.log->push_back("close " + m_stream->device_id);
    }
    audio::FacilityResult<void> play() override {
        m_host.log->push_back("play " + m_stream->device_id);
        // An empty id matches every device. A failing play is logged but leaves m_played as it was
        // and does not run on_play.
        if (m_host.play_error &&
            (m_host.play_error->first.empty() || m_host.play_error->first == m_stream->device_id))
            return std::unexpected(m_host.play_error->second);
        {
            std::lock_guard lock(m_stream->m_mutex);
            m_stream->m_played = true;
        }
        // Called after the lock is released, because on_play may deliver a block and deliver_raw
        // takes the same mutex.
        if (m_host.on_play)
            m_host.on_play(*m_stream);
        return {};
    }

private:
    std::shared_ptr<FakeStream> m_stream;
    // Held by reference and used by play and the destructor, so the host must outlive the input
    // streams it built.
    FakeAudioHost &m_host;
};

std::shared_ptr<FakeAudioDevice> FakeAudioHost::add(FakeDeviceSpec setup) {
    auto device = std::make_shared<FakeAudioDevice>(std::move(setup));
    device_list.push_back(device);
    return device;
}

audio::FacilityResult<std::vector<audio::DeviceHandle>> FakeAudioHost::devices() {
    ++queries;
    if (enumerate_error)
        return std::unexpected(*enumerate_error);
    return std::vector<audio::DeviceHandle>(device_list.begin(), device_list.end());
}

audio::FacilityResult<audio::DeviceHandle> FakeAudioHost::default_input() {
    ++queries;
    // An index beyond the end of the list fails the same way as no index.
    if (!default_input_index || *default_input_index >= device_list.size())
        return std::unexpected(std::string("no default input"));
    return device_list[*default_input_index];
}

audio::FacilityResult<audio::DeviceHandle> FakeAudioHost::default_output() {
    ++queries;
    if (!default_output_index || *default_output_index >= device_list.size())
        return std::unexpected(std::string("no default output"));
    return device_list[*default_output_index];
}

audio::FacilityResult<std::unique_ptr<audio::InputStream>>
FakeAudioHost::build_input_stream(const audio::DeviceHandle &device,
                                  const audio::StreamRequest &request, audio::DataCallback on_data,
                                  audio::ErrorCallback on_error) {
    // A device of another type makes this cast throw std::bad_cast.
    const auto &fake = dynamic_cast<const FakeAudioDevice &>(*device);
    log->push_back("build " + fake.setup.id);
    // The attempt is already logged here, but a failed build adds nothing to streams.
    if (build_error && (build_error->first.empty() || build_error->first == fake.setup.id))
        return std::unexpected(build_error->second);
    auto stream = std::make_shared<FakeStream>();
    stream->device_id = fake.setup.id;
    stream->request = request;
    stream->m_on_data = std::move(on_data);
    stream->m_on_error = std::move(on_error);
    streams.push_back(stream);
    return std::make_unique<FakeInputStream>(stream, *this);
}

} // namespace quillsong::testing
