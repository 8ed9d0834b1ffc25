/*
 * Reads, walks and rewrites uncompressed SWF files tag by tag, and merges a player controller into
 * a movie. CFileSource supplies bytes and bits from a file, LoopThroughTags steps over the tags
 * and calls back for each, and InjectSWFCode uses it to copy a movie while a frame callback adds
 * tags of its own. QuelfarMergeSWFs is built on that: ModHeader enlarges the header first, then
 * AddCodeToFrame writes variables and the controller's tags into frame 1. Read and write failures
 * travel as CFileException, and the entry points turn them into 0 or an empty size.
 */
#include "swf/SWFParse.h"

#include <unistd.h>

#include <vector>

#include "platform/foundation/SystemLog.h"
#include "swf/SWFRecords.h"

// The error number is dropped, so a handler learns only that something failed, not what.
void CFileException::ThrowErrno(int)
{
    throw CFileException();
}

namespace SWFParse {

// WriteBytes puts the file position back where it was, so the advance is what makes successive
// appends follow one another.
void ISWFIterator::AppendBytes(const unsigned char* data, int count)
{
    WriteBytes(GetPos(), data, count);
    Advance(count);
}

// Takes bits from the most significant end and fetches a new byte only when the previous one is
// used up. Five bits of 0x78 (01111000) give 15, and the next three give 0. Asking for 0 bits
// reads nothing and returns 0.
uint32_t ISWFIterator::ReadBits(int n)
{
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        if (m_bitPosition == 0) {
            m_bitBuffer = ReadByte();
        }
        value = (value << 1) | ((m_bitBuffer >> (7 - m_bitPosition)) & 1u);
        m_bitPosition = (m_bitPosition + 1) % 8;
    }
    return value;
}

void ISWFIterator::WriteBit(int bit)
{
    m_bitBuffer = static_cast<unsigned char>(m_bitBuffer | ((bit ? 1 : 0) << (7 - m_bitPosition)));
    if (++m_bitPosition == 8) {
        // The buffer and position are cleared before WriteByte, because CFileSource::WriteByte
        // first flushes pending bits and would otherwise write this byte twice.
        const unsigned char byte = m_bitBuffer;
        m_bitBuffer = 0;
        m_bitPosition = 0;
        WriteByte(byte);
    }
}

ISWFIterator& ISWFIterator::operator>>(unsigned short& value)
{
    // Two separate statements fix the order of the reads; within one expression the compiler could
    // evaluate them in either order.
    const unsigned char low = ReadByte();
    const unsigned char high = ReadByte();
    value = static_cast<unsigned short>(low | high << 8);
    return *this;
}

ISWFIterator& ISWFIterator::operator>>(unsigned int& value)
{
    unsigned short low = 0, high = 0;
    *this >> low >> high;
    value = low | static_cast<unsigned int>(high) << 16;
    return *this;
}

ISWFIterator& ISWFIterator::operator<<(unsigned short value)
{
    WriteByte(static_cast<unsigned char>(value));
    WriteByte(static_cast<unsigned char>(value >> 8));
    return *this;
}

ISWFIterator& ISWFIterator::operator<<(unsigned int value)
{
    return *this << static_cast<unsigned short>(value) << static_cast<unsigned short>(value >> 16);
}

// Extends the sign of a field narrower than 32 bits: with 5 bits, 11101 is raw 29 and becomes -3.
// A width of 32 is left alone, since its sign bit is already in place and shifting by 32 is
// undefined.
template <> int VB<int>::Read(ISWFIterator& it, int bits)
{
    const uint32_t raw = it.ReadBits(bits);
    if (bits > 0 && bits < 32 && (raw >> (bits - 1)) & 1u) {
        return static_cast<int>(raw | ~((1u << bits) - 1));
    }
    return static_cast<int>(raw);
}

template <> unsigned int VB<unsigned int>::Read(ISWFIterator& it, int bits)
{
    return it.ReadBits(bits);
}

// Lets the early returns and exceptions in the functions below release the file without closing it
// themselves.
CFileSource::~CFileSource()
{
    Close();
}

