/*
 * Reads and sets the volume of a sound server source in short blocking exchanges over libpulse.
 * sourceVolume and setSourceVolume each build a Connection of their own, ask for the source's
 * channel volumes through readVolume and drop the connection on return, so calls share no state
 * here. Answers come through C callbacks, which run while wait turns the connection's loop.
 * sourceOfDevice only turns a device id into the source name the other two take.
 */
#include "platform/audio/SourceVolume.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

#include "platform/audio/AlsaDefinitions.h"
#include "platform/audio/PortAudio.h"

namespace PlatformAudio {

namespace {

// One blocking connection to the server for the length of a call.
class Connection {
public:
    Connection()
    {
        m_loop = pa_mainloop_new();
        if (!m_loop)
            return;
        m_context = pa_context_new(pa_mainloop_get_api(m_loop), "ostrel-volume");
        if (!m_context || pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return;
        // The state moves on only while the loop is turned, so each pass blocks for a round of
        // events until the context is ready or has failed. On failure m_ready stays false.
        for (;;) {
            pa_context_state_t state = pa_context_get_state(m_context);
            if (state == PA_CONTEXT_READY) {
                m_ready = true;
                return;
            }
            if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(m_loop, 1, nullptr) < 0)
                return;
        }
    }
    ~Connection()
    {
        // The context works through the loop's API, so it has to go before the loop. Either may be
        // null when the constructor gave up early.
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop)
            pa_mainloop_free(m_loop);
    }
    bool ready() const { return m_ready; }
    pa_context* context() const { return m_context; }
    // Runs the loop until the operation is done.
    bool wait(pa_operation* operation)
    {
        if (!operation)
            return false;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            if (pa_mainloop_iterate(m_loop, 1, nullptr) < 0)
                break;
        bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return done;
    }

private:
    pa_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_ready = false;
};

struct VolumeAnswer {
    bool found = false;
    pa_cvolume volume{};
};

void sourceAnswered(pa_context*, const pa_source_info* info, int eol, void* answer);

// The source's channel volumes, asked on the connection.
bool readVolume(Connection& c, const std::string& source, pa_cvolume* volume)
{
    VolumeAnswer answer;
    // The operation can be done without any source having been reported, so found, which only the
    // callback sets, is checked as well.
    if (!c.ready() || source.empty() ||
        !c.wait(pa_context_get_source_info_by_name(c.context(), source.c_str(), sourceAnswered, &answer)) ||
        !answer.found)
        return false;
    *volume = answer.volume;
    return true;
}

void sourceAnswered(pa_context*, const pa_source_info* info, int eol, void* answer)
{
    // An entry comes with eol 0; the closing call has a non-zero eol and no info. The volume is
    // copied because info is valid only during the callback.
    if (eol == 0 && info) {
        static_cast<VolumeAnswer*>(answer)->found = true;
        static_cast<VolumeAnswer*>(answer)->volume = info->volume;
    }
}

void successAnswered(pa_context*, int success, void* answer)
{
    *static_cast<bool*>(answer) = success != 0;
}

}  // namespace

std::string sourceOfDevice(const std::string& uniqueId)
{
    // Only the first colon splits the id, so "A:hw:0" gives the name "hw:0".
    const size_t colon = uniqueId.find(':');
    if (colon == std::string::npos)
        return std::string();
    const std::string name = uniqueId.substr(colon + 1);
    if (name == "pulse" || name == "default")
        return "@DEFAULT_SOURCE@";
    // The definitions are there while PortAudio is in use.
    PortAudioUse use;
    std::optional<ServerBinding> binding = bindingOf(name);
    if (binding && binding->kind == ServerBinding::Source)
        return binding->object;
    return std::string();
}

bool sourceVolume(const std::string& source, float* volume)
{
    Connection c;
    pa_cvolume current;
    if (!readVolume(c, source, &current))
        return false;
    if (volume)
        *volume = float(double(pa_cvolume_avg(&current)) / double(PA_VOLUME_NORM));
    return true;
}

bool setSourceVolume(const std::string& source, float volume)
{
    Connection c;
    pa_cvolume current;
    if (!readVolume(c, source, &current))
        return false;
    pa_cvolume v;
    // The current volume was read for its channel count. With PA_VOLUME_NORM at 65536, 0.5 becomes
    // 32768, and 2.0 is held at 1.5, which is 98304.
    pa_cvolume_set(&v, current.channels,
                   pa_volume_t(std::lround(std::clamp(double(volume), 0.0, 1.5) * PA_VOLUME_NORM)));
    bool success = false;
    return c.wait(pa_context_set_source_volume_by_name(c.context(), source.c_str(), &v, successAnswered, &success)) &&
           success;
}

}  // namespace PlatformAudio
