/*
 * Times data-handler flushes against a replaceable clock: the member pair keeps the last flush
 * time in the object, the static pair leaves it to the caller.
 */
#include "VyrWriter/Source/QuickTime/VyrQTTrack.h"

#include "VyrWriter/Source/QuickTime/QTRecoverableWriter.h"

#include <atomic>

namespace {
std::atomic<time_t (*)()> gTimeSource{nullptr};
}

VyrQTTrack::~VyrQTTrack()
{
    delete m_recoveryWriter;
}

void VyrQTTrack::setTimeSource(time_t (*source)())
{
    gTimeSource.store(source);
}

time_t VyrQTTrack::now()
{
    // Loaded once, so that a concurrent setTimeSource cannot null the pointer between test and
    // call.
    time_t (*source)() = gTimeSource.load();
    return source ? source() : std::time(nullptr);
}

bool VyrQTTrack::shouldFlush(int seconds)
{
    return now() >= m_lastFlush + seconds;
}

void VyrQTTrack::flushDataHandler()
{
    flushDataHandler(m_media);
    m_lastFlush = now();
}

bool VyrQTTrack::shouldFlush(int lastFlush, int seconds)
{
    return now() >= time_t(lastFlush) + seconds;
}

void VyrQTTrack::flushDataHandler(Media media)
{
    DataHFlushData(GetMediaDataHandler(media, 0));
}