bool CFileSource::Open(const CString& path, unsigned flags, bool write)
{
    // Reading and writing share the bit position, so this flag tells flushPartialByte whether a
    // partial byte is waiting for output or was merely read in part.
    m_writeMode = write;
    return m_file.Open(path, flags);
}

// Pads the unfinished byte with zero bits and writes it. The state is cleared before the write, so
// a failing write is not repeated by a later call from Close.
void CFileSource::flushPartialByte()
{
    if (m_writeMode && m_bitPosition != 0) {
        const unsigned char byte = m_bitBuffer;
        m_bitBuffer = 0;
        m_bitPosition = 0;
        if (m_file.Write(&byte, 1) != 0) {
            CFileException::ThrowErrno(0);
        }
    }
}

unsigned char CFileSource::ReadByte()
{
    unsigned char byte = 0;
    if (m_file.Read(&byte, 1) != 1) {
        CFileException::ThrowErrno(0);
    }
    // Forgets the bits left of the previous byte, so whole-byte reads after a bit field start on
    // the next byte boundary, as SWF expects after a rectangle.
    m_bitPosition = 0;
    return byte;
}

void CFileSource::WriteByte(unsigned char value)
{
    flushPartialByte();
    if (m_file.Write(&value, 1) != 0) {
        CFileException::ThrowErrno(0);
    }
    m_bitBuffer = 0;
    m_bitPosition = 0;
}

void CFileSource::Advance(int count)
{
    // Pending bits belong to the old position and have to go out before the move.
    flushPartialByte();
    m_file.Seek(count, CFile::current);
}

unsigned long long CFileSource::GetPos()
{
    return m_file.GetPosition();
}

void CFileSource::SetPos(unsigned long long position)
{
    flushPartialByte();
    m_file.Seek(static_cast<long long>(position), CFile::begin);
}

// Reads from an absolute position and restores the current one, even when the read comes up short
// and throws. Callers can therefore look at a tag body without losing their place.
void CFileSource::ReadBytes(unsigned long long position, unsigned char* data, int count)
{
    const unsigned long long at = m_file.GetPosition();
    m_file.Seek(static_cast<long long>(position), CFile::begin);
    const unsigned got = m_file.Read(data, static_cast<unsigned>(count));
    m_file.Seek(static_cast<long long>(at), CFile::begin);
    if (got != static_cast<unsigned>(count)) {
        CFileException::ThrowErrno(0);
    }
}

// Patches bytes at an absolute position without moving the current one; UpdateFileLength depends
// on this, and AppendBytes makes up for it.
void CFileSource::WriteBytes(unsigned long long position, const unsigned char* data, int count)
{
    flushPartialByte();
    const unsigned long long at = m_file.GetPosition();
    m_file.Seek(static_cast<long long>(position), CFile::begin);
    const int rc = m_file.Write(data, static_cast<unsigned>(count));
    m_file.Seek(static_cast<long long>(at), CFile::begin);
    if (rc != 0) {
        CFileException::ThrowErrno(rc);
    }
}

