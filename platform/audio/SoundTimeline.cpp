#include "platform/audio/SoundTimeline.h"

#include "platform/audio/SoundClock.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace PlatformAudio {

namespace {

// The resampling filter: a sinc windowed by a Kaiser window over kTaps frames,
// tabulated at kPhases fractional positions (and one more, the next frame's
// position), each row summing to 1. Row 0 is a single 1: a position on a
// frame gives that frame unchanged.
constexpr int kPhases = 256;
constexpr int kHalf = SoundTimeline::kTaps / 2;

double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-12)
            break;
    }
    return sum;
}

using FilterTable = std::array<std::array<float, SoundTimeline::kTaps>, kPhases + 1>;

const FilterTable& filter()
{
    static const FilterTable table = [] {
        FilterTable t{};
        const double beta = 7.0;
        const double pi = 3.14159265358979323846;
        for (int p = 0; p <= kPhases; ++p) {
            const double fraction = static_cast<double>(p) / kPhases;
            double row[SoundTimeline::kTaps];
            double sum = 0.0;
            for (int j = 0; j < SoundTimeline::kTaps; ++j) {
                // Tap j weighs input frame whole - (kHalf - 1) + j, which
                // lies t frames from the position.
                const double t = static_cast<double>(j - (kHalf - 1)) - fraction;
                // On a frame (row 0) the other frames weigh nothing at all.
                const double sinc = std::fabs(t) < 1e-12 ? 1.0 : p == 0 ? 0.0 : std::sin(pi * t) / (pi * t);
                const double r = t / kHalf;
                const double window =
                    std::fabs(r) >= 1.0 ? 0.0 : besselI0(beta * std::sqrt(1.0 - r * r)) / besselI0(beta);
                row[j] = sinc * window;
                sum += row[j];
            }
            for (int j = 0; j < SoundTimeline::kTaps; ++j)
                t[p][j] = static_cast<float>(row[j] / sum);
        }
        return t;
    }();
    return table;
}

// Frames handed on at once at most.
constexpr size_t kPieceFrames = 4096;

}  // namespace

SoundTimeline::SoundTimeline(unsigned channels, double rate, Output output, GapReport gaps, SkewReport skew)
    : m_channels(channels), m_rate(rate), m_output(std::move(output)), m_gaps(std::move(gaps)), m_skew(std::move(skew))
{
    filter();
}

bool SoundTimeline::near(double date, double expected) const
{
    return std::fabs(date - expected) < kJumpSeconds;
}

void SoundTimeline::add(const float* samples, unsigned long count, double first, double waited)
{
    if (count == 0)
        return;
    const int64_t index = m_inputEnd;
    const size_t values = static_cast<size_t>(count) * m_channels;
    if (samples != nullptr)
        m_input.insert(m_input.end(), samples, samples + values);
    else
        m_input.insert(m_input.end(), values, 0.0f);
    m_inputEnd += static_cast<int64_t>(count);

    if (!m_runs.empty() && m_pending.empty()) {
        Run& current = m_runs.back();
        const double expected = dateOf(current, index);
        // Dated after a silence longer than the wait for it (most of it):
        // misdated. But while a run begun after a stall is young (its place
        // rests on the dates of its first blocks, which a server that has
        // just gone on may give too early), blocks in a row that all say so
        // alike, as much sound as settles a run, are not: the run lies
        // early, and they start one of their own.
        const bool misdated =
            first > expected && !near(first, expected) && waited >= 0.0 && waited < 0.7 * (first - expected);
        const bool young =
            current.afterStall && static_cast<double>(index - current.origin) / m_rate < kYoungRunSeconds;
        if (!misdated || !young) {
            m_misdatedSeconds = 0.0;
        } else {
            // Where the blocks in a row put the input's first frame: alike
            // for all of them when they go on from one another.
            const double place = first - static_cast<double>(index) / m_rate;
            if (m_misdatedSeconds <= 0.0 || !near(place, m_misdatedPlace)) {
                m_misdatedSeconds = 0.0;
                m_misdatedPlace = place;
            }
            m_misdatedSeconds += static_cast<double>(count) / m_rate;
            if (m_misdatedSeconds >= kSettlingSeconds) {
                m_misdatedSeconds = 0.0;
                current.end = index;
                startRun(index, first);
                layOut();
                return;
            }
        }
        if (near(first, expected) || misdated) {
            current.end = m_inputEnd;
            follow(first - expected, count);
            layOut();
            return;
        }
    } else if (!m_runs.empty() && near(first, dateOf(m_runs.back(), index))) {
        // The blocks in doubt were misdated: they go on from the sound
        // before them, as this one does.
        Run& current = m_runs.back();
        m_pending.clear();
        current.end = m_inputEnd;
        follow(first - dateOf(current, index), count);
        layOut();
        return;
    }
    // The block does not go on from the run: it starts one of its own, whose
    // place the blocks that follow settle.
    m_pending.push_back(Pending{index, first, count, waited});
    settle();
    layOut();
}

