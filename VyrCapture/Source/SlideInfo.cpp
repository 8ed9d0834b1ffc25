/*
 * Keeps the time, numbers and texts of a slide, holding one reference to each non-null text.
 * Assignment copies the strings, replace() shares the caller's string by retaining it, and
 * append() builds a new one. reset() gives all the references back and clears the numbers, and
 * both assignment and the destructor rely on it.
 */
#include "VyrCapture/Source/SlideInfo.h"

#include <vector>

namespace VyrCapture {

namespace {

CFStringRef copyOf(CFStringRef text)
{
    return text != nullptr ? CFStringCreateCopy(kCFAllocatorDefault, text) : nullptr;
}

}  // namespace

SlideInfo::SlideInfo() = default;

SlideInfo::SlideInfo(double time) : m_time(time) {}

// Assignment begins with reset(), which releases non-null text fields, so they must already be
// null when this body runs.
SlideInfo::SlideInfo(const SlideInfo& other) : Object()
{
    *this = other;
}

SlideInfo& SlideInfo::operator=(const SlideInfo& other)
{
    // Without this check, reset() would release the very strings that are about to be copied.
    if (this == &other) {
        return *this;
    }
    reset();
    m_time = other.m_time;
    m_slideId = other.m_slideId;
    m_number = other.m_number;
    m_title = copyOf(other.m_title);
    m_body = copyOf(other.m_body);
    m_notes = copyOf(other.m_notes);
    m_presentationSoftware = copyOf(other.m_presentationSoftware);
    return *this;
}

SlideInfo::~SlideInfo()
{
    reset();
}

void SlideInfo::setPresentationSoftware(const std::string& name)
{
    CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingASCII);
    if (m_presentationSoftware != nullptr) {
        CFRelease(m_presentationSoftware);
    }
    // The Create call already handed over a reference, so no retain is needed, unlike in
    // replace().
    m_presentationSoftware = value;
}

void SlideInfo::reset()
{
    m_time = 0.0;
    m_slideId = 0;
    m_number = 0;
    for (CFStringRef* field : {&m_title, &m_body, &m_notes, &m_presentationSoftware}) {
        replace(field, nullptr);
    }
}

void SlideInfo::replace(CFStringRef* field, CFStringRef value)
{
    // Retaining before releasing keeps the string alive when value is the one already in the
    // field.
    if (value != nullptr) {
        CFRetain(value);
    }
    if (*field != nullptr) {
        CFRelease(*field);
    }
    *field = value;
}

// Joins the field and the text as UTF-8 and ends the result with a newline: "A" plus "B" gives
// "AB\n", and adding "C" then gives "AB\nC\n". A null part adds nothing, but the newline is still
// written. The old string is released only after its bytes have been used.
void SlideInfo::append(CFStringRef* field, CFStringRef text)
{
    std::string joined;
    for (CFStringRef part : {*field, text}) {
        if (part != nullptr) {
            CFDataRef bytes = CFStringCreateExternalRepresentation(kCFAllocatorDefault, part, kCFStringEncodingUTF8, 0);
            if (bytes != nullptr) {
                joined.append(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)),
                              static_cast<std::size_t>(CFDataGetLength(bytes)));
                CFRelease(bytes);
            }
        }
    }
    joined.push_back('\n');
    CFStringRef value = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(joined.data()),
                                                static_cast<CFIndex>(joined.size()), kCFStringEncodingUTF8, false);
    if (*field != nullptr) {
        CFRelease(*field);
    }
    *field = value;
}

std::string utf8Text(CFStringRef text)
{
    if (text == nullptr) {
        return std::string();
    }
    // The size is the worst case for the string's UTF-16 length, plus one byte for the terminating
    // zero that CFStringGetCString writes.
    std::vector<char> buffer(
        static_cast<std::size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8)) +
        1);
    if (!CFStringGetCString(text, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8)) {
        return std::string();
    }
    return std::string(buffer.data());
}

}  // namespace VyrCapture