void CFileSource::UpdateFileLength()
{
    // Flushing first makes a last partial byte count towards the length.
    flushPartialByte();
    const uint64_t length = m_file.GetLength();
    const unsigned char bytes[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                    static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    // The length field follows the 3-byte signature and the version byte, hence offset 4. It is
    // little-endian: 0x12345 is stored as 45 23 01 00.
    WriteBytes(4, bytes, 4);
}

void CFileSource::Close()
{
    if (m_file.IsOpen()) {
        // Close also runs from the destructor, where an escaping exception would end the program,
        // so a failed flush is swallowed here.
        try {
            flushPartialByte();
        } catch (const CFileException&) {
        }
        m_file.Close();
    }
}

void SWFRect::Read(ISWFIterator& it)
{
    // The first 5 bits give the width of the four signed fields that follow. Their order is both x
    // values, then both y values.
    const int bits = static_cast<int>(it.ReadBits(5));
    xmin = VB<int>::Read(it, bits);
    xmax = VB<int>::Read(it, bits);
    ymin = VB<int>::Read(it, bits);
    ymax = VB<int>::Read(it, bits);
}

// Uses the widest field, 31 bits, whatever the values are, so the size never depends on them: 5 +
// 4 * 31 = 129 bits, which the next byte write pads to 17 bytes. Values must fit in 31 signed
// bits.
void SWFRect::Write(ISWFIterator& it) const
{
    for (int i = 4; i >= 0; --i) {
        it.WriteBit((31 >> i) & 1);
    }
    for (int32_t v : {xmin, xmax, ymin, ymax}) {
        for (int i = 30; i >= 0; --i) {
            it.WriteBit((static_cast<uint32_t>(v) >> i) & 1u);
        }
    }
}

void SWFHeader::Read(ISWFIterator& it)
{
    for (unsigned char& c : signature) {
        c = it.ReadByte();
    }
    version = it.ReadByte();
    unsigned int length = 0;
    it >> length;
    fileLength = length;
    frame.Read(it);
    unsigned short rate = 0, count = 0;
    it >> rate >> count;
    // Kept in 8.8 fixed point as stored: 24 frames per second is 6144.
    frameRate = rate;
    frameCount = count;
}

void SWFHeader::Write(ISWFIterator& it) const
{
    for (unsigned char c : signature) {
        it.WriteByte(c);
    }
    it.WriteByte(version);
    // Still the length that was read. Once tags have been added it is out of date until
    // UpdateFileLength overwrites it.
    it << static_cast<unsigned int>(fileLength);
    frame.Write(it);
    it << static_cast<unsigned short>(frameRate) << static_cast<unsigned short>(frameCount);
}

namespace {

// The end of the file, to refuse a tag that claims more than is there.
unsigned long long fileEnd(ISWFIterator& it)
{
    if (auto* source = dynamic_cast<CFileSource*>(&it)) {
        return source->Length();
    }
    // No end is known for other iterators, so the largest value switches the bounds check off for
    // them.
    return ~0ull;
}

}  // namespace

// Calls tagCallback for each tag, the End tag included, and actionCallback for each action of a
// DoAction tag. Either may be null. Callbacks may leave the iterator anywhere, because the
// position is set again after each one. Returns after the End tag and throws if a tag does not fit
// in the file.
void LoopThroughTags(ISWFIterator& it, TagCallback tagCallback, TagCallback actionCallback, unsigned long long data)
{
    const unsigned long long end = fileEnd(it);
    for (;;) {
        unsigned short header = 0;
        it >> header;
        // The upper 10 bits are the tag code and the lower 6 the length: 67 is code 1 with 3
        // bytes. A length of 63 means that the real one follows in 32 bits.
        const int code = header / 64;
        unsigned int length = header % 64;
        if (length == 63) {
            it >> length;
        }
        const unsigned long long body = it.GetPos();
        // The sum is 64 bits wide, so a huge length cannot wrap around it. The second test keeps
        // the length valid for the callbacks, which take it as an int.
        if (body + length > end || length > 0x7FFFFFFFu) {
            CFileException::ThrowErrno(0);
        }
        if (tagCallback != nullptr) {
            tagCallback(it, code, static_cast<int>(length), data);
        }
        if (code == kTagDoAction && actionCallback != nullptr) {
            if (tagCallback != nullptr) {
                // The tag callback may have read the body, so the actions start again from its
                // beginning.
                it.SetPos(body);
            }
            for (;;) {
                const unsigned char action = it.ReadByte();
                unsigned short actionLength = 0;
                // Only action codes from 0x80 up carry a length and data; lower ones are a single
                // byte.
                if (action >= 0x80) {
                    it >> actionLength;
                }
                const unsigned long long actionBody = it.GetPos();
                if (action == 0) {
                    break;
                }
                actionCallback(it, action, actionLength, data);
                it.SetPos(actionBody + actionLength);
            }
        }
        it.SetPos(body + length);
        if (code == 0) {
            return;
        }
    }
}

// Returns 1 only if the header is uncompressed and the walk reaches the End tag. With both
// callbacks null it serves as a plain check of the file, which is how AddCodeToFrame uses it
// first.
int ParseSWF(const CString& path, int writable, TagCallback tagCallback, TagCallback actionCallback,
             unsigned long long data)
{
    try {
        CFileSource source;
        if (!source.Open(path, writable ? 0x22 : 0x20, false)) {
            return 0;
        }
        SWFHeader header;
        header.Read(source);
        if (!header.IsUncompressed()) {
            return 0;
        }
        LoopThroughTags(source, tagCallback, actionCallback, data);
        return 1;
    } catch (const CFileException&) {
        return 0;
    }
}

namespace {

// Travels through the integer data argument of LoopThroughTags and back in AddCodeToFrames. It
// lives on the stack of InjectSWFCode, which outlasts the walk.
struct InjectState {
    ISWFIterator* output;
    FrameCallback frameCallback;
    void* data;
    int frameNumber;
};

// Copies the tag whose body the input is at to the output, with a long header.
void copyTag(ISWFIterator& input, ISWFIterator& output, int code, int length)
{
    std::vector<unsigned char> body(static_cast<size_t>(length));
    if (length > 0) {
        input.ReadBytes(input.GetPos(), body.data(), length);
    }
    // The low six bits are set to 63, so even an empty tag gets the 32-bit length: ShowFrame, code
    // 1, becomes 127 followed by a zero length.
    output << static_cast<unsigned short>(code * 64 + 63) << static_cast<unsigned int>(length);
    if (length > 0) {
        output.AppendBytes(body.data(), length);
    }
}

}  // namespace

// Copies a movie and lets the callbacks change its header and add tags. On a return of 0 the
// output may already exist and hold only part of the movie.
int InjectSWFCode(const CString& input, const CString& output, FrameCallback frameCallback, void* data,
                  HeaderCallback headerCallback)
{
    try {
        CFileSource in;
        if (!in.Open(input, 0x20, false)) {
            return 0;
        }
        CFileSource out;
        if (!out.Open(output, 0x1022, true)) {
            return 0;
        }
        SWFHeader header;
        header.Read(in);
        // Runs before the header is written, so the callback's changes reach the output.
        if (headerCallback != nullptr) {
            headerCallback(header, data);
        }
        if (!header.IsUncompressed()) {
            return 0;
        }
        header.Write(out);
        InjectState state{&out, frameCallback, data, 1};
        LoopThroughTags(in, AddCodeToFrames, nullptr, reinterpret_cast<unsigned long long>(&state));
        // Has to wait until the End tag is copied, since only then is the final size known.
        out.UpdateFileLength();
        out.Close();
        in.Close();
        return 1;
    } catch (const CFileException&) {
        return 0;
    }
}

CSize GetSWFDimensions(const CString& path, int)
{
    try {
        CFileSource source;
        if (!source.Open(path, 0x20, false)) {
            return CSize(0, 0);
        }
        SWFHeader header;
        header.Read(source);
        if (!header.IsUncompressed()) {
            return CSize(0, 0);
        }
        // Converts twips to whole pixels and drops any fraction: a width of 11000 twips gives 550.
        return CSize((header.frame.xmax - header.frame.xmin) / 20, (header.frame.ymax - header.frame.ymin) / 20);
    } catch (const CFileException&) {
        return CSize(0, 0);
    }
}

}  // namespace SWFParse