void SoundTimeline::settle()
{
    // Where the run of the blocks in doubt lies by each block's date: the
    // middle of them, once they hold enough sound (a few blocks that come
    // together may all be misdated alike).
    const int64_t origin = m_pending.front().index;
    const bool afterStall = m_pending.front().waited >= kStallSeconds;
    double seconds = 0.0;
    std::vector<double> places;
    for (const Pending& block : m_pending) {
        places.push_back(block.first - static_cast<double>(block.index - origin) / m_rate);
        seconds += static_cast<double>(block.count) / m_rate;
    }
    if (seconds < kSettlingSeconds)
        return;
    std::nth_element(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(places.size() / 2), places.end());
    const double place = places[places.size() / 2];
    m_pending.clear();
    if (!m_started) {
        m_started = true;
        m_start = frameAtOrAfter(place, m_rate);
        m_pieceFirst = 0;
    } else {
        m_runs.back().end = origin;
    }
    startRun(origin, place, afterStall);
}

void SoundTimeline::startRun(int64_t origin, double first, bool afterStall)
{
    if (!m_runs.empty() && m_gaps) {
        const Run& before = m_runs.back();
        const double ended = dateOf(before, before.end);
        if (first - ended >= kSaidGapSeconds)
            m_gaps(ended, first - ended);
    }
    Run run;
    run.origin = origin;
    run.end = m_inputEnd;
    run.a = first;
    run.target = first;
    run.afterStall = afterStall;
    m_runs.push_back(run);
    m_fadeLeft = 0;
    m_behind.clear();
    m_errors.clear();
    m_errorSeconds = 0.0;
}

void SoundTimeline::follow(double error, unsigned long count)
{
    // The dates of single blocks may be off by a few milliseconds either way
    // (a source that hands its sound on in uneven pieces), which following
    // each of them would turn into a wavering pitch. What the blocks of the
    // last kFollowSeconds of sound say in the middle is followed instead,
    // part of the way for each block, the more the longer it is: a difference
    // that stays is halved in about kFollowSeconds of sound.
    const double seconds = static_cast<double>(count) / m_rate;
    m_errors.emplace_back(error, seconds);
    m_errorSeconds += seconds;
    while (m_errors.size() > 1 && m_errorSeconds - m_errors.front().second >= kFollowSeconds) {
        m_errorSeconds -= m_errors.front().second;
        m_errors.pop_front();
    }
    std::vector<double> errors;
    errors.reserve(m_errors.size());
    for (const auto& [e, s] : m_errors)
        errors.push_back(e);
    std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(errors.size() / 2), errors.end());
    const double middle = errors[errors.size() / 2];
    const double weight = 1.0 - std::exp(-0.69314718 * seconds / kFollowSeconds);
    const double move = middle * weight;
    m_runs.back().target += move;
    // The errors kept are measured from where the dates lie now.
    for (auto& kept : m_errors)
        kept.first -= move;
}

