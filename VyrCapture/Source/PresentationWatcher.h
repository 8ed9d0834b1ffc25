#ifndef VYRCAPTURE_PRESENTATIONWATCHER_H
#define VYRCAPTURE_PRESENTATIONWATCHER_H

#include <chrono>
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
// Every send waits for its reply at most kReplyTimeout seconds, and within a
// reply budget (startReplyBudget) no longer than the budget has left: a slow
// or hung application delays only slide tracking, and a poll ends within the
// budget.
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
    void clearFirstSlideIsSet() { firstSlideIsSet_ = false; }
    bool firstSlideIsSet() const { return firstSlideIsSet_; }

    // Asks for one value ('core' event): true with *out set when the
    // application answered with a value of the type T (bool, int, unsigned
    // long for an enumerated value, CFStringRef for text, which the caller
    // releases when it is not null).
    template <class T>
    bool getValueFromAppleScript(const ProcessSerialNumber* psn, T* out, unsigned long eventID, const char* format,
                                 ...);

    // Sends from now on end within `seconds`; a send after that fails at once.
    void startReplyBudget(double seconds);
    void endReplyBudget();

protected:
    // Sends through the event manager to the given address; the event and
    // the reply are disposed here.
    std::unique_ptr<AppleEventInterface> send(DescType addressType, const void* address, Size addressLength,
                                              unsigned long eventClass, unsigned long eventID, const char* format,
                                              va_list args);

private:
    bool firstSlideIsSet_ = false;
    int lastSlideNumber_ = -1;
    int lastSlideId_ = -1;
    bool budgeted_ = false;
    std::chrono::steady_clock::time_point budgetEnd_{};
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

#endif
