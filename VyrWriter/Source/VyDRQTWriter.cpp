/*
 * Records screen frames as samples of a movie's video track and manages the audio tracks beside
 * it. writeHeader creates the file, track and media and opens the media for edits; writeFrame or
 * writeCompressedFrame then builds each sample in m_sample and hands it to addSample; closeFile
 * inserts the media into the track and stores the movie. m_reference holds the picture as of the
 * last frame given to writeFrame, against which the following frames are compressed. With a
 * recovery file, addSample also logs each added sample, so that an unfinished movie can be
 * rebuilt.
 */
#include "VyrWriter/Source/VyDRQTWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "VyrWriter/Source/QuickTime/QTAudioTrack.h"
#include "VyrWriter/Source/QuickTime/QTRecoverableWriter.h"
#include "VyrWriter/Source/QuickTime/QTRecoveryWriterFile.h"
#include "VyrWriter/Source/QuickTime/VyrQTTrack.h"
#include "foundation/SetupException.h"
#include "foundation/VyrException.h"

namespace {

// Units per second of the video media. Common rates divide it evenly: a frame lasts 1250 units at
// 24, 1200 at 25, 1000 at 30 and 500 at 60 frames per second.
constexpr long kTimeScale = 30000;
// Room in the sample buffer past a raw frame, for what a sample carries beside
// its pixels: the sample and payload headers, the rectangle list and the codes
// of a frame that grows instead of shrinking when coded. Readers of the format
// size their buffers the same way, so the amount is kept as it is.
constexpr size_t kSampleSlack = 12128;
// Five bytes of tag and zero, then rate (4), frame count (4), key flag (1), compression type (1)
// and rectangle count (4): 19 in all. Must match what writeSampleStart puts down.
constexpr size_t kSampleHeaderBytes = 5 + 14;

void putLE32(unsigned char* p, uint32_t v)
{
    // Byte by byte, so that the layout does not depend on the host's byte order and p needs no
    // alignment.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Float to int truncated toward zero, saturated to the int range (NaN gives 0).
int32_t truncateToInt(float v)
{
    if (!(v == v))
        return 0;
    // As a float this limit is 2147483648. The largest float below it, 2147483520, still fits an
    // int, so the cast at the end cannot overflow.
    if (v >= 2147483647.0f)
        return 2147483647;
    if (v <= -2147483648.0f)
        return int32_t(-2147483647 - 1);
    return int32_t(std::trunc(v));
}

unsigned char* putRect(unsigned char* p, const CGRect& r)
{
    putLE32(p, uint32_t(truncateToInt(r.origin.x)));
    putLE32(p + 4, uint32_t(truncateToInt(r.origin.y)));
    putLE32(p + 8, uint32_t(truncateToInt(r.size.width)));
    putLE32(p + 12, uint32_t(truncateToInt(r.size.height)));
    return p + 16;
}

void putBE16(unsigned char* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

}  // namespace

// Builds the 92-byte description that goes with each sample. On success the caller owns the handle
// and frees it with DisposeHandle; on failure *description is null.
OSErr VyDRMakeImageDescription(_VyDRHeader* header, ImageDescription*** description)
{
    *description = nullptr;
    Handle h = NewHandleClear(92);
    const OSErr err = MemError();
    if (err != noErr || !h) {
        if (h)
            DisposeHandle(h);
        // A null handle without a memory error is still reported as a failure.
        return err != noErr ? err : OSErr(memFullErr);
    }
    ImageDescription* d = reinterpret_cast<ImageDescription*>(*h);
    d->idSize = 92;
    d->cType = FourCC("VyDR");
    d->version = 1;
    d->vendor = int32_t(FourCC("Mrvn"));
    // Width and height narrow to 16 bits here, which is why writeHeader refuses sizes above 32767.
    d->width = int16_t(header->width);
    d->height = int16_t(header->height);
    // 72 dpi in 16.16 fixed point: 0x48 is 72.
    d->hRes = 0x00480000;
    d->vRes = 0x00480000;
    d->frameCount = 1;
    d->depth = int16_t(header->bytesPerPixel * 8);
    d->clutID = -1;
    // Bytes 86 and 87 stay zero; 88 to 91 hold the pixel format big-endian.
    unsigned char* tail = reinterpret_cast<unsigned char*>(*h) + 88;
    // High half first: a pixel format of 0x11223344 gives the bytes 11 22 33 44.
    putBE16(tail, uint16_t(header->pixelFormat >> 16));
    putBE16(tail + 2, uint16_t(header->pixelFormat));
    *description = reinterpret_cast<ImageDescription**>(h);
    return noErr;
}

VyDRQTWriter::VyDRQTWriter(QTRecoveryWriterFile* recovery)
    : m_qt(QuicktimeInterface::create()), m_strategy(CompressionStrategy::create())
{
    // Without a recovery file m_recovery stays null, and addSample neither logs samples nor
    // flushes the media.
    if (recovery)
        m_recovery = new QTRecoverableWriter(recovery, this);
}

VyDRQTWriter::~VyDRQTWriter()
{
    if (m_open) {
        // Unfinished movie: close the file without a movie resource (the
        // samples stay where the recovery file says).
        m_qt->closeMovieFile(m_resRefNum);
        m_qt->disposeMovie(m_movie);
    }
    // Also run by closeFile; each pointer is cleared after its release, so a second run does no
    // harm. m_qt and the strategy are not touched here, as they live as long as the writer.
    release();
    for (QTAudioTrack* t : m_audioTracks)
        t->release();
    delete m_recovery;
    delete m_qt;
    delete m_strategy;
}

void VyDRQTWriter::release()
{
    if (m_description)
        DisposeHandle(reinterpret_cast<Handle>(m_description));
    m_description = nullptr;
    if (m_reference)
        m_reference->release();
    m_reference = nullptr;
    // The swap gives the memory back, where clear() would keep the capacity.
    std::vector<unsigned char>().swap(m_sample);
    m_open = false;
}

// Takes ownership of the strategy and deletes the one before. Set it before writeHeader, which
// runs setup on the strategy held at that time.
void VyDRQTWriter::setCompressionStrategy(CompressionStrategy* strategy)
{
    // Deleting first would leave m_strategy pointing to a freed object when the same one is set
    // again.
    if (strategy == m_strategy)
        return;
    delete m_strategy;
    m_strategy = strategy;
}

// Takes ownership as well. Tokens and the open file belong to the interface that made them, so a
// change has to come before writeHeader.
void VyDRQTWriter::setQuicktimeInterface(QuicktimeInterface* qt)
{
    if (qt == m_qt)
        return;
    delete m_qt;
    m_qt = qt;
}

// Checks the format, strategy and state before it changes anything, then builds the movie from the
// file inward: file, track, media, description, edit session. Failures are thrown as
// SetupException.
void VyDRQTWriter::writeHeader(tagVyrImageFormat* format)
{
    if (!format || format->width == 0 || format->height == 0 || format->width > 32767 || format->height > 32767 ||
        format->bytesPerPixel != 4)
        throw SetupException("Unsupported image format for VyDR movie", 0);
    if (!m_strategy)
        throw SetupException("No compression strategy", 0);
    if (m_open)
        throw SetupException("The VyDR movie is already open", 0);
    m_format = *format;
    m_strategy->setup(&m_format);

    EnterMovies();
    FSSpec fileSpec{};
    const OSErr fileErr = NativePathNameToFSSpec(m_path.c_str(), &fileSpec, 0);
    // A file that does not exist yet is the normal case, so fnfErr passes.
    if (fileErr != noErr && fileErr != fnfErr)
        throw SetupException("Unable to create file specifier.", 0);

    // The flag makes an existing file at the path be replaced.
    if (m_qt->createMovieFile(&fileSpec, FourCC("TVOD"), smSystemScript, createMovieFileDeleteCurFile, &m_resRefNum,
                              &m_movie) != noErr)
        throw SetupException("unable to create movie file", 0);
    // Set as soon as the file exists, so that the destructor closes it if a later step throws.
    m_open = true;
    // A Rect runs top, left, bottom, right, hence height before width.
    const Rect box{0, 0, int16_t(m_format.height), int16_t(m_format.width)};
    m_qt->setMovieBox(m_movie, &box);

    m_reference = new VyrImage(&m_format);
    m_reference->retain();
    // Room for a key frame's sample whatever the content: the strategy's bound
    // for the whole frame, or the traditional size when that is larger.
    CGRect whole = CGRectMake(0, 0, CGFloat(m_format.width), CGFloat(m_format.height));
    const size_t frameBytes = size_t(m_format.width) * m_format.height * m_format.bytesPerPixel;
    const size_t keyBound =
        kSampleHeaderBytes + 16 + m_strategy->maxPayloadLength(1, &whole, m_format.width, m_format.height) + 64;
    // For 640 x 480 at 4 bytes a pixel the traditional size is 1228800 + 12128 = 1240928 bytes.
    // ensureCapacity still enlarges the buffer when a sample needs more, as with a large cursor
    // image.
    m_sample.assign(std::max(frameBytes + kSampleSlack, keyBound + kSampleSlack), 0);

    // Sizes go in as 16.16 fixed point: 1920 becomes 125829120. The volume is 0 because the track
    // has no sound.
    m_track = m_qt->newMovieTrack(m_movie, long(m_format.width) << 16, long(m_format.height) << 16, 0);
    if (m_qt->getMoviesError() != noErr)
        throw SetupException("Unable to create video track.", 0);
    // With a null data reference the samples go into the movie file itself.
    m_media = m_qt->newTrackMedia(m_track, VideoMediaType, kTimeScale, nullptr, 0);
    if (m_qt->getMoviesError() != noErr)
        throw SetupException("Unable to create video media.", 0);
    m_qt->setTrackDimensions(m_track, long(m_format.width) << 16, long(m_format.height) << 16);

    _VyDRHeader header{};
    header.version = 1;
    header.width = m_format.width;
    header.height = m_format.height;
    header.pixelFormat = m_format.pixelFormat;
    header.bytesPerPixel = m_format.bytesPerPixel;
    if (VyDRMakeImageDescription(&header, &m_description) != noErr)
        throw SetupException("Error making VyDR image description", 0);
    // The session stays open until endMediaEdits in closeFile; samples can be added in between.
    if (m_qt->beginMediaEdits(m_media) != noErr)
        throw SetupException("unable to begin media edits", 0);
    // Makes isKeyFrame choose a key frame for the first picture.
    m_frameCount = 0;
}

// Decides and resets in one step, so call it once per frame. Apart from the first and forced
// frames, the minimum distance must be reached, and then either the byte limit passed or the key
// frame rate reached. addSample counts the key frame itself: with a rate of 30, a minimum below
// that and few bytes, frames 0, 30 and 60 are key frames.
bool VyDRQTWriter::isKeyFrame()
{
    const bool key =
        m_frameCount == 0 || m_forceKeyFrame ||
        (m_framesSinceKeyFrame >= (long long)m_minFramesBetweenKeyFrames &&
         (m_bytesSinceKeyFrame > m_maxBytesBetweenKeyFrames || m_framesSinceKeyFrame >= (long long)m_keyFrameRate));
    if (key) {
        // Cleared before the sample is written, so writeFrame has to force a key frame if writing
        // fails.
        m_bytesSinceKeyFrame = 0;
        m_framesSinceKeyFrame = 0;
        m_forceKeyFrame = false;
    }
    return key;
}

// Growing may move the buffer, so call this before taking a pointer into m_sample.
void VyDRQTWriter::ensureCapacity(size_t bytes)
{
    if (m_sample.size() < bytes)
        m_sample.resize(bytes);
}

// Cuts the rectangles to whole pixels inside the frame. Their number and order stay, so the count
// in the sample still fits the list.
void VyDRQTWriter::clipRects(unsigned int count, const CGRect* rects)
{
    m_rects.resize(count);
    for (unsigned int i = 0; i < count; ++i) {
        const tagVyrRect r = VyDRClipRect(rects[i], m_format.width, m_format.height);
        m_rects[i] = CGRectMake(CGFloat(r.x), CGFloat(r.y), CGFloat(r.width), CGFloat(r.height));
    }
}

// Returns the place where the payload begins: after 2 rectangles that is 19 + 2 * 16 = 51 bytes
// in. Room is not checked here; the callers have called ensureCapacity.
unsigned char* VyDRQTWriter::writeSampleStart(uint32_t rate, unsigned long frameCount, bool key, int type,
                                              unsigned int count, const CGRect* rects)
{
    unsigned char* p = m_sample.data();
    std::memcpy(p, "SMPL", 4);
    p[4] = 0;
    putLE32(p + 5, rate);
    putLE32(p + 9, uint32_t(frameCount));
    p[13] = key ? 1 : 0;
    p[14] = uint8_t(type);
    putLE32(p + 15, count);
    p += kSampleHeaderBytes;
    for (unsigned int i = 0; i < count; ++i)
        p = putRect(p, rects[i]);
    return p;
}

size_t VyDRQTWriter::spriteBound(VyrImage* cursorImage) const
{
    size_t image = 4;
    if (cursorImage && cursorImage->pixels())
        image = std::max(image, cursorImage->byteCount());
    return 5 + 16 + 1 + 4 + 1 + 4 + image;
}

// Appends the cursor's rectangle and, if the seed changed, its image; an unchanged cursor takes 22
// bytes. A key frame carries the image regardless, so that playback can start there.
unsigned char* VyDRQTWriter::writeSprite(unsigned char* p, VyrImage* cursorImage, const CGRect& cursorRect,
                                         int cursorSeed, bool key)
{
    const bool changed = cursorSeed != m_lastCursorSeed || key;
    std::memcpy(p, "SPDT", 4);
    p[4] = 0;
    p = putRect(p + 5, cursorRect);
    *p++ = changed ? 1 : 0;
    if (changed) {
        if (cursorImage && cursorImage->pixels()) {
            const size_t length = cursorImage->byteCount();
            putLE32(p, cursorImage->pixelFormat());
            p[4] = 0;
            putLE32(p + 5, uint32_t(length));
            std::memcpy(p + 9, cursorImage->pixels(), length);
            p += 9 + length;
        } else {
            // A 1 x 1 zeroed image of format 32 in place of a missing cursor.
            putLE32(p, 32);
            p[4] = 0;
            putLE32(p + 5, 4);
            std::memset(p + 9, 0, 4);
            p += 13;
        }
        // Noted before the sample is in the movie. If adding it fails, writeCompressedFrame puts
        // the old seed back and writeFrame forces a key frame, which carries the image anyway.
        m_lastCursorSeed = cursorSeed;
    }
    return p;
}

// Copies the changed areas of the frame into m_reference. Both images are taken to have rows of
// width * bpp bytes without padding. No rectangles means no change.
void VyDRQTWriter::consolidate(VyrImage* frame, unsigned int count, const CGRect* rects)
{
    const size_t bpp = m_format.bytesPerPixel;
    const size_t pitch = size_t(m_format.width) * bpp;
    // One rectangle over the whole frame is copied in one go instead of row by row.
    if (count == 1 && rects[0].origin.x == 0 && rects[0].origin.y == 0 &&
        rects[0].size.width == CGFloat(m_format.width) && rects[0].size.height == CGFloat(m_format.height)) {
        std::memcpy(m_reference->pixels(), frame->pixels(), pitch * m_format.height);
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        const tagVyrRect r = VyDRClipRect(rects[i], m_format.width, m_format.height);
        for (int32_t y = r.y; y < r.y + r.height; ++y) {
            // In a frame 100 pixels wide at 4 bytes each, a rectangle at x = 10, y = 2 starts at 2
            // * 400 + 40 = 840.
            const size_t offset = size_t(y) * pitch + size_t(r.x) * bpp;
            std::memcpy(m_reference->pixels() + offset, frame->pixels() + offset, size_t(r.width) * bpp);
        }
    }
}

void VyDRQTWriter::addSample(size_t length, unsigned long frameCount, uint32_t rate, bool key)
{
    // Multiplied in 64 bits before dividing: 1 frame at rate 30 lasts 1000 units, at rate 7 it
    // lasts 4285, cut down from 4285.7. The callers see to it that rate is at least 1.
    long long duration = (long long)(uint64_t(uint32_t(frameCount)) * uint64_t(kTimeScale) / rate);
    // Pending trim is taken from the samples as they come, leaving each at least 1 unit. With 1500
    // units to trim and samples of 1000, the first keeps 1 and the second 501.
    if (m_trimUnits > 0 && duration > 1) {
        const long long taken = std::min(m_trimUnits, duration - 1);
        duration -= taken;
        m_trimUnits -= taken;
    }
    // No flag means a sync sample, from which a player can start.
    const unsigned long flags = key ? 0ul : (unsigned long)mediaSampleNotSync;
    long long decodeTime = 0;
    const int err = m_qt->addMediaSample2(m_media, m_sample.data(), length, duration, 0,
                                          reinterpret_cast<SampleDescription**>(m_description), 1, flags, &decodeTime);
    if (err != noErr) {
        // A full disk is said as such: the recording stops on it.
        throw VyrException(std::string(err == dskFulErr ? "The disk of the screen movie is full. " : "") + "Error " +
                           std::to_string(err) + " in QTICMVideoTrack::writeSample - AddMediaSample2, " +
                           "buffer = SMPL, size = " + std::to_string(length) +
                           ", duration = " + std::to_string(duration) + "\n");
    }
    m_bytesSinceKeyFrame += (long long)length;
    m_lastSampleLength = length;
    ++m_frameCount;
    ++m_framesSinceKeyFrame;
    if (m_recovery) {
        bool flushed = false;
        // At most one flush in two seconds, done before the recovery record is written, so that
        // the record can say whether its sample was flushed.
        if (VyrQTTrack::shouldFlush(m_lastFlush, 2)) {
            VyrQTTrack::flushDataHandler(m_qt->derefMedia(m_media));
            m_lastFlush = int(VyrQTTrack::now());
            flushed = true;
        }
        uint32_t flagWord = uint32_t(flags);
        std::vector<std::pair<void*, int>> payload{{&flagWord, 4}};
        m_recovery->writeRecoveryData(decodeTime, 1, 0, payload, nullptr, 0, flushed);
    }
}

// Calls add up: 0.05 seconds put 1500 more units on what is still to be trimmed. Zero, negative
// and NaN values are ignored.
void VyDRQTWriter::trimNextSamples(double seconds)
{
    if (seconds > 0.0)
        m_trimUnits += (long long)std::llround(seconds * double(kTimeScale));
}

bool VyDRQTWriter::endMediaAt(double seconds)
{
    // The end is now set outright, so trim that is still pending no longer applies.
    m_trimUnits = 0;
    if (!m_open || m_frameCount == 0 || !(seconds > 0.0))
        return true;
    // At least 1 unit, since a tiny positive time could round to 0. Needs the media still open, so
    // it comes before closeFile.
    return m_qt->setMediaDecodeEnd(m_media, std::max(1LL, endUnits(seconds))) == noErr;
}

long long VyDRQTWriter::endUnits(double seconds) const
{
    // The end lies on a unit of the movie's time scale too: the track's edit,
    // in that scale, then ends exactly with the media, and a last sample
    // shortened to a few units still lies inside it (readers leave out what
    // an edit does not cover).
    const long long movieScale = m_movie ? m_qt->getMovieTimeScale(m_movie) : 0;
    // With a movie scale of 600 the step is 30000 / 600 = 50 units: 1.234 seconds round to 740
    // movie units and give 37000, not 37020. If the scales do not divide evenly, the media's own
    // scale is used.
    if (movieScale > 0 && kTimeScale % movieScale == 0)
        return (long long)std::llround(seconds * double(movieScale)) * (kTimeScale / movieScale);
    return (long long)std::llround(seconds * double(kTimeScale));
}

// Compresses one picture and adds it as a sample. Pixels outside the rectangles are not copied to
// the reference, so the caller must list every area that changed since the previous call.
// frameCount is the number of frame periods the sample lasts.
void VyDRQTWriter::writeFrame(unsigned long frameCount, float frameRate, VyrImage* frame, unsigned int rectCount,
                              CGRect* rects, VyrImage* cursorImage, const CGRect& cursorRect, int cursorSeed)
{
    if (!m_open)
        throw VyrException("VyDRQTWriter::writeFrame before writeHeader");
    // Written as a negation so that NaN is refused too; the rate below is then at least 1 and can
    // be divided by.
    if (!(frameRate >= 1.0f))
        throw VyrException("VyDRQTWriter::writeFrame: frame rate below 1");
    if (!frame || !frame->pixels() || frame->width() != m_format.width || frame->height() != m_format.height ||
        frame->bytesPerPixel() != m_format.bytesPerPixel)
        throw VyrException("VyDRQTWriter::writeFrame: frame does not match the movie's format");
    if (rectCount > 0 && !rects)
        throw VyrException("VyDRQTWriter::writeFrame: no rectangles");
    // Capped because converting a larger float would be undefined. Fractions are dropped: 29.97
    // becomes 29, and a frame then lasts 1034 units.
    const uint32_t rate = frameRate >= 4294967295.0f ? 0xFFFFFFFFu : uint32_t(frameRate);
    const int type = m_strategy->compressionType();
    const bool key = isKeyFrame();

    clipRects(rectCount, rects);
    size_t length = 0;
    if (key) {
        // The reference is brought up to date first and then compressed whole, so the key frame is
        // complete even if the rectangles cover a small part.
        consolidate(frame, rectCount, m_rects.data());
        const CGRect whole = CGRectMake(0, 0, CGFloat(m_format.width), CGFloat(m_format.height));
        try {
            ensureCapacity(kSampleHeaderBytes + 16 +
                           m_strategy->maxPayloadLength(1, &whole, m_format.width, m_format.height) +
                           spriteBound(cursorImage));
            unsigned char* p = writeSampleStart(rate, frameCount, true, type, 1, &whole);
            // A copy, because compress takes a pointer to rectangles it may modify.
            CGRect one = whole;
            m_strategy->compress(m_reference, m_reference, 1, &one, true, &p);
            p = writeSprite(p, cursorImage, cursorRect, cursorSeed, true);
            length = size_t(p - m_sample.data());
        } catch (...) {
            m_forceKeyFrame = true;
            throw;
        }
    } else {
        try {
            ensureCapacity(kSampleHeaderBytes + 16 * size_t(rectCount) +
                           m_strategy->maxPayloadLength(rectCount, m_rects.data(), m_format.width, m_format.height) +
                           spriteBound(cursorImage));
            unsigned char* p = writeSampleStart(rate, frameCount, false, type, rectCount, m_rects.data());
            // The reference must still hold the previous picture here; consolidating first would
            // remove the difference to be coded.
            m_strategy->compress(frame, m_reference, rectCount, m_rects.data(), false, &p);
            p = writeSprite(p, cursorImage, cursorRect, cursorSeed, false);
            length = size_t(p - m_sample.data());
        } catch (...) {
            // The changes are kept although no sample was made: the next call lists its own
            // changes, and the forced key frame is built from the reference.
            consolidate(frame, rectCount, m_rects.data());
            m_forceKeyFrame = true;
            throw;
        }
        consolidate(frame, rectCount, m_rects.data());
    }
    try {
        addSample(length, frameCount, rate, key);
    } catch (...) {
        // The reference image already holds this frame; the next frame is a
        // key frame so that the movie does not stay stale where it changed.
        m_forceKeyFrame = true;
        throw;
    }
}

// Adds a sample whose payload is compressed already. The caller decides on key frames, and neither
// isKeyFrame nor the reference image takes part. The payload must be of the type the current
// strategy reports, as that goes into the header.
void VyDRQTWriter::writeCompressedFrame(unsigned long frameCount, float frameRate, VyrImage* frame,
                                        unsigned int rectCount, CGRect* rects, VyrImage* cursorImage,
                                        const CGRect& cursorRect, int cursorSeed, int payloadLength, void* payload,
                                        bool keyFrame)
{
    if (!m_open)
        throw VyrException("VyDRQTWriter::writeCompressedFrame before writeHeader");
    if (!(frameRate >= 1.0f))
        throw VyrException("VyDRQTWriter::writeCompressedFrame: frame rate below 1");
    if (payloadLength < 0 || (payloadLength > 0 && !payload))
        throw VyrException("VyDRQTWriter::writeCompressedFrame: bad payload");
    if (!keyFrame && rectCount > 0 && !rects)
        throw VyrException("VyDRQTWriter::writeCompressedFrame: no rectangles");
    const uint32_t rate = frameRate >= 4294967295.0f ? 0xFFFFFFFFu : uint32_t(frameRate);
    const int type = m_strategy->compressionType();
    const unsigned int count = keyFrame ? 1 : rectCount;
    if (keyFrame) {
        // A key frame has one rectangle over the whole picture, whatever rectangles were passed;
        // frame may be null and serves here for its size.
        const CGFloat w = CGFloat(frame ? frame->width() : m_format.width);
        const CGFloat h = CGFloat(frame ? frame->height() : m_format.height);
        m_rects.assign(1, CGRectMake(0, 0, w, h));
        // Works in place: the size stays 1, so the storage does not move, and the rectangle is
        // read before it is overwritten.
        clipRects(1, m_rects.data());
    } else {
        clipRects(rectCount, rects);
    }
    ensureCapacity(kSampleHeaderBytes + 16 * size_t(count) + size_t(payloadLength) + spriteBound(cursorImage));
    unsigned char* p = writeSampleStart(rate, frameCount, keyFrame, type, count, m_rects.data());
    if (payloadLength > 0)
        std::memcpy(p, payload, size_t(payloadLength));
    p += payloadLength;
    // A sample that is not added does not carry its cursor image into the
    // movie: the seed stays as it was, so the next sample carries the image.
    const int lastCursorSeed = m_lastCursorSeed;
    p = writeSprite(p, cursorImage, cursorRect, cursorSeed, keyFrame);
    try {
        addSample(size_t(p - m_sample.data()), frameCount, rate, keyFrame);
    } catch (...) {
        m_lastCursorSeed = lastCursorSeed;
        throw;
    }
}

// Ends the recording; does nothing if no movie is open. On a throw m_open stays true, so the
// destructor still closes the file and disposes the movie. Audio tracks must be finalized before
// this, as the movie is stored and disposed here.
void VyDRQTWriter::closeFile()
{
    if (!m_open)
        return;
    if (m_qt->endMediaEdits(m_media) != noErr)
        throw VyrException("error ending media edits");
    const int mediaDuration = m_qt->getMediaDuration(m_media);
    // Appends the whole media at the end of the track at normal speed (0x10000 is 1.0). Without
    // frames there is nothing to insert, yet the movie is still stored.
    if (mediaDuration > 0 &&
        m_qt->insertMediaIntoTrack(m_track, m_qt->getTrackDuration(m_track), 0, mediaDuration, 0x10000) != noErr)
        throw VyrException("error in InsertMediaIntoTrack");
    // Asks for the movie to be stored in the data fork, beside the samples.
    short resId = movieInDataForkResID;
    const int err = m_qt->addMovieResource(m_movie, m_resRefNum, &resId, nullptr);
    if (err != noErr) {
        throw VyrException("Error adding movie resource, err = " + std::to_string(err) +
                           " in VyDRQTWriter::closeFile, " + "resourceRefNum = " + std::to_string(m_resRefNum) +
                           ", sResId = " + std::to_string(resId) + "\n");
    }
    // The file is closed once the movie is in it, and the movie is disposed after that; release
    // then clears m_open, so the destructor does not repeat either step.
    m_qt->closeMovieFile(m_resRefNum);
    m_resRefNum = 0;
    m_qt->disposeMovie(m_movie);
    release();
}

Media VyDRQTWriter::media() const
{
    return m_qt->derefMedia(m_media);
}

void VyDRQTWriter::writeSampleDescription(SampleDescription** description, FILE* file)
{
    writeDescriptionBlock(description, file);
}

// Writes the tag, five 32-bit words of which the last two are width and height, the track's matrix
// and its 16-bit layer, all numbers in the host's byte order. Without a track the matrix is the
// identity and the layer 0.
void VyDRQTWriter::writeRecoveryHeader(FILE* file)
{
    std::fwrite("QTVH", 1, 4, file);
    const uint32_t values[5] = {0, 0, 0, m_format.width, m_format.height};
    std::fwrite(values, sizeof values, 1, file);
    MatrixRecord matrix;
    SetIdentityMatrix(&matrix);
    if (Track t = m_qt->derefTrack(m_track))
        GetTrackMatrix(t, &matrix);
    std::fwrite(&matrix, sizeof matrix, 1, file);
    const Track t = m_qt->derefTrack(m_track);
    const int16_t layer = t ? GetTrackLayer(t) : 0;
    std::fwrite(&layer, sizeof layer, 1, file);
}

// Call after writeHeader, as the track is made in the open movie. Tracks are numbered from 0 in
// order of creation. The writer keeps a reference until its destructor, so a caller that needs the
// track longer must retain it.
AudioTrack* VyDRQTWriter::createAudioTrack(unsigned int channels, unsigned int sampleRate, unsigned int bitsPerSample,
                                           unsigned long formatCode)
{
    QTAudioTrack* track = new QTAudioTrack(unsigned(m_audioTracks.size()), m_qt->derefMovie(m_movie), channels,
                                           sampleRate, bitsPerSample, formatCode, nullptr);
    track->retain();
    m_audioTracks.push_back(track);
    return track;
}

// Starts the audio tracks; the video media was opened by writeHeader.
void VyDRQTWriter::start()
{
    for (QTAudioTrack* t : m_audioTracks)
        t->startTrack();
}

void VyDRQTWriter::flushTrackDataToDisk()
{
    for (QTAudioTrack* t : m_audioTracks)
        t->flushTrackDataToDisk();
}

void VyDRQTWriter::finalizeTracksWithDuration(TimeRecord duration)
{
    for (QTAudioTrack* t : m_audioTracks)
        t->insertMediaIntoTrackWithDuration(duration);
}

// Finds the shortest current audio segment, in the movie's time scale so that tracks of different
// rates compare. At scale 600, 48000 units of 48000 become 600 and 66150 of 44100 become 900, so
// 600 is returned. Without audio tracks the result is the starting value 0x7FFFFFFF.
TimeRecord VyDRQTWriter::getShortestTrackTimeRecord()
{
    const TimeScale scale = m_movie ? TimeScale(m_qt->getMovieTimeScale(m_movie)) : 600;
    TimeRecord shortest{0x7FFFFFFF, scale, nullptr};
    for (QTAudioTrack* t : m_audioTracks) {
        TimeRecord r = t->getCurrentMediaSegmentTimeRecord();
        // Keeps the low 32 bits as an unsigned number, so that a value with the top bit set does
        // not count as negative and win as the shortest.
        r.value = int64_t(uint32_t(r.value));
        ConvertTimeScale(&r, scale);
        if (r.value < shortest.value)
            shortest.value = r.value;
    }
    return shortest;
}

// Gives all audio tracks the same length, that of the shortest, so that none runs on after another
// has ended.
void VyDRQTWriter::finalizeTracksWithShortestTrackMediaDuration()
{
    finalizeTracksWithDuration(getShortestTrackTimeRecord());
}