void SoundTimeline::layOut()
{
    if (m_runs.empty())
        return;
    // This runs for every frame of the recording's sound on the sound
    // server's thread, which must keep up with the server also on a busy
    // machine: the frames go straight into the piece, and the silence
    // before a run is laid out without reading any input.
    const double most = kMostStretch / m_rate;
    const size_t pieceValues = kPieceFrames * m_channels;
    m_piece.resize(pieceValues);
    float* piece = m_piece.data();
    size_t filled = 0;
    for (;;) {
        const double t = timeOf(m_start + m_laidOut);
        // A newer run takes over from its first frame's time on.
        while (m_runs.size() > 1 && t >= m_runs[1].a - 0.5 / m_rate)
            m_runs.erase(m_runs.begin());
        Run& run = m_runs.front();
        const bool last = m_runs.size() == 1;
        const double x = static_cast<double>(run.origin) + (t - run.a) * m_rate;
        const int64_t whole = static_cast<int64_t>(std::floor(x));
        // Silence laid out for a time nothing came for, before a run or
        // after one that ended, goes in pieces of its own.
        const bool madeUp = x < static_cast<double>(run.origin) - 0.5 ||
                            (!last && whole + kHalf >= run.end && x > static_cast<double>(run.end - 1));
        if (filled > 0 && madeUp != m_pieceMadeUp) {
            m_piece.resize(filled);
            flushPiece();
            m_piece.resize(pieceValues);
            piece = m_piece.data();
            filled = 0;
        }
        m_pieceMadeUp = madeUp;
        float* frame = piece + filled;
        if (x < static_cast<double>(run.origin) - 0.5) {
            // Before the run's first frame: nothing came for this time.
            std::fill(frame, frame + m_channels, 0.0f);
        } else if (whole + kHalf < run.end) {
            if (last && !catchUp(run, t, m_levelNow)) {
                break;  // the frames it catches up to are not known yet
            }
            const double at = static_cast<double>(run.origin) + (t - run.a) * m_rate;
            interpolate(run, at, frame);
            if (m_fadeLeft > 0) {
                // From where the run was laid out before to where it is now.
                m_fadeFrame.resize(m_channels);
                interpolate(run, at - m_fadeShift * m_rate, m_fadeFrame.data());
                const float w =
                    static_cast<float>(m_fadeLeft) / static_cast<float>(std::llround(kCatchUpFadeSeconds * m_rate));
                for (unsigned c = 0; c < m_channels; ++c)
                    frame[c] = w * m_fadeFrame[c] + (1.0f - w) * frame[c];
                --m_fadeLeft;
            }
            float level = 0.0f;
            for (unsigned c = 0; c < m_channels; ++c)
                level += std::fabs(frame[c]);
            level /= static_cast<float>(m_channels);
            m_levelNow += (level - m_levelNow) * static_cast<float>(1.0 / (0.005 * m_rate));
            m_levelLately += (level - m_levelLately) * static_cast<float>(1.0 / (0.5 * m_rate));
        } else if (!last) {
            // The run ended and the next starts later: its last frames,
            // then silence until then.
            if (x <= static_cast<double>(run.end - 1))
                interpolate(run, x, frame);
            else
                std::fill(frame, frame + m_channels, 0.0f);
        } else {
            break;  // the frames after it are not known yet
        }
        filled += m_channels;
        // Towards where the dates say, the quicker the further off.
        run.a += std::clamp((run.target - run.a) / (kEvenSeconds * m_rate), -most, most);
        ++m_laidOut;
        if (filled == pieceValues) {
            flushPiece();
            m_piece.resize(pieceValues);
            piece = m_piece.data();
            filled = 0;
        }
    }
    m_piece.resize(filled);
    flushPiece();
    trimInput();
}

