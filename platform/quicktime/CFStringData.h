// The few Core Foundation strings and data objects the movie tracks take:
// immutable, reference counted, released with CFRelease. Strings hold their
// text as UTF-8.
#pragma once

#include "platform/quicktime/MacTypes.h"

struct __CFString;
struct __CFData;
struct __CFAllocator;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const void* CFTypeRef;
typedef long CFIndex;
typedef uint32_t CFStringEncoding;

constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

enum : CFStringEncoding {
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUnicode = 0x0100,  // UTF-16 in the host's byte order
    kCFStringEncodingUTF8 = 0x08000100
};

// Null when the bytes are not valid in the encoding (UTF-8, ASCII, UTF-16).
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
// The text in the encoding (UTF-8 or ASCII; characters ASCII cannot hold
// become lossByte, or make the call fail when lossByte is 0). No byte-order
// mark is added for UTF-8.
CFDataRef CFStringCreateExternalRepresentation(CFAllocatorRef alloc, CFStringRef theString, CFStringEncoding encoding,
                                               UInt8 lossByte);
// An immutable string is its own copy: the same string, retained.
CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef theString);
// The length in UTF-16 units.
CFIndex CFStringGetLength(CFStringRef theString);
// The most bytes `length` UTF-16 units take in the encoding (UTF-8 or ASCII).
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the text with a terminating zero byte into the buffer; false when it
// does not fit or cannot be given in the encoding (UTF-8 or ASCII).
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
CFDataRef CFDataCreate(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef theData);
const UInt8* CFDataGetBytePtr(CFDataRef theData);
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
