/*
 * Keeps text as UTF-16 and does file work through POSIX calls behind Windows-style classes. Byte
 * text enters a string through decode, whether by construction, assignment or Format, and leaves
 * as UTF-8 from Utf8 or as a separately allocated copy from GetBuffer. That copy belongs to the
 * object until ReleaseBuffer or the destructor frees it, and what a caller writes into it is not
 * carried back into the text. CFile keeps its state in one descriptor, where -1 means closed, and
 * its paths go through Utf8. The rectangle methods forward to the free functions at the end.
 */
#include "swf/WinTypes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/foundation/SystemLog.h"

namespace {

// UTF-8 when the bytes are valid UTF-8, else each byte as one character.
std::u16string decode(const char* text)
{
    std::u16string out;
    if (text == nullptr) {
        return out;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    bool valid = true;
    while (*p != 0) {
        uint32_t c = *p;
        // The lead byte tells how many continuation bytes follow; -1 marks a byte that cannot
        // start a character, such as 0x80 or 0xFF.
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0) {
            valid = false;
            break;
        }
        // Strips the length marker from the lead byte. For C3 A9, extra is 1, the mask is 0x1F and
        // c becomes 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
        c &= extra == 0 ? 0x7F : (0x3F >> extra);
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            // The terminating zero fails this test too, so a sequence cut short at the end of the
            // text stops here and is not read past.
            if ((*p & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            c = (c << 6) | (*p & 0x3F);
        }
        if (!valid) {
            break;
        }
        // UTF-16 needs two units from here on: 0x1F600 less 0x10000 is 0xF600, which gives 0xD83D
        // and 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    if (!valid) {
        // Drops what was decoded before the bad byte, so the text is read in one way throughout
        // and not half as UTF-8, half byte by byte.
        out.clear();
        for (p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
            out.push_back(*p);
        }
    }
    return out;
}

}  // namespace

CString::CString(const char* text) : m_text(decode(text)) {}

CString::~CString()
{
    if (m_pUnicodeBuffer != nullptr) {
        PlatformFoundation::SystemLog("*** Warning: CString m_pUnicodeBuffer not released! Releasing in destructor");
        delete[] m_pUnicodeBuffer;
    }
}

CString& CString::operator=(const CString& other)
{
    // Only the text is copied; a buffer handed out by either object stays with that object.
    m_text = other.m_text;
    return *this;
}

CString& CString::operator=(const char* text)
{
    createFromANSIString(text);
    return *this;
}

CString& CString::operator+=(const CString& other)
{
    m_text += other.m_text;
    return *this;
}

void CString::createFromANSIString(const char* text)
{
    m_text = decode(text);
}

void CString::Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The measuring pass uses up the list it is given, so it gets a copy and the writing pass gets
    // the original.
    va_list copy;
    va_copy(copy, arguments);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // The measured length leaves out the terminator, hence the extra byte. An empty result or a
    // formatting error leaves a single zero, so the text becomes empty.
    std::vector<char> buffer(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) {
        std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    }
    va_end(arguments);
    createFromANSIString(buffer.data());
}

int CString::CompareNoCase(const CString& other) const
{
    // compare promises only a sign, which the next line narrows to -1, 0 or 1.
    const int c = m_text.compare(other.m_text);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

char16_t* CString::GetBuffer(int n)
{
    // At most the existing text is copied, while the buffer has room for n units and a terminator,
    // all zeroed first. GetBuffer(10) on "abc" gives 3 characters and 8 zeros; a negative n gives
    // one zero.
    const size_t count = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), m_text.size());
    delete[] m_pUnicodeBuffer;
    m_pUnicodeBuffer = new char16_t[static_cast<size_t>(n > 0 ? n : 0) + 1]();
    std::copy(m_text.begin(), m_text.begin() + static_cast<std::ptrdiff_t>(count), m_pUnicodeBuffer);
    return m_pUnicodeBuffer;
}

void CString::ReleaseBuffer(int)
{
    delete[] m_pUnicodeBuffer;
    m_pUnicodeBuffer = nullptr;
}

