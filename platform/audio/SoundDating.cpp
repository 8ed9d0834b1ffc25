#include "platform/audio/SoundDating.h"

#include <algorithm>
#include <cmath>

namespace PlatformAudio {

namespace {

// How fast the least delay seen forgets: it may grow by this much per second
// without a block that arrives sooner.
constexpr double kDelayForgetting = 0.05;
// Sound played a moment before a stall may come after it.
constexpr double kBacklogSlack = 0.05;
// The sound a server hands on after its timing answer may come before the
// answer, up to this much.
constexpr double kOvertakingSeconds = 0.05;
// A stream that hands its sound on in short pieces hands each on at most
// this much later than the usual delay (the pieces' own length, and a busy
// machine's wait).
constexpr double kShortPiecesLate = 0.08;
// Blocks that arrive at most this far apart are one burst.
constexpr double kBurstGap = 0.003;
// Nothing arrived for this long (a source that hands on half a second or
// more at a time): what comes next, and in parts up to kPartsSeconds later,
// is no flood. A backlog's flood has no such pauses, even on a busy machine.
constexpr double kQuietSeconds = 0.5;
constexpr double kPartsSeconds = 0.1;

}  // namespace

SoundDating::SoundDating(double rate, unsigned channels, ClockReading origin, Dated dated, bool shortPieces)
    : m_rate(rate), m_channels(channels), m_origin(origin), m_dated(std::move(dated)), m_shortPieces(shortPieces)
{
}

void SoundDating::received(const float* samples, unsigned long frames, ClockReading arrivedAt)
{
    if (frames == 0)
        return;
    const double arrived = seconds(arrivedAt);
    const double waited = m_lastReceived >= 0.0 ? arrived - m_lastReceived : -1.0;
    if (m_shortPieces && waited > kHeldSeconds && m_gapStallFrom < 0.0) {
        m_gapStallFrom = m_lastReceived + kHeldSeconds;
        m_gapStallEnded = arrived;
    }
    m_lastReceived = arrived;
    m_blocks.push_back(Block{m_read, frames, arrived, waited, samples == nullptr, m_samples.size()});
    if (samples != nullptr)
        m_samples.insert(m_samples.end(), samples, samples + static_cast<size_t>(frames) * m_channels);
    m_read += static_cast<int64_t>(frames);
}

void SoundDating::passed(unsigned long frames)
{
    m_read += static_cast<int64_t>(frames);
}

void SoundDating::asked(ClockReading at)
{
    m_askedAt = seconds(at);
    m_asked = true;
}

void SoundDating::restart()
{
    m_blocks.clear();
    m_samples.clear();
    m_lastReceived = -1.0;
    m_lastDated = -1.0;
    m_gapStallFrom = -1.0;
}

void SoundDating::stallBegan(double arrivals, double ended)
{
    m_stallArrivals = arrivals;
    for (const Block& block : m_blocks)
        if (block.arrived >= m_stallArrivals)
            ended = std::min(ended, block.arrived);
    m_heldUntil = std::max(m_heldUntil, ended);
    m_budget = kBacklogSlack * m_rate;
    m_budgetAt = m_heldUntil;
    m_burstFrom = m_heldUntil;
    m_burstFrames = 0;
    m_quietEnded = -1.0;
}

void SoundDating::answered(const Answer& answer, ClockReading answeredAt)
{
    const double at = seconds(answeredAt);
    const bool wasAsked = m_asked;
    const double asked = m_askedAt;
    m_asked = false;
    // An answer made soon but read late says that the reader was busy, not
    // the server.
    const double made = answer.valid && answer.madeAtKnown ? std::min(seconds(answer.madeAt), at) : at;
    if (wasAsked && made - asked > kHeldSeconds) {
        // Nothing came from the server for that long: it was held up. What
        // arrives from then on and is dated before it went on again was
        // made at once when it did, and never heard.
        stallBegan(asked + kHeldSeconds, made);
    } else if (m_gapStallFrom >= 0.0) {
        // The same when nothing came for that long from a stream that hands
        // its sound on in short pieces.
        stallBegan(m_gapStallFrom, m_gapStallEnded);
    }
    m_gapStallFrom = -1.0;
    // Read ahead of what the server says it handed on by more than the
    // blocks that may overtake its answer: the counts are not the stream's.
    const bool valid =
        answer.valid &&
        !(answer.nextRead >= 0 && static_cast<double>(answer.nextRead - answer.handedOn) > kOvertakingSeconds * m_rate);
    if (valid && answer.nextRead >= 0)
        m_offset = answer.nextRead - m_read;
    // For a while after a stall, what comes sooner than it can have been
    // played is its backlog, left out whole, however the answers date it
    // (PipeWire's service dates some of it after the stall): what a burst
    // of blocks brings beyond what can have been played since the arrival
    // before it (a server hands a backlog on in a flood of blocks), or
    // beyond what can have been played since the stall ended less what was
    // kept. Sound that comes after a quiet while, and what comes soon after
    // it until something is left out, is held to the latter only: a source
    // that hands on seconds of sound at a time brings them at once, and a
    // busy reader may read them in parts a few milliseconds apart.
    std::vector<char> afterStall(m_blocks.size(), 0), backlog(m_blocks.size(), 0);
    // Where the burst under way began among these blocks.
    size_t burstBegan = 0;
    for (size_t b = 0; b < m_blocks.size();) {
        const double arrived = m_blocks[b].arrived;
        size_t end = b;
        int64_t frames = 0;
        for (; end < m_blocks.size() && m_blocks[end].arrived == arrived; ++end)
            frames += static_cast<int64_t>(m_blocks[end].frames);
        const double since = m_lastArrival >= 0.0 ? arrived - m_lastArrival : 0.0;
        m_lastArrival = arrived;
        if (m_heldUntil <= 0.0 || arrived < m_stallArrivals || arrived >= m_heldUntil + kBacklogSeconds) {
            b = end;
            continue;
        }
        // Arrivals close together make one burst, which brings at most what
        // can have been played since the arrival before it.
        if (since > kBurstGap) {
            m_burstFrom = arrived - since;
            m_burstFrames = 0;
            burstBegan = b;
        }
        if (since >= kQuietSeconds)
            m_quietEnded = arrived;
        if (arrived > m_quietEnded + kPartsSeconds)
            m_quietEnded = -1.0;
        m_burstFrames += frames;
        const bool flood =
            m_quietEnded < 0.0 && static_cast<double>(m_burstFrames) > (arrived - m_burstFrom + kBacklogSlack) * m_rate;
        m_budget += (arrived - m_budgetAt) * m_rate;
        m_budgetAt = arrived;
        const bool early = flood || static_cast<double>(frames) > m_budget;
        if (!early)
            m_budget -= static_cast<double>(frames);
        else
            m_quietEnded = -1.0;
        for (size_t k = b; k < end; ++k) {
            afterStall[k] = 1;
            backlog[k] = early ? 1 : 0;
        }
        // A flood is the backlog from its first block on: the blocks that
        // came with it before it brought more than the time allows (its
        // first few hundredths of a second) go with it. Kept, they would be
        // dated back from the flood's end, long before they came.
        if (flood) {
            for (size_t k = burstBegan; k < b; ++k) {
                if (afterStall[k] && !backlog[k]) {
                    backlog[k] = 1;
                    m_budget += static_cast<double>(m_blocks[k].frames);
                }
            }
        }
        b = end;
    }
    // The blocks' dates by the answer, and whether their arrival allows
    // them.
    std::vector<double> dates(m_blocks.size(), 0.0);
    std::vector<char> byServer(m_blocks.size(), 0);
    for (size_t b = 0; b < m_blocks.size(); ++b) {
        const Block& block = m_blocks[b];
        if (!valid)
            continue;
        const double length = static_cast<double>(block.frames) / m_rate;
        dates[b] = seconds(answer.playedAt) + static_cast<double>(block.position + m_offset - answer.handedOn) / m_rate;
        const double late = block.arrived - (dates[b] + length);
        byServer[b] = late >= -kMostAhead && late <= kMostLate;
        // A stream that hands its sound on in short pieces hands each on
        // soon after it was played, one after the other: a date that says a
        // piece that came after the one before it, not with it in a burst,
        // came much later than the usual delay (PipeWire's service, for a
        // while after its graph was held up, dates its sound a few tenths of
        // a second early) gives way to the arrival too.
        if (m_shortPieces && byServer[b] && m_delay >= 0.0 && late > m_delay + kShortPiecesLate &&
            block.since >= 0.5 * length)
            byServer[b] = false;
        // The usual delay is not learnt from the answers in a backlog's
        // wake, which may be far off for a while.
        if (byServer[b] && !afterStall[b] &&
            (m_delay < 0.0 || late < m_delay + (block.arrived - m_delayAt) * kDelayForgetting)) {
            m_delay = late;
            m_delayAt = block.arrived;
        }
    }
    // The others by their arrival less the usual delay: those that came
    // close together one after another, the last ending where its arrival
    // says.
    for (size_t b = m_blocks.size(); b-- > 0;) {
        if (byServer[b])
            continue;
        const Block& block = m_blocks[b];
        const double length = static_cast<double>(block.frames) / m_rate;
        // It ended by its arrival, and where the block after it begins when
        // that one came soon after it (it goes on from it).
        double ended = block.arrived - std::max(m_delay, 0.0);
        if (b + 1 < m_blocks.size() && !byServer[b + 1])
            ended = std::min(ended, dates[b + 1]);
        dates[b] = ended - length;
    }
    for (size_t b = 0; b < m_blocks.size(); ++b) {
        const Block& block = m_blocks[b];
        double first = dates[b];
        unsigned long frames = block.frames;
        const float* samples = block.silent ? nullptr : m_samples.data() + block.offset;
        if (m_heldUntil > 0.0 && block.arrived >= m_stallArrivals) {
            const double before = std::max(std::ceil((m_heldUntil - first) * m_rate - 1e-6), 0.0);
            const unsigned long skipped =
                backlog[b] || before >= static_cast<double>(frames) ? frames : static_cast<unsigned long>(before);
            frames -= skipped;
            first += static_cast<double>(skipped) / m_rate;
            if (samples != nullptr)
                samples += static_cast<size_t>(skipped) * m_channels;
        }
        if (frames == 0)
            continue;
        // How long nothing came before it that was handed on: blocks left
        // out (a stall's backlog) count for nothing.
        const double waited = m_lastDated >= 0.0 ? block.arrived - m_lastDated : -1.0;
        m_lastDated = block.arrived;
        m_dated(samples, frames, first, waited);
    }
    m_blocks.clear();
    m_samples.clear();
}

}  // namespace PlatformAudio
