#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>

#include "VyrCapture/Source/AppleEventInterface.h"
#include "foundation/Object.h"
#include "platform/presentation/AppleEvents.h"

namespace VyrCapture {

class SlideRequest;

// Stands for one presentation application: finds its process, sends it Apple
// events and reads the typed answers, and remembers the last slide seen so
// that a slide is reported once when it comes on screen.
//
// Every send waits for its reply at most kReplyTimeout seconds, and no send is
// made while the sends are interrupted: a slow or hung application delays only
// slide tracking, and an interrupted poll ends within one time-out.
class PresentationWatcher : public virtual Object {
public:
    static constexpr double kReplyTimeout = 2.0;

    PresentationWatcher() = default;
    ~PresentationWatcher() override = default;

    // The application's name, as the process list names it.
    virtual std::string name() const = 0;

    // Sends one event whose parameters are built from the format and the
    // arguments, and waits for the reply; nothing when the send failed.
    virtual std::unique_ptr<AppleEventInterface> sendAppleEventWait(const ProcessSerialNumber* psn,
                                                                    unsigned long eventClass, unsigned long eventID,
                                                                    const char* format, va_list args) = 0;
    std::unique_ptr<AppleEventInterface> sendAppleEventWait(const ProcessSerialNumber* psn, unsigned long eventClass,
                                                            unsigned long eventID, const char* format, ...);

    // A new slide request of this application, owned by the caller.
    virtual SlideRequest* requestForSlide(int captureMask) = 0;

    // The slide memory: false when a slide is remembered and this is it;
    // otherwise it is remembered, and the answer is whether it is a slide
    // (a number above 0, an ID of 0 or more).
    virtual bool isDifferentSlideNumber(int number);
    virtual bool isDifferentSlideId(int id);
    // True with the serial number filled in when the application runs.
    virtual bool findProcess(ProcessSerialNumber* psn);

    // The next slide counts as different even when it is the remembered one.
    void clearFirstSlideIsSet() { m_memory.firstSlideIsSet = false; }
    bool firstSlideIsSet() const { return m_memory.firstSlideIsSet; }

    // Asks for one value ('core' event): true with *out set when the
    // application answered with a value of the type T (bool, int, unsigned
    // long for an enumerated value, CFStringRef for text, which the caller
    // releases when it is not null).
    template <class T>
    bool getValueFromAppleScript(const ProcessSerialNumber* psn, T* out, unsigned long eventID, const char* format,
                                 ...);

    // While interrupted, a send fails at once without reaching the
    // application; a send already waiting ends with its time-out. May be
    // called from another thread.
    void interruptSends(bool interrupted) { m_interrupted.store(interrupted); }

    // A slide read (one request) counts only when the application answered
    // in time: when a send between beginSlideRead and endSlideRead got no
    // reply in time (time-out, or interrupted), endSlideRead puts the slide
    // memory back as it was at beginSlideRead and returns false, so that the
    // next read takes the same slide again, whole.
    void beginSlideRead();
    bool endSlideRead();

protected:
    // Sends through the event manager to the given address; the event and
    // the reply are disposed here.
    std::unique_ptr<AppleEventInterface> send(DescType addressType, const void* address, Size addressLength,
                                              unsigned long eventClass, unsigned long eventID, const char* format,
                                              va_list args);

private:
    struct SlideMemory {
        bool firstSlideIsSet = false;
        int lastSlideNumber = -1;
        int lastSlideId = -1;
    };

    SlideMemory m_memory;
    SlideMemory m_memoryBeforeRead;
    bool m_replyMissed = false;
    std::atomic<bool> m_interrupted{false};
};

// Keynote, addressed by its signature 'keyn'.
class KeynoteWatcher : public PresentationWatcher {
public:
    std::string name() const override { return "Keynote"; }
    std::unique_ptr<AppleEventInterface> sendAppleEventWait(const ProcessSerialNumber* psn, unsigned long eventClass,
                                                            unsigned long eventID, const char* format,
                                                            va_list args) override;
    using PresentationWatcher::sendAppleEventWait;
    SlideRequest* requestForSlide(int captureMask) override;
};

// Microsoft PowerPoint, addressed by its process serial number.
class PowerpointWatcher : public PresentationWatcher {
public:
    std::string name() const override { return "Microsoft PowerPoint"; }
    std::unique_ptr<AppleEventInterface> sendAppleEventWait(const ProcessSerialNumber* psn, unsigned long eventClass,
                                                            unsigned long eventID, const char* format,
                                                            va_list args) override;
    using PresentationWatcher::sendAppleEventWait;
    SlideRequest* requestForSlide(int captureMask) override;
};

}  // namespace VyrCapture