std::string CString::Utf8() const
{
    std::string out;
    for (size_t i = 0; i < m_text.size(); ++i) {
        uint32_t c = m_text[i];
        // A high half is joined only with a low half right after it. 0xD83D, 0xDE00 becomes
        // 0x10000 + 0xF400 + 0x200 = 0x1F600, and the ++i keeps the second half from being written
        // again.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < m_text.size() && m_text[i + 1] >= 0xDC00 && m_text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (m_text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

CStringA::~CStringA()
{
    if (m_pBuffer != nullptr) {
        PlatformFoundation::SystemLog("*** Warning: CStringA buffer not released! Releasing in destructor");
        delete[] m_pBuffer;
    }
}

CStringA& CStringA::operator=(const CString& other)
{
    CString::operator=(other);
    return *this;
}

CStringA& CStringA::operator=(const char* text)
{
    CString::operator=(text);
    return *this;
}

CStringA& CStringA::operator+=(const char* text)
{
    m_text += decode(text);
    return *this;
}

CStringA& CStringA::operator+=(unsigned char character)
{
    // Appended as one character without decode, so 0xE9 becomes U+00E9 and is not taken for the
    // start of a UTF-8 sequence.
    m_text.push_back(character);
    return *this;
}

CStringA& CStringA::operator+=(const CString& other)
{
    CString::operator+=(other);
    return *this;
}

char* CStringA::GetBuffer(int)
{
    delete[] m_pBuffer;
    m_pBuffer = new char[m_text.size() + 1];
    for (size_t i = 0; i < m_text.size(); ++i) {
        // One byte for each UTF-16 unit, so a character stored as two units gives two question
        // marks.
        m_pBuffer[i] = m_text[i] < 0x80 ? static_cast<char>(m_text[i]) : '?';
    }
    m_pBuffer[m_text.size()] = '\0';
    return m_pBuffer;
}

void CStringA::ReleaseBuffer(int)
{
    delete[] m_pBuffer;
    m_pBuffer = nullptr;
}

CFile::~CFile()
{
    Close();
}

bool CFile::Open(const CString& path, unsigned flags)
{
    // Gives up the earlier descriptor first; a failed Open therefore leaves the object closed.
    Close();
    const std::string name = path.Utf8();
    const size_t slash = name.find_last_of('/');
    // "a/b.swf" gives "a", "b.swf" gives ".", and "/b.swf" gives "/", where the plain cut would
    // leave an empty name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    struct stat info;
    if (name.empty() || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    const int access = (flags & modeReadWrite) ? O_RDWR : (flags & modeWrite) ? O_WRONLY : O_RDONLY;
    m_fd = ::open(name.c_str(), access | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        return false;
    }
    // Needs a write mode beside it: ftruncate refuses a descriptor opened for reading only, and
    // Open then fails.
    if ((flags & modeCreate) && ::ftruncate(m_fd, 0) != 0) {
        Close();
        return false;
    }
    return true;
}

void CFile::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

unsigned CFile::Read(void* data, unsigned count)
{
    unsigned done = 0;
    // One read may return less than asked, so it repeats until count is reached, the file ends or
    // an error occurs. Bytes read before an error are still reported.
    while (m_fd >= 0 && done < count) {
        const ssize_t n = ::read(m_fd, static_cast<char*>(data) + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<unsigned>(n);
    }
    return done;
}

int CFile::Write(const void* data, unsigned count)
{
    if (m_fd < 0) {
        return EBADF;
    }
    unsigned done = 0;
    while (done < count) {
        const ssize_t n = ::write(m_fd, static_cast<const char*>(data) + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it. Earlier parts of the
            // data may already be in the file when an error is returned.
            return n < 0 ? errno : EIO;
        }
        done += static_cast<unsigned>(n);
    }
    return 0;
}

uint64_t CFile::GetPosition() const
{
    const off_t at = m_fd >= 0 ? ::lseek(m_fd, 0, SEEK_CUR) : -1;
    return at < 0 ? 0 : static_cast<uint64_t>(at);
}

uint64_t CFile::GetLength() const
{
    struct stat info;
    return m_fd >= 0 && ::fstat(m_fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

uint64_t CFile::Seek(long long offset, unsigned from)
{
    const int whence = from == current ? SEEK_CUR : from == end ? SEEK_END : SEEK_SET;
    const off_t at = m_fd >= 0 ? ::lseek(m_fd, offset, whence) : -1;
    // 0 is also the result of a successful seek to the start.
    return at < 0 ? 0 : static_cast<uint64_t>(at);
}

CRect& CRect::SetEmpty()
{
    SetRectEmpty(this);
    return *this;
}

bool CRect::IsRectEmpty() const
{
    // The leading :: is needed because the member's own name hides the free function here.
    return ::IsRectEmpty(this);
}

void CRect::CopyRect(CRect* destination, const CRect* source)
{
    ::CopyRect(destination, source);
}

_RECT* SetRectEmpty(_RECT* rect)
{
    rect->left = rect->top = rect->right = rect->bottom = 0;
    return rect;
}

bool IsRectEmpty(const _RECT* rect)
{
    // The cast makes the multiplication 64-bit: 100000 by 100000 is 10000000000, more than an int
    // holds.
    return static_cast<long long>(rect->bottom - rect->top) * (rect->right - rect->left) <= 0;
}

int CopyRect(_RECT* destination, const _RECT* source)
{
    *destination = *source;
    return 1;
}
