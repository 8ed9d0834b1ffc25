/*
 * Keeps a movie's tracks in a reference-counted list for the life of the writer, and writes a
 * sample description to a file as a size-prefixed block.
 */
#include "VyrWriter/Source/QuickTime/MovieWriter.h"

#include "VyrWriter/Source/QuickTime/QTRecoverable.h"

#include <cstdint>

MovieWriter::MovieWriter(std::string path, unsigned int width, unsigned int height)
    : m_path(std::move(path)), m_width(width), m_height(height), m_tracks(new LinkedList())
{
    m_tracks->retain();
}

MovieWriter::~MovieWriter()
{
    if (m_tracks)
        m_tracks->release();
}

void MovieWriter::addTrack(MovieTrack* track)
{
    if (track)
        m_tracks->addObject(track);
}

void QTRecoverable::writeDescriptionBlock(SampleDescription** description, FILE* file)
{
    if (!description || !*description || !file)
        return;
    int32_t size = (*description)->descSize;
    long handleSize = GetHandleSize(reinterpret_cast<Handle>(description));
    // The size is held within the handle: a descSize of 200 in a 100-byte handle writes 100, then
    // 100 bytes.
    if (size < 0 || size > handleSize)
        size = int32_t(handleSize);
    std::fwrite(&size, 4, 1, file);
    std::fwrite(*description, 1, size_t(size), file);
}
