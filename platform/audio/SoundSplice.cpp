#include "platform/audio/SoundSplice.h"

#include <algorithm>
#include <limits>

namespace PlatformAudio {

namespace {

// Frames handed on at once at most.
constexpr size_t kPieceFrames = 4096;

}  // namespace

SoundSplice::SoundSplice(unsigned channels, Output output) : m_channels(channels), m_output(std::move(output)) {}

void SoundSplice::defaultChanged(const std::string& output, int64_t at)
{
    if (m_changes.empty()) {
        // The sound begins where the first default output was known.
        m_next = std::max<int64_t>(at, 0);
    }
    if (m_changes.empty() || m_changes.back().second != output) {
        m_changes.emplace_back(at, output);
    }
    m_held = false;
    handOn();
}

void SoundSplice::hold(int64_t at)
{
    if (!m_held) {
        m_held = true;
        m_heldFrom = at;
    }
}

void SoundSplice::release()
{
    m_held = false;
    handOn();
}

void SoundSplice::laidOut(const std::string& output, int64_t index, const float* frames, unsigned long count)
{
    Source& source = m_sources[output];
    // An output that came back plays again, after silence since it went.
    source.ended = false;
    if (source.first < 0) {
        source.first = index;
    }
    const int64_t end = source.first + static_cast<int64_t>(source.frames.size() / m_channels);
    if (index > end) {
        source.frames.insert(source.frames.end(), static_cast<size_t>(index - end) * m_channels, 0.0f);
    }
    const int64_t skip = std::max<int64_t>(0, end - index);
    if (skip < static_cast<int64_t>(count)) {
        source.frames.insert(source.frames.end(), frames + skip * m_channels, frames + count * m_channels);
    }
    handOn();
}

void SoundSplice::ended(const std::string& output)
{
    m_sources[output].ended = true;
    handOn();
}

void SoundSplice::silentUntil(const std::string& output, int64_t end)
{
    Source& source = m_sources[output];
    source.silentBefore = std::max(source.silentBefore, end);
    handOn();
}

size_t SoundSplice::changeAt(int64_t index) const
{
    size_t found = 0;
    for (size_t i = 0; i < m_changes.size(); ++i) {
        if (m_changes[i].first <= index) {
            found = i;
        }
    }
    return found;
}

const std::string& SoundSplice::defaultAt(int64_t index) const
{
    static const std::string none;
    return m_changes.empty() ? none : m_changes[changeAt(index)].second;
}

void SoundSplice::handOn()
{
    if (m_changes.empty()) {
        return;
    }
    // This runs for every frame of the recording's sound on the sound
    // server's thread: the frames go on in spans that one output holds,
    // not one at a time.
    for (;;) {
        const int64_t stop = m_held ? m_heldFrom : std::numeric_limits<int64_t>::max();
        if (m_next >= stop) {
            break;
        }
        // The output that is the default at the next frame, and the first
        // frame from which a later change holds.
        const size_t current = changeAt(m_next);
        int64_t until = stop;
        if (current + 1 < m_changes.size()) {
            // The changes are in order: the next one ends the span.
            until = std::min(until, std::max(m_changes[current + 1].first, m_next + 1));
        }
        const auto it = m_sources.find(m_changes[current].second);
        if (it == m_sources.end()) {
            break;
        }
        const Source& source = it->second;
        const int64_t held = source.first + static_cast<int64_t>(source.frames.size() / m_channels);
        // From the next frame on: silence before the output's first frame,
        // its frames, then silence where it is known to be silent, or
        // nothing yet.
        int64_t end = m_next;
        const float* frames = nullptr;
        if (source.first >= 0 && m_next < source.first) {
            end = std::min(until, source.first);
        } else if (source.first >= 0 && m_next < held) {
            end = std::min(until, held);
            frames = source.frames.data() + static_cast<size_t>(m_next - source.first) * m_channels;
        } else if (source.ended) {
            end = until;
        } else if (m_next < source.silentBefore) {
            end = std::min(until, source.silentBefore);
        }
        if (end <= m_next || end == std::numeric_limits<int64_t>::max()) {
            break;
        }
        while (m_next < end) {
            const size_t room = kPieceFrames - m_piece.size() / m_channels;
            const size_t count = static_cast<size_t>(std::min<int64_t>(end - m_next, static_cast<int64_t>(room)));
            if (frames != nullptr) {
                m_piece.insert(m_piece.end(), frames, frames + count * m_channels);
                frames += count * m_channels;
            } else {
                m_piece.insert(m_piece.end(), count * m_channels, 0.0f);
            }
            m_next += static_cast<int64_t>(count);
            if (m_piece.size() >= kPieceFrames * m_channels) {
                flush();
            }
        }
    }
    flush();
    // What lies before the next frame is no longer read. It goes once it
    // is at least half of what an output holds: an output far ahead of the
    // default one (after a stall, say) holds much, and moving all of it
    // for every piece handed on would take ever longer.
    for (auto& [name, source] : m_sources) {
        if (source.first < 0 || m_next - source.first < static_cast<int64_t>(kPieceFrames)) {
            continue;
        }
        const int64_t held = static_cast<int64_t>(source.frames.size() / m_channels);
        const int64_t drop = std::min<int64_t>(m_next - source.first, held);
        if (drop * 2 < held) {
            continue;
        }
        source.frames.erase(source.frames.begin(), source.frames.begin() + drop * m_channels);
        source.first += drop;
    }
}

void SoundSplice::flush()
{
    if (m_piece.empty()) {
        return;
    }
    const unsigned long count = static_cast<unsigned long>(m_piece.size() / m_channels);
    m_output(m_piece.data(), count, m_next - static_cast<int64_t>(count));
    m_piece.clear();
}

}  // namespace PlatformAudio
