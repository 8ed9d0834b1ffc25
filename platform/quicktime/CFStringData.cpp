/*
 * Implements strings, data blocks and file URLs as one reference-counted record of bytes, and
 * resolves paths to existing file-system objects. Text in UTF-8, ASCII or UTF-16 is checked and
 * turned into UTF-8 when a string is made, so later calls read its bytes without checking them
 * again. The record's kind tells CFRelease which type to delete. A path goes from string to URL to
 * FSRef, and the file system is consulted only in that last step.
 */
#include "platform/quicktime/CFStringData.h"
#include "platform/foundation/Paths.h"
#include "platform/quicktime/CFURL.h"

#include <limits.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

enum class Kind { String, Data, URL };

}  // namespace

// Every kind shares one record: a count, the kind and the bytes (UTF-8 text for
// strings, the path for URLs).
struct CFObjectRecord {
    // Mutable because the handles point to const records. The count starts at 1, the reference
    // that the creator must release.
    mutable std::atomic<long> refs{1};
    Kind kind;
    std::string bytes;
};
struct __CFString : CFObjectRecord {};
struct __CFData : CFObjectRecord {};
struct __CFURL : CFObjectRecord {};

namespace {

// Checks the byte pattern: the lead byte gives the number n of bytes that follow, and each of
// those must start with the bits 10.
bool validUtf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        if (c < 0x80)
            n = 0;
        else if ((c >> 5) == 6)
            n = 1;
        else if ((c >> 4) == 14)
            n = 2;
        else if ((c >> 3) == 30)
            n = 3;
        else
            return false;
        // A sequence cut off at the end fails here, before the loop below could read past the
        // text: E2 82 alone has n = 2, and 0 + 2 >= 2.
        if (i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += n + 1;
    }
    return true;
}

// Takes six bits for each following byte and puts the rest in the lead byte: 0x20AC becomes E2 82
// AC.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

template <class T> T* make(Kind kind, std::string bytes)
{
    T* r = new (std::nothrow) T();
    if (r) {
        r->kind = kind;
        r->bytes = std::move(bytes);
    }
    return r;
}

}  // namespace

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation)
{
    if (numBytes < 0 || (!bytes && numBytes > 0))
        return nullptr;
    std::string in(reinterpret_cast<const char*>(bytes), size_t(numBytes));
    std::string text;
    if (encoding == kCFStringEncodingUTF8) {
        // The mark is dropped only from an external representation; otherwise its three bytes stay
        // in the text as a character.
        if (isExternalRepresentation && in.compare(0, 3, "\xEF\xBB\xBF") == 0)
            in.erase(0, 3);
        if (!validUtf8(in))
            return nullptr;
        text = in;
    } else if (encoding == kCFStringEncodingASCII) {
        for (char c : in)
            if (static_cast<unsigned char>(c) >= 0x80)
                return nullptr;
        text = in;
    } else if (encoding == kCFStringEncodingUnicode) {
        if (in.size() % 2 != 0)
            return nullptr;
        bool swap = false;
        size_t i = 0;
        // memcpy reads a unit at any alignment. swap is captured by reference, so a reversed mark
        // found below changes how the units after it are read.
        auto unit = [&](size_t at) {
            uint16_t u;
            std::memcpy(&u, in.data() + at, 2);
            return swap ? uint16_t((u >> 8) | (u << 8)) : u;
        };
        if (isExternalRepresentation && in.size() >= 2) {
            uint16_t bom = unit(0);
            if (bom == 0xFEFF) {
                i = 2;
            } else if (bom == 0xFFFE) {
                swap = true;
                i = 2;
            }
        }
        for (; i < in.size(); i += 2) {
            uint32_t u = unit(i);
            if (u >= 0xD800 && u < 0xDC00) {
                // The size is even, so passing this test means both bytes of the second unit are
                // there.
                if (i + 2 >= in.size())
                    return nullptr;
                uint32_t lo = unit(i + 2);
                if (lo < 0xDC00 || lo >= 0xE000)
                    return nullptr;
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                // The step of 2 below skips the second half.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            } else if (u >= 0xDC00 && u < 0xE000) {
                return nullptr;
            }
            appendUtf8(text, u);
        }
    } else {
        return nullptr;
    }
    return make<__CFString>(Kind::String, std::move(text));
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding)
{
    if (!cStr)
        return nullptr;
    // UTF-16 text holds zero bytes inside ordinary characters, so strlen could not find its end.
    if (encoding == kCFStringEncodingUnicode)
        return nullptr;
    return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8*>(cStr), CFIndex(std::strlen(cStr)), encoding,
                                   0);
}

