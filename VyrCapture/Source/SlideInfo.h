#pragma once

#include <string>

#include "foundation/Object.h"
#include "platform/quicktime/CFStringData.h"

namespace VyrCapture {

// One slide seen in a slide show: when it was seen, how the application
// identifies it, and its title, body text and notes. The strings are owned:
// setters retain the new string and release the old one; copies hold their
// own references.
class SlideInfo : public virtual Object {
public:
    SlideInfo();
    explicit SlideInfo(double time);
    SlideInfo(const SlideInfo& other);
    SlideInfo& operator=(const SlideInfo& other);
    ~SlideInfo() override;

    double time() const { return m_time; }
    void setTime(double time) { m_time = time; }
    int slideId() const { return m_slideId; }
    void setSlideId(int id) { m_slideId = id; }
    int number() const { return m_number; }
    void setNumber(int number) { m_number = number; }

    CFStringRef title() const { return m_title; }
    void setTitle(CFStringRef title) { replace(&m_title, title); }
    CFStringRef body() const { return m_body; }
    void setBody(CFStringRef body) { replace(&m_body, body); }
    CFStringRef notes() const { return m_notes; }
    void setNotes(CFStringRef notes) { replace(&m_notes, notes); }
    // The field becomes its old text (none when it was null), the given text
    // and a line feed.
    void appendToBody(CFStringRef text) { append(&m_body, text); }
    void appendToNotes(CFStringRef text) { append(&m_notes, text); }

    CFStringRef presentationSoftware() const { return m_presentationSoftware; }
    void setPresentationSoftware(const std::string& name);

    // Zero time, ID and number; no strings.
    void reset();

private:
    static void replace(CFStringRef* field, CFStringRef value);
    static void append(CFStringRef* field, CFStringRef text);

    double m_time = 0.0;
    int m_slideId = 0;
    int m_number = 0;
    CFStringRef m_title = nullptr;
    CFStringRef m_body = nullptr;
    CFStringRef m_notes = nullptr;
    CFStringRef m_presentationSoftware = nullptr;
};

// The UTF-8 bytes of a string up to its first zero byte; empty for null.
std::string utf8Text(CFStringRef text);

}  // namespace VyrCapture