bool SoundTimeline::catchUp(Run& run, double t, float level)
{
    const double behind = run.target - run.a;
    // How far it lagged over the last seconds, a sample every half second.
    if (m_behind.empty() || t - m_behind.back().first >= 0.5) {
        m_behind.emplace_back(t, behind);
        while (t - m_behind.front().first > kDriftSeconds + 0.25)
            m_behind.pop_front();
    }
    if (m_fadeLeft > 0 || std::fabs(behind) < kQuietBehind)
        return true;
    // Only a lag that grew every second of the last kDriftSeconds is a clock
    // that runs apart: dates that step or waver are evened out by the
    // resampling.
    if (m_behind.size() < 3 || t - m_behind.front().first < kDriftSeconds)
        return true;
    const double sign = behind > 0.0 ? 1.0 : -1.0;
    for (size_t i = 0; i + 2 < m_behind.size(); ++i)
        if (sign * (m_behind[i + 2].second - m_behind[i].second) < kDriftGrowth)
            return true;
    // Where the sound is quiet, or else once it lags too far.
    if (std::fabs(behind) < kMostBehind && level > 0.5f * m_levelLately)
        return true;
    // Both places' frames are needed for the cross-fade.
    const double x = static_cast<double>(run.origin) + (t - run.a) * m_rate;
    const double caughtUp = x - behind * m_rate;
    const double fade = kCatchUpFadeSeconds * m_rate;
    if (static_cast<int64_t>(std::floor(std::max(x, caughtUp) + fade)) + kHalf >= run.end)
        return false;
    if (std::min(x, caughtUp) - kHalf - 1 < static_cast<double>(std::max(run.origin, m_inputBase)))
        return true;  // what it would go back to is gone: it evens out instead
    m_fadeShift = -behind;
    m_fadeLeft = std::llround(fade);
    run.a = run.target;
    m_behind.clear();
    if (m_skew && !m_skewSaid) {
        m_skewSaid = true;
        m_skew(t, -behind);
    }
    return true;
}

void SoundTimeline::interpolate(const Run& run, double x, float* frame) const
{
    const FilterTable& table = filter();
    const double floorX = std::floor(x);
    const int64_t whole = static_cast<int64_t>(floorX);
    const double phase = (x - floorX) * kPhases;
    const int row = std::min(static_cast<int>(phase), kPhases - 1);
    const float mix = static_cast<float>(phase - row);
    const float* lower = table[static_cast<size_t>(row)].data();
    const float* upper = table[static_cast<size_t>(row) + 1].data();
    const float* input = m_input.data();
    for (unsigned c = 0; c < m_channels; ++c)
        frame[c] = 0.0f;
    // Beyond its first and last frames a run goes on as they are: a run cut
    // off short would ring.
    const int64_t lowest = std::max(run.origin, m_inputBase);
    const int64_t highest = run.end - 1;
    const int64_t from = whole - (kHalf - 1);
    for (int j = 0; j < kTaps; ++j) {
        const float weight = lower[j] + mix * (upper[j] - lower[j]);
        if (weight == 0.0f)
            continue;
        int64_t index = from + j;
        index = index < lowest ? lowest : index > highest ? highest : index;
        const float* in = input + static_cast<size_t>(index - m_inputBase) * m_channels;
        for (unsigned c = 0; c < m_channels; ++c)
            frame[c] += weight * in[c];
    }
}

void SoundTimeline::flushPiece()
{
    if (m_piece.empty())
        return;
    const unsigned long count = static_cast<unsigned long>(m_piece.size() / m_channels);
    const int64_t at = m_start + m_pieceFirst;
    m_pieceFirst += static_cast<int64_t>(count);
    if (m_output)
        m_output(m_piece.data(), count, at, m_pieceMadeUp);
    m_piece.clear();
}

void SoundTimeline::trimInput()
{
    // What the oldest run in use may still read, also when it catches up
    // by going back.
    const Run& run = m_runs.front();
    const double t = timeOf(m_start + m_laidOut);
    const double x = static_cast<double>(run.origin) + (t - run.a) * m_rate;
    const int64_t back = static_cast<int64_t>(std::ceil((kMostBehind + kCatchUpFadeSeconds) * m_rate));
    int64_t keep = std::max(run.origin, static_cast<int64_t>(std::floor(x)) - kHalf - 1 - back);
    keep = std::min(keep, m_inputEnd);
    // Trimmed in large steps: a second of sound at a time.
    if (keep - m_inputBase < static_cast<int64_t>(m_rate))
        return;
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>((keep - m_inputBase) * m_channels));
    m_inputBase = keep;
}

}  // namespace PlatformAudio
