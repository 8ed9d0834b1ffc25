// The Windows-style classes the SWF writer and reader are written against: a
// string, a file, a rectangle and a size, the device-independent bitmap header
// and a few rectangle functions.
#pragma once

#include <cstdint>
#include <string>

// A text of UTF-16 characters. Every GetBuffer must be matched by a
// ReleaseBuffer before the next GetBuffer of the same object and before its
// destruction; the destructor warns about a buffer still held.
class CString {
public:
    CString() = default;
    CString(const CString& other) : m_text(other.m_text) {}
    // Bytes read as ASCII; a text that is valid UTF-8 (a path with accented
    // letters) keeps its characters.
    CString(const char* text);  // NOLINT: implicit like the string it stands for
    virtual ~CString();

    CString& operator=(const CString& other);
    CString& operator=(const char* text);
    CString& operator+=(const CString& other);

    int GetLength() const { return static_cast<int>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    void createFromANSIString(const char* text);
    // Replaces the text with the printf-style formatted result.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Compares the two texts; case counts: -1, 0 or 1.
    int CompareNoCase(const CString& other) const;

    // A UTF-16 buffer of the first n characters, kept until ReleaseBuffer.
    char16_t* GetBuffer(int n);
    char16_t* GetBuffer() { return GetBuffer(GetLength()); }
    void ReleaseBuffer(int = -1);

    // The text as UTF-8: how paths reach the file system.
    std::string Utf8() const;
    const std::u16string& Characters() const { return m_text; }

protected:
    std::u16string m_text;
    char16_t* m_pUnicodeBuffer = nullptr;
};

// The same with an 8-bit buffer: the text as ASCII bytes, "?" for every
// character ASCII cannot hold.
class CStringA : public CString {
public:
    CStringA() = default;
    CStringA(const CString& other) : CString(other) {}  // NOLINT
    CStringA(const char* text) : CString(text) {}       // NOLINT
    ~CStringA() override;

    CStringA& operator=(const CString& other);
    CStringA& operator=(const char* text);
    CStringA& operator+=(const char* text);
    CStringA& operator+=(unsigned char character);
    CStringA& operator+=(const CString& other);

    char* GetBuffer(int = -1);
    void ReleaseBuffer(int = -1);

private:
    char* m_pBuffer = nullptr;
};

class CStringW : public CString {
public:
    using CString::CString;
};

// A file of the file system, opened with Windows-style flags.
class CFile {
public:
    enum : unsigned {
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareDenyNone = 0x0020,
        modeCreate = 0x1000,
    };
    enum : unsigned { begin = 0, current = 1, end = 2 };

    CFile() = default;
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // The folder must exist; a missing file is created (also when opened only
    // for reading). 2 read and write, else 1 write only, else read only;
    // 0x1000 empties the file once it is open.
    bool Open(const CString& path, unsigned flags);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // Bytes read (0 at the end of the file).
    unsigned Read(void* data, unsigned count);
    // 0 on success, else the system's error number.
    int Write(const void* data, unsigned count);
    uint64_t GetPosition() const;
    uint64_t GetLength() const;
    // The new position, or 0 when the seek fails.
    uint64_t Seek(long long offset, unsigned from);

private:
    int m_fd = -1;
};

struct _RECT {
    int left;
    int top;
    int right;
    int bottom;
};

class CRect : public _RECT {
public:
    CRect() : _RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : _RECT{l, t, r, b} {}
    CRect(const _RECT& r) : _RECT(r) {}  // NOLINT
    CRect& SetEmpty();
    bool IsRectEmpty() const;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    static void CopyRect(CRect* destination, const CRect* source);
};

_RECT* SetRectEmpty(_RECT* rect);
// True when (bottom - top) x (right - left) <= 0.
bool IsRectEmpty(const _RECT* rect);
int CopyRect(_RECT* destination, const _RECT* source);

class CSize {
public:
    CSize() = default;
    CSize(long width, long height) : cx(width), cy(height) {}
    long cx = 0;
    long cy = 0;
};

// The 40-byte device-independent bitmap header; a positive height means the
// rows are stored bottom row first.
#pragma pack(push, 1)
struct tagBITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
struct tagRGBQUAD {
    uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct tagBITMAPINFO {
    tagBITMAPINFOHEADER bmiHeader;
    tagRGBQUAD bmiColors[1];
};
#pragma pack(pop)
static_assert(sizeof(tagBITMAPINFOHEADER) == 40, "the bitmap header is 40 bytes");