using namespace SWFParse;

void AddCodeToFrames(ISWFIterator& input, int code, int length, unsigned long long data)
{
    InjectState* state = reinterpret_cast<InjectState*>(data);
    if (code == kTagShowFrame) {
        // The callback writes before ShowFrame is copied, so its tags belong to the frame about to
        // be shown. Frame numbers start at 1.
        if (state->frameCallback != nullptr) {
            state->frameCallback(*state->output, state->frameNumber, state->data);
        }
        ++state->frameNumber;
    }
    copyTag(input, *state->output, code, length);
}

void AddControllerTags(ISWFIterator& input, int code, int length, unsigned long long data)
{
    // The remaining tags land inside a frame of another movie. A copied End would cut that movie
    // short, and a copied ShowFrame would add frames to it, so everything the controller defines
    // collapses into one frame.
    if (code == kTagEnd || code == kTagShowFrame || code == kTagFileAttributes) {
        return;
    }
    copyTag(input, *reinterpret_cast<ISWFIterator*>(data), code, length);
}

// The merging data is shared by both callbacks: ModHeader stores the changed header in it, and
// AddCodeToFrame reads that header later.
int QuelfarMergeSWFs(const CString& controller, const CString& working, const CString& output, int controllerHeight,
                     bool branding)
{
    QuelfarSWFMergingData data;
    data.controllerHeight = controllerHeight;
    data.controllerFile = controller;
    data.styleWrapper = branding ? 0 : 6;
    return InjectSWFCode(working, output, AddCodeToFrame, &data, ModHeader);
}

