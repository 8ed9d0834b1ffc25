/*
 * Talks to the presentation applications by Apple events and decides whether the slide they report
 * is a new one. Both forms of sendAppleEventWait and the typed getter end in send, which each
 * application's watcher calls with its own kind of address. The send notes a missed reply in
 * m_replyMissed, and beginSlideRead and endSlideRead use that flag to keep or undo what the slide
 * checks remembered in between. The interrupt flag is atomic because another thread may set it;
 * the slide memory has no lock.
 */
#include "VyrCapture/Source/PresentationWatcher.h"

#include <cmath>

#include "VyrCapture/Source/SlideRequest.h"
#include "platform/presentation/Processes.h"

namespace VyrCapture {

std::unique_ptr<AppleEventInterface> PresentationWatcher::sendAppleEventWait(const ProcessSerialNumber* psn,
                                                                             unsigned long eventClass,
                                                                             unsigned long eventID, const char* format,
                                                                             ...)
{
    va_list args;
    va_start(args, format);
    std::unique_ptr<AppleEventInterface> reply = sendAppleEventWait(psn, eventClass, eventID, format, args);
    va_end(args);
    return reply;
}

// After a clear, number 3 gives true and a second 3 gives false. A 0 then gives false but is
// remembered, so that 3 coming back gives true again.
bool PresentationWatcher::isDifferentSlideNumber(int number)
{
    if (m_memory.firstSlideIsSet && number == m_memory.lastSlideNumber) {
        return false;
    }
    m_memory.firstSlideIsSet = true;
    m_memory.lastSlideNumber = number;
    return number > 0;
}

bool PresentationWatcher::isDifferentSlideId(int id)
{
    // The flag is shared with the number check: a call of either one sets it for both, while the
    // last values are kept apart.
    if (m_memory.firstSlideIsSet && id == m_memory.lastSlideId) {
        return false;
    }
    m_memory.firstSlideIsSet = true;
    m_memory.lastSlideId = id;
    return id >= 0;
}

bool PresentationWatcher::findProcess(ProcessSerialNumber* psn)
{
    const std::vector<PlatformPresentation::RunningApplication> running =
        PlatformPresentation::processCatalog()->applicationsNamed(name());
    // When the application does not run, *psn keeps the caller's value; when several processes
    // match, the first one listed is used.
    if (running.empty()) {
        return false;
    }
    *psn = running.front().psn;
    return true;
}

// False means either no reply or a reply that cannot be read as T. Only send marks a reply as
// missed, so an answer of another type does not undo the slide read.
template <class T>
bool PresentationWatcher::getValueFromAppleScript(const ProcessSerialNumber* psn, T* out, unsigned long eventID,
                                                  const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::unique_ptr<AppleEventInterface> reply = sendAppleEventWait(psn, kAECoreSuite, eventID, format, args);
    va_end(args);
    if (!reply) {
        return false;
    }
    return reply->getValue<T>(out) == noErr;
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here.
template bool PresentationWatcher::getValueFromAppleScript<bool>(const ProcessSerialNumber*, bool*, unsigned long,
                                                                 const char*, ...);
template bool PresentationWatcher::getValueFromAppleScript<int>(const ProcessSerialNumber*, int*, unsigned long,
                                                                const char*, ...);
template bool PresentationWatcher::getValueFromAppleScript<unsigned long>(const ProcessSerialNumber*, unsigned long*,
                                                                          unsigned long, const char*, ...);
template bool PresentationWatcher::getValueFromAppleScript<CFStringRef>(const ProcessSerialNumber*, CFStringRef*,
                                                                        unsigned long, const char*, ...);

void PresentationWatcher::beginSlideRead()
{
    m_memoryBeforeRead = m_memory;
    m_replyMissed = false;
}

bool PresentationWatcher::endSlideRead()
{
    if (!m_replyMissed) {
        return true;
    }
    // Without this, a slide half read would stay remembered, the next poll would take it for the
    // same slide, and it would never be recorded.
    m_memory = m_memoryBeforeRead;
    m_replyMissed = false;
    return false;
}

std::unique_ptr<AppleEventInterface> PresentationWatcher::send(DescType addressType, const void* address,
                                                               Size addressLength, unsigned long eventClass,
                                                               unsigned long eventID, const char* format, va_list args)
{
    // An interrupted send counts as a missed reply, so that the slide read it belongs to is undone
    // like one that timed out.
    if (m_interrupted.load()) {
        m_replyMissed = true;
        return nullptr;
    }
    AppleEvent event;
    AEBuildError buildError;
    // A failed build leaves a null event, whose send fails.
    vAEBuildAppleEvent(static_cast<AEEventClass>(eventClass), static_cast<AEEventID>(eventID), addressType, address,
                       addressLength, kAutoGenerateReturnID, kAnyTransactionID, &event, &buildError, format, args);
    AppleEvent reply;
    // The event manager counts time-outs in ticks of a sixtieth of a second: 2.0 s gives 120. A
    // fraction is rounded up.
    const long ticks = static_cast<long>(std::ceil(kReplyTimeout * 60.0));
    const OSErr err = AESendMessage(&event, &reply, kAEWaitReply, ticks);
    AEDisposeDesc(&event);
    // Other errors also give a null answer but leave the read valid: an application that refuses
    // one value does not cause the slide to be read again.
    if (err == errAETimeout) {
        m_replyMissed = true;
    }
    std::unique_ptr<AppleEventInterface> answer;
    if (err == noErr) {
        answer = std::make_unique<ConcreteAppleEvent>(&reply);
    }
    AEDisposeDesc(&reply);
    return answer;
}

std::unique_ptr<AppleEventInterface> KeynoteWatcher::sendAppleEventWait(const ProcessSerialNumber*,
                                                                        unsigned long eventClass, unsigned long eventID,
                                                                        const char* format, va_list args)
{
    // The serial number passed in is not used. The address is a local variable, which lives until
    // send returns.
    const FourCharCode signature = FourCC("keyn");
    return send(typeApplSignature, &signature, sizeof(signature), eventClass, eventID, format, args);
}

SlideRequest* KeynoteWatcher::requestForSlide(int captureMask)
{
    return new KeynoteSlideRequest(this, captureMask);
}

std::unique_ptr<AppleEventInterface> PowerpointWatcher::sendAppleEventWait(const ProcessSerialNumber* psn,
                                                                           unsigned long eventClass,
                                                                           unsigned long eventID, const char* format,
                                                                           va_list args)
{
    // The serial number itself is the address, so psn must point to a valid one.
    return send(typeProcessSerialNumber, psn, sizeof(*psn), eventClass, eventID, format, args);
}

SlideRequest* PowerpointWatcher::requestForSlide(int captureMask)
{
    return new PowerpointSlideRequest(this, captureMask);
}

}  // namespace VyrCapture
