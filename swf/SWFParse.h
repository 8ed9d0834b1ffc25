// A small reader and patcher of uncompressed SWF files ("FWS"), over a byte
// and bit iterator on a file, and the merge that turns a recorded movie into
// the delivered one: a taller stage for the player controller, version 8, four
// variables that describe the recording and the controller's tags in frame 1,
// every tag in the long form.
#pragma once

#include <cstdint>

#include "swf/WinTypes.h"

// A read past the end of a file, or a tag that runs past it.
class CFileException {
public:
    [[noreturn]] static void ThrowErrno(int);
};

namespace SWFParse {

class ISWFIterator {
public:
    virtual ~ISWFIterator() = default;
    virtual unsigned char ReadByte() = 0;
    virtual void WriteByte(unsigned char value) = 0;
    virtual void Advance(int count) = 0;
    virtual unsigned long long GetPos() = 0;
    virtual void SetPos(unsigned long long position) = 0;
    virtual void ReadBytes(unsigned long long position, unsigned char* data, int count) = 0;
    virtual void WriteBytes(unsigned long long position, const unsigned char* data, int count) = 0;
    virtual void AppendBytes(const unsigned char* data, int count);

    // n bits, most significant first.
    uint32_t ReadBits(int n);
    // One bit, most significant first; the eighth writes the byte.
    void WriteBit(int bit);
    ISWFIterator& operator>>(unsigned short& value);
    ISWFIterator& operator>>(unsigned int& value);
    ISWFIterator& operator<<(unsigned short value);
    ISWFIterator& operator<<(unsigned int value);

protected:
    unsigned char m_bitBuffer = 0;
    int m_bitPosition = 0;
    bool m_writeMode = false;
};

// A bit field of a given width, sign-extended (int) or not.
template <class T> struct VB {
    static T Read(ISWFIterator& it, int bits);
};

class CFileSource : public ISWFIterator {
public:
    CFileSource() = default;
    ~CFileSource() override;
    // Opens with CFile's flags; `write` sets write mode.
    bool Open(const CString& path, unsigned flags, bool write);

    unsigned char ReadByte() override;
    void WriteByte(unsigned char value) override;
    void Advance(int count) override;
    unsigned long long GetPos() override;
    void SetPos(unsigned long long position) override;
    void ReadBytes(unsigned long long position, unsigned char* data, int count) override;
    void WriteBytes(unsigned long long position, const unsigned char* data, int count) override;

    // The file's length as a 32-bit little-endian number at byte 4.
    void UpdateFileLength();
    void Close();
    unsigned long long Length() { return m_file.GetLength(); }

private:
    void flushPartialByte();

    CFile m_file;
};

struct SWFRect {
    int32_t xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    void Read(ISWFIterator& it);
    // Always with 31-bit fields.
    void Write(ISWFIterator& it) const;
};

struct SWFHeader {
    unsigned char signature[3] = {0, 0, 0};
    unsigned char version = 0;
    uint32_t fileLength = 0;
    SWFRect frame;
    uint16_t frameRate = 0;  // 8.8 fixed point
    uint16_t frameCount = 0;
    void Read(ISWFIterator& it);
    void Write(ISWFIterator& it) const;
    bool IsUncompressed() const { return signature[0] == 'F' && signature[1] == 'W' && signature[2] == 'S'; }
};

using TagCallback = void (*)(ISWFIterator&, int code, int length, unsigned long long data);
using FrameCallback = void (*)(ISWFIterator& output, int frameNumber, void* data);
using HeaderCallback = void (*)(SWFHeader& header, void* data);

struct SWFTagCallback {
    int code = 0;
    int length = 0;
    unsigned long long data = 0;
    TagCallback tagCallback = nullptr;
    TagCallback actionCallback = nullptr;
};

// Walks the tags from the iterator's position up to and including the End
// tag. A tag that runs past the end of the file raises CFileException.
void LoopThroughTags(ISWFIterator& it, TagCallback tagCallback, TagCallback actionCallback, unsigned long long data);
// 1 when the file is an uncompressed SWF and was walked, else 0.
int ParseSWF(const CString& path, int writable, TagCallback tagCallback, TagCallback actionCallback,
             unsigned long long data);
// Copies input to output tag by tag, every tag in the long form, calling the
// frame callback before every ShowFrame (frames counted from 1) and the
// header callback on the header before it is written. 1 or 0.
int InjectSWFCode(const CString& input, const CString& output, FrameCallback frameCallback, void* data,
                  HeaderCallback headerCallback);
// The frame size in pixels, or (0, 0).
CSize GetSWFDimensions(const CString& path, int);

}  // namespace SWFParse

struct QuelfarSWFMergingData {
    int controllerHeight = 0;
    SWFParse::SWFHeader header;
    CString controllerFile;
    int styleWrapper = 0;
};

// 1 merged, 0 failed. A controller that cannot be read as an uncompressed
// SWF contributes nothing; the merge goes on without it.
int QuelfarMergeSWFs(const CString& controller, const CString& working, const CString& output, int controllerHeight,
                     bool branding);
void ModHeader(SWFParse::SWFHeader& header, void* data);
void AddCodeToFrame(SWFParse::ISWFIterator& output, int frameNumber, void* data);
void AddCodeToFrames(SWFParse::ISWFIterator& input, int code, int length, unsigned long long data);
void AddControllerTags(SWFParse::ISWFIterator& input, int code, int length, unsigned long long data);
