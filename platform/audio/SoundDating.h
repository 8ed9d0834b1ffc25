// Dates the blocks of sound a stream of the sound server hands on: when each
// block's first frame was played (a monitor's sound) or captured.
//
// A block is held until the server's next timing answer, which says which
// frame of the stream it had just handed on and when that frame was played:
// the frames before it were played a frame period apart before it. That
// holds through bursts, late blocks and blocks of a device's past that the
// server hands on when it moves a stream.
// Two things the answer cannot tell are mended by when the blocks arrived:
// - a date the block's arrival contradicts (played well after it arrived, or
//   long before: counts that no longer match after a stall of some servers)
//   gives way to its arrival less the least delay seen lately (blocks that
//   came together follow one another up to the last one's arrival);
// - a server that was held up (it answered nothing for kHeldSeconds) hands
//   on at once, when it goes on, what it would have played meanwhile: sound
//   that comes after the stall dated before its end was never heard, and is
//   left out, as is, for kBacklogSeconds after the stall, what comes sooner
//   than it can have been played (in a flood of blocks, or beyond what the
//   time since the stall allows), however the answers date it; nor is the
//   usual delay learnt from the answers meanwhile (a server that hands a
//   backlog on may misdate what comes in its wake). The stall itself is
//   silence;
// - an answer whose counts contradict each other (the server says it had
//   handed on less than was read: PipeWire's service after a stall) dates
//   nothing: its blocks go by their arrival;
// - a stream that hands its sound on in short pieces (the monitor of an
//   output, read with a short latency) and hands nothing on for kHeldSeconds
//   was held up as well, though the answers may come on time (PipeWire's
//   service answers on while the graph behind it is held up): what comes
//   then is treated as after a stall.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/audio/SoundClock.h"

namespace PlatformAudio {

class SoundDating {
public:
    // A dated block: `frames` frames (interleaved floats; null for silence),
    // the first played at `first` seconds after the origin; `waited` is how
    // long nothing had arrived before it that was handed on (below zero for
    // the first block).
    using Dated = std::function<void(const float* samples, unsigned long frames, double first, double waited)>;

    // What a timing answer says.
    struct Answer {
        bool valid = false;
        // The stream's frame the server had handed on last, and when it was
        // played.
        int64_t handedOn = 0;
        ClockReading playedAt = 0;
        // The frame the next block read will start with; -1 when unknown.
        int64_t nextRead = -1;
        // When the server made the answer, if it says (madeAtKnown). It may
        // reach the reader much later (the reader's own thread was busy).
        bool madeAtKnown = false;
        ClockReading madeAt = 0;
    };

    // An answer that the server makes this long after it was asked for (or,
    // when it does not say when it made it, that takes this long to come)
    // marks a server that was held up.
    static constexpr double kHeldSeconds = 0.5;
    // A block is played at most this long after it arrives (a monitor of a
    // device with a buffer of its own hands its sound on before the device
    // plays it).
    static constexpr double kMostAhead = 0.25;
    // A block arrives at most this long after it was played (a device that
    // nobody asks for a short latency plays blocks of two seconds).
    static constexpr double kMostLate = 3.0;
    // How long after a stall sound that comes sooner than it can have been
    // played is taken for the stall's backlog.
    static constexpr double kBacklogSeconds = 2.0;

    // The dates are seconds since `origin`. `shortPieces`: the stream hands
    // its sound on in short pieces, so that kHeldSeconds without any marks a
    // stall.
    SoundDating(double rate, unsigned channels, ClockReading origin, Dated dated, bool shortPieces = false);

    // A block read at `arrived`; held until the next answer.
    void received(const float* samples, unsigned long frames, ClockReading arrived);
    // Frames read that are not the stream's sound (read while the stream
    // was on another device than the one asked for): they only count.
    void passed(unsigned long frames);
    // A timing request went out at `at`.
    void asked(ClockReading at);
    // Its answer came at `at`: dates the blocks held.
    void answered(const Answer& answer, ClockReading at);
    // The blocks read from now on start a new count (the stream was started
    // again after a stop, whose flush left out what the server held).
    void restart();

    // Blocks held, waiting for an answer.
    bool holding() const { return !m_blocks.empty(); }
    // When the stall that ended last ended, in seconds since the origin; 0
    // for none.
    double heldUntil() const { return m_heldUntil; }

private:
    struct Block {
        int64_t position;
        unsigned long frames;
        double arrived;
        double since;  // the arrival before it; below zero for none
        bool silent;
        size_t offset;  // of its samples in m_samples
    };
    // A stall begins: what arrives from `arrivals` on is the stall's, and it
    // ended at `ended` at the latest.
    void stallBegan(double arrivals, double ended);

    double seconds(ClockReading reading) const { return secondsSince(m_origin, reading); }

    double m_rate;
    unsigned m_channels;
    ClockReading m_origin;
    Dated m_dated;
    bool m_shortPieces;
    double m_lastReceived = -1.0;  // when the last block arrived
    double m_lastDated = -1.0;     // when the last block handed on arrived
    // A stall that no answer told (nothing arrived for kHeldSeconds): from
    // when, and when it ended; below zero for none.
    double m_gapStallFrom = -1.0;
    double m_gapStallEnded = -1.0;

    // The times below are seconds since the origin.
    std::vector<Block> m_blocks;
    std::vector<float> m_samples;
    int64_t m_read = 0;    // frames read, counted from the stream's start
    int64_t m_offset = 0;  // the server's count less ours
    bool m_asked = false;
    double m_askedAt = 0.0;
    // When a stall ended, and from when blocks that arrive are the stall's.
    double m_heldUntil = 0.0;
    double m_stallArrivals = 0.0;
    // After a stall: the frames that can have been played since it ended
    // less those kept, as of m_budgetAt; the frames of the current burst
    // of arrivals, and the arrival before it; the first arrival after a
    // quiet while while what came since was all kept (else below zero);
    // when the blocks read last arrived.
    double m_budget = 0.0;
    double m_budgetAt = 0.0;
    int64_t m_burstFrames = 0;
    double m_burstFrom = 0.0;
    double m_quietEnded = -1.0;
    double m_lastArrival = -1.0;
    // The least delay from playing to arriving seen lately; below zero
    // before the first.
    double m_delay = -1.0;
    double m_delayAt = 0.0;
};

}  // namespace PlatformAudio