void ModHeader(SWFHeader& header, void* data)
{
    QuelfarSWFMergingData* merging = static_cast<QuelfarSWFMergingData*>(data);
    header.version = 8;
    // Adds a strip for the controller below the movie, converting its height from pixels to twips.
    header.frame.ymax += merging->controllerHeight * 20;
    merging->header = header;
}

void AddCodeToFrame(ISWFIterator& output, int frameNumber, void* data)
{
    if (frameNumber != 1) {
        return;
    }
    const QuelfarSWFMergingData* merging = static_cast<const QuelfarSWFMergingData*>(data);
    const SWFRect& frame = merging->header.frame;
    const float width = static_cast<float>(frame.xmax - frame.xmin) / 20.0f;
    // The stored frame already includes the controller, so its height is taken off again: 8600
    // twips with a controller of 30 pixels gives 430 - 30 = 400.
    const float height =
        static_cast<float>(frame.ymax - frame.ymin) / 20.0f - static_cast<float>(merging->controllerHeight);
    const std::pair<const char*, float> variables[] = {
        {"width", width},
        {"height", height},
        {"fps", static_cast<float>(merging->header.frameRate) / 256.0f},
        {"styleWrapper", static_cast<float>(merging->styleWrapper)},
    };
    FSWFStream scratch;
    for (const auto& [name, value] : variables) {
        // Each DoAction in the long form, like every other tag of the movie.
        FSWFStream tag;
        FMySetVariable<float>(new FString(name), value).WriteToSWFStream(&tag);
        const std::vector<uint8_t>& bytes = tag.Memory();
        FSWFStream body;
        // Drops the two-byte tag header so that AppendTag can write a long one. This holds only
        // while the tag is in short form, with a body below 63 bytes.
        body.WriteBytes(bytes.data() + 2, bytes.size() - 2);
        scratch.AppendTag(kTagDoAction, static_cast<uint32_t>(body.Size()), &body, true);
    }
    const std::vector<uint8_t>& bytes = scratch.Memory();
    // The variables go out ahead of the controller's tags, so they are set before its DoAction
    // code runs in the same frame.
    output.AppendBytes(bytes.data(), static_cast<int>(bytes.size()));

    // A controller that cannot be walked whole contributes nothing, so that a
    // damaged file never leaves half of its tags in the movie.
    if (merging->controllerFile.IsEmpty() || ::access(merging->controllerFile.Utf8().c_str(), R_OK) != 0 ||
        ParseSWF(merging->controllerFile, 0, nullptr, nullptr, 0) == 0) {
        PlatformFoundation::SystemLog("SWF merge: the player controller \"%s\" cannot be read; the movie is "
                                      "written without it",
                                      merging->controllerFile.Utf8().c_str());
        return;
    }
    // The second pass does the copying, after the first has shown that the file can be walked to
    // its end. AddControllerTags casts the argument back to ISWFIterator, so exactly that pointer
    // type must be passed.
    ParseSWF(merging->controllerFile, 0, AddControllerTags, nullptr, reinterpret_cast<unsigned long long>(&output));
}
