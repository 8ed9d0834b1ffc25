#include "platform/audio/SoundSplice.h"

#include <algorithm>
#include <limits>

namespace PlatformAudio {

namespace {

// Frames handed on at once at most.
constexpr size_t kPieceFrames = 4096;

}  // namespace

SoundSplice::SoundSplice(unsigned channels, Output output, GapReport gaps, int64_t saidFrames)
    : m_channels(channels), m_output(std::move(output)), m_gaps(std::move(gaps)), m_saidFrames(saidFrames)
{
}

void SoundSplice::tally(bool madeUp, int64_t frames)
{
    if (madeUp) {
        if (m_gapFrames == 0)
            m_gapFrom = m_next;
        m_gapFrames += frames;
        return;
    }
    if (m_gapFrames > 0 && m_gapFrames >= m_saidFrames && m_gaps)
        m_gaps(m_gapFrom, m_gapFrames);
    m_gapFrames = 0;
}

void SoundSplice::defaultChanged(const std::string& output, int64_t at)
{
    if (m_changes.empty()) {
        // The sound begins where the first default output was known.
        m_next = std::max<int64_t>(at, 0);
    }
    if (m_changes.empty() || m_changes.back().second != output) {
        m_changes.emplace_back(movedAt(m_changes.empty() ? std::string() : m_changes.back().second, output, at),
                               output);
    }
    m_held = false;
    handOn();
}

int64_t SoundSplice::movedAt(const std::string& from, const std::string& to, int64_t at) const
{
    // The server tells of a change a moment after the sound moved (on a
    // busy machine a tenth of a second and more), which is then silence on
    // the old output and sound on the new one: the change counts from where
    // the old output went silent, when the new one had sound since, as far
    // back as what was not handed on yet.
    const auto old = m_sources.find(from), now = m_sources.find(to);
    if (from.empty() || old == m_sources.end() || now == m_sources.end() || old->second.first < 0 ||
        now->second.first < 0)
        return at;
    const Source& before = old->second;
    const Source& after = now->second;
    const int64_t lowest = std::max({m_next, before.first, after.first, m_changes.back().first + 1});
    const int64_t known = before.first + static_cast<int64_t>(before.frames.size() / m_channels);
    if (known < at || lowest >= at)
        return at;
    const auto silent = [&](const Source& source, int64_t index) {
        const float* frame = source.frames.data() + static_cast<size_t>(index - source.first) * m_channels;
        return std::all_of(frame, frame + m_channels, [](float x) { return x == 0.0f; });
    };
    int64_t moved = at;
    while (moved > lowest && silent(before, moved - 1))
        --moved;
    const int64_t heard = after.first + static_cast<int64_t>(after.frames.size() / m_channels);
    for (int64_t k = moved; k < std::min(at, heard); ++k)
        if (!silent(after, k))
            return moved;
    return at;
}

void SoundSplice::setHorizon(int64_t index)
{
    m_horizon = index;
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

void SoundSplice::laidOut(const std::string& output, int64_t index, const float* frames, unsigned long count,
                          bool madeUp)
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
        source.madeUp.insert(source.madeUp.end(), static_cast<size_t>(index - end), 0);
    }
    const int64_t skip = std::max<int64_t>(0, end - index);
    if (skip < static_cast<int64_t>(count)) {
        source.frames.insert(source.frames.end(), frames + skip * m_channels, frames + count * m_channels);
        source.madeUp.insert(source.madeUp.end(), static_cast<size_t>(static_cast<int64_t>(count) - skip),
                             madeUp ? 1 : 0);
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

void SoundSplice::handOn()
{
    if (m_changes.empty()) {
        return;
    }
    // This runs for every frame of the recording's sound on the sound
    // server's thread: the frames go on in spans that one output holds,
    // not one at a time.
    for (;;) {
        const int64_t stop = std::min(m_held ? m_heldFrom : std::numeric_limits<int64_t>::max(), m_horizon);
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
                // Which of them stand for sound that never came, run by run.
                const char* made = source.madeUp.data() + (m_next - source.first);
                for (size_t k = 0; k < count;) {
                    size_t j = k + 1;
                    while (j < count && made[j] == made[k])
                        ++j;
                    tally(made[k] != 0, static_cast<int64_t>(j - k));
                    m_next += static_cast<int64_t>(j - k);
                    k = j;
                }
                m_next -= static_cast<int64_t>(count);
            } else {
                m_piece.insert(m_piece.end(), count * m_channels, 0.0f);
                tally(false, static_cast<int64_t>(count));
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
        source.madeUp.erase(source.madeUp.begin(), source.madeUp.begin() + drop);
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
