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

    double time() const { return time_; }
    void setTime(double time) { time_ = time; }
    int slideId() const { return slideId_; }
    void setSlideId(int id) { slideId_ = id; }
    int number() const { return number_; }
    void setNumber(int number) { number_ = number; }

    CFStringRef title() const { return title_; }
    void setTitle(CFStringRef title) { replace(&title_, title); }
    CFStringRef body() const { return body_; }
    void setBody(CFStringRef body) { replace(&body_, body); }
    CFStringRef notes() const { return notes_; }
    void setNotes(CFStringRef notes) { replace(&notes_, notes); }
    // The field becomes its old text (none when it was null), the given text
    // and a line feed.
    void appendToBody(CFStringRef text) { append(&body_, text); }
    void appendToNotes(CFStringRef text) { append(&notes_, text); }

    CFStringRef presentationSoftware() const { return presentationSoftware_; }
    void setPresentationSoftware(const std::string& name);

    // Zero time, ID and number; no strings.
    void reset();

private:
    static void replace(CFStringRef* field, CFStringRef value);
    static void append(CFStringRef* field, CFStringRef text);

    double time_ = 0.0;
    int slideId_ = 0;
    int number_ = 0;
    CFStringRef title_ = nullptr;
    CFStringRef body_ = nullptr;
    CFStringRef notes_ = nullptr;
    CFStringRef presentationSoftware_ = nullptr;
};

// The UTF-8 bytes of a string up to its first zero byte; empty for null.
std::string utf8Text(CFStringRef text);

}  // namespace VyrCapture
