// Text media: text samples with their style and encoding, added through the
// media's handler.
#include "platform/quicktime/MovieRecords.h"

#include "platform/quicktime/AtomWriter.h"

#include <cstring>
#include <mutex>

using namespace qtmovie;
using qtfile::AtomWriter;

// Keeps one encoding per media, under the movie's lock. TextMediaAddTextSample reads it at each
// call, so a new value affects only samples added afterwards.
OSErr TextMediaSetTextSampleData(MediaHandler mh, void* data, OSType dataType)
{
    if (!mh || !data)
        return setErr(paramErr);
    if (dataType != FourCC("encd"))
        return setErr(paramErr);
    MediaRecord* md = mh->media;
    std::lock_guard<std::mutex> lock(md->track->movie->mutex);
    // No size is passed in, so data must point to at least sizeof(md->textEncoding) readable
    // bytes.
    std::memcpy(&md->textEncoding, data, sizeof(md->textEncoding));
    md->hasTextEncoding = true;
    return setErr(noErr);
}

OSErr TextMediaAddTextSample(MediaHandler mh, Ptr text, unsigned long size, short fontNumber, short fontSize,
                             uint8_t textFace, RGBColor* textColor, RGBColor* backColor, short textJustification,
                             Rect* textBox, long displayFlags, TimeValue /*scrollDelay*/, short /*hiliteStart*/,
                             short /*hiliteEnd*/, RGBColor* /*rgbHiliteColor*/, TimeValue duration,
                             TimeValue* sampleTime)
{
    // The length goes into a 16-bit prefix, hence the 0xFFFF limit. Null text is accepted when
    // size is 0 and gives an empty sample.
    if (!mh || (!text && size > 0) || size > 0xFFFF || duration < 0)
        return setErr(paramErr);
    MediaRecord* md = mh->media;
    if (md->type != TextMediaType)
        return setErr(invalidMedia);
    bool hasEncoding;
    uint32_t encoding;
    {
        // One lock covers both reads, so the flag and the value belong together; it is released
        // before AddMediaSample2 is called.
        std::lock_guard<std::mutex> lock(md->track->movie->mutex);
        hasEncoding = md->hasTextEncoding;
        encoding = md->textEncoding;
    }
    // Cleared memory matters: fields not set below, such as defaultTextBox when textBox is null,
    // stay zero.
    Handle h = NewHandleClear(long(sizeof(TextDescription)));
    if (!h)
        return setErr(memFullErr);
    TextDescription* d = reinterpret_cast<TextDescription*>(*h);
    d->descSize = int32_t(sizeof(TextDescription));
    d->dataFormat = TextMediaType;
    d->dataRefIndex = 1;
    d->displayFlags = int32_t(displayFlags);
    d->textJustification = textJustification;
    d->bgColor = backColor ? *backColor : RGBColor{0xFFFF, 0xFFFF, 0xFFFF};
    if (textBox)
        d->defaultTextBox = *textBox;
    d->defaultStyle.scrpFont = fontNumber;
    d->defaultStyle.scrpFace = textFace;
    d->defaultStyle.scrpSize = fontSize;
    d->defaultStyle.scrpColor = textColor ? *textColor : RGBColor{0, 0, 0};

    AtomWriter sample;
    // The prefix counts the text alone, not the encoding atom after it: 5 bytes of text with an
    // encoding give 2 + 5 + 12 = 19 bytes, and the prefix holds 5.
    sample.u16(uint16_t(size));
    if (size > 0)
        sample.append(text, size);
    if (hasEncoding) {
        // The atom's size includes its own head: 4 for size, 4 for type, 4 for the encoding.
        sample.u32(12);
        sample.fourcc("encd");
        sample.u32(encoding);
    }
    TimeValue64 decodeTime = 0;
    OSErr err = AddMediaSample2(md, sample.bytes.data(), sample.size(), duration, 0,
                                reinterpret_cast<SampleDescriptionHandle>(h), 1, 0, &decodeTime);
    // Disposed of before err is checked, so a failed add does not leak the description.
    DisposeHandle(h);
    // On failure the caller's sampleTime is left untouched.
    if (err == noErr && sampleTime)
        *sampleTime = low32(decodeTime);
    return setErr(err);
}