CFDataRef CFStringCreateExternalRepresentation(CFAllocatorRef, CFStringRef s, CFStringEncoding encoding, UInt8 lossByte)
{
    if (!s)
        return nullptr;
    if (encoding == kCFStringEncodingUTF8)
        return make<__CFData>(Kind::Data, s->bytes);
    if (encoding != kCFStringEncodingASCII)
        return nullptr;
    std::string out;
    for (size_t i = 0; i < s->bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s->bytes[i]);
        if (c < 0x80) {
            out += char(c);
        } else if ((c >> 6) != 2) {  // the first byte of a non-ASCII character
            // The following bytes of the character are skipped, so it yields one lossByte however
            // long it is: C3 A9 becomes a single byte.
            if (!lossByte)
                return nullptr;
            out += char(lossByte);
        }
    }
    return make<__CFData>(Kind::Data, std::move(out));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString)
{
    return static_cast<CFStringRef>(CFRetain(theString));
}

CFIndex CFStringGetLength(CFStringRef s)
{
    if (!s)
        return 0;
    CFIndex units = 0;
    for (unsigned char c : s->bytes) {
        // Bytes from F0 up start a four-byte character, which lies above 0xFFFF and takes a
        // surrogate pair, hence two units.
        if ((c >> 6) != 2)  // a character's first byte
            units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    if (length < 0)
        return 0;
    // One unit needs at most three UTF-8 bytes; a surrogate pair takes four, within the six
    // allowed for its two units. The terminating zero that CFStringGetCString writes is not
    // counted.
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    if (!s || !buffer || bufferSize <= 0)
        return false;
    if (encoding == kCFStringEncodingASCII) {
        for (unsigned char c : s->bytes)
            if (c >= 0x80)
                return false;
    } else if (encoding != kCFStringEncodingUTF8) {
        return false;
    }
    // Equality fails too, because the zero needs a byte: five bytes of text need a buffer of six.
    // The buffer is untouched on failure.
    if (CFIndex(s->bytes.size()) >= bufferSize)
        return false;
    std::memcpy(buffer, s->bytes.data(), s->bytes.size());
    buffer[s->bytes.size()] = '\0';
    return true;
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length)
{
    if (length < 0 || (!bytes && length > 0))
        return nullptr;
    return make<__CFData>(Kind::Data, std::string(reinterpret_cast<const char*>(bytes), size_t(length)));
}

CFIndex CFDataGetLength(CFDataRef d)
{
    return d ? CFIndex(d->bytes.size()) : 0;
}

// The pointer leads into the record itself, so it is valid only while the caller holds a
// reference.
const UInt8* CFDataGetBytePtr(CFDataRef d)
{
    return d ? reinterpret_cast<const UInt8*>(d->bytes.data()) : nullptr;
}

CFTypeRef CFRetain(CFTypeRef cf)
{
    if (cf)
        static_cast<const CFObjectRecord*>(cf)->refs.fetch_add(1);
    return cf;
}

void CFRelease(CFTypeRef cf)
{
    if (!cf)
        return;
    CFObjectRecord* r = const_cast<CFObjectRecord*>(static_cast<const CFObjectRecord*>(cf));
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The record has no virtual destructor, so it must be deleted as the type it was made as.
    if (r->refs.fetch_sub(1) == 1) {
        if (r->kind == Kind::String)
            delete static_cast<__CFString*>(r);
        else if (r->kind == Kind::URL)
            delete static_cast<__CFURL*>(r);
        else
            delete static_cast<__CFData*>(r);
    }
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle pathStyle, Boolean)
{
    if (!filePath || filePath->bytes.empty() || pathStyle != kCFURLPOSIXPathStyle)
        return nullptr;
    return make<__CFURL>(Kind::URL, filePath->bytes);
}

Boolean CFURLGetFSRef(CFURLRef url, FSRef* fsRef)
{
    // c_str() would end at an embedded zero byte and name a different file, so such a path is
    // refused.
    if (!url || !fsRef || url->bytes.find('\0') != std::string::npos)
        return false;
    char resolved[PATH_MAX];
    if (::realpath(url->bytes.c_str(), resolved) == nullptr)
        return false;
    fsRef->path = resolved;
    return true;
}

OSErr FSFindFolder(short vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef)
{
    if (!foundRef)
        return paramErr;
    if (vRefNum != kUserDomain || folderType != kTemporaryFolderType)
        return fnfErr;
    std::string folder = PlatformFoundation::temporaryDirectory();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0) {
        // Any failure of stat counts as a missing folder. mkdir makes one level only, so a missing
        // parent ends in ioErr.
        if (!createFolder)
            return dirNFErr;
        if (::mkdir(folder.c_str(), 0700) != 0)
            return ioErr;
    }
    char resolved[PATH_MAX];
    // Runs for a folder just made as well as for an existing one; a plain file of that name gives
    // dirNFErr.
    if (::realpath(folder.c_str(), resolved) == nullptr || ::stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode))
        return dirNFErr;
    foundRef->path = resolved;
    return noErr;
}
