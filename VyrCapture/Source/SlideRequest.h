#pragma once

#include <memory>

#include "VyrCapture/Source/SlideInfo.h"
#include "foundation/Object.h"
#include "platform/presentation/AppleEvents.h"

namespace VyrCapture {

class PresentationWatcher;

// One question to a presentation application: which slide its slide show
// shows and, when that is a new slide, the texts the capture mask asks for
// (bit 1 title, bit 2 body, bit 4 notes).
class SlideRequest : public virtual Object {
public:
    enum : int { kTitle = 1, kBody = 2, kNotes = 4 };

    // Retains the watcher until the request is destroyed.
    SlideRequest(PresentationWatcher* watcher, int mask);
    ~SlideRequest() override;
    SlideRequest(const SlideRequest&) = delete;
    SlideRequest& operator=(const SlideRequest&) = delete;

    // The slide shown, or nothing when no slide show can be asked.
    virtual std::unique_ptr<SlideInfo> execute() = 0;

    PresentationWatcher* watcher() const { return m_watcher; }
    int slideDataCaptureMask() const { return m_mask; }

protected:
    // Asks the watcher's application for a text; null when the query failed.
    CFStringRef askText(const ProcessSerialNumber* psn, const char* format, ...);

private:
    PresentationWatcher* m_watcher;
    int m_mask;
};

// Keynote: the ID of the current slide of the first playing document, then
// that slide's title, body and notes.
class KeynoteSlideRequest : public SlideRequest {
public:
    KeynoteSlideRequest(PresentationWatcher* watcher, int mask) : SlideRequest(watcher, mask) {}
    std::unique_ptr<SlideInfo> execute() override;

    static const char* playingFormatString();
    static const char* currentSlideIdFormatString();
    static const char* skippedFormatString();
    static const char* titleFormatString();
    static const char* bodyFormatString();
    static const char* notesFormatString();
};

// PowerPoint: the number of the slide the slide show shows, then the texts of
// its shapes (title placeholder, other text shapes, word art, tables) and of
// its notes page.
class PowerpointSlideRequest : public SlideRequest {
public:
    PowerpointSlideRequest(PresentationWatcher* watcher, int mask) : SlideRequest(watcher, mask) {}
    std::unique_ptr<SlideInfo> execute() override;

    void scrapeShapes(const ProcessSerialNumber* psn, int slide, bool useRange, SlideInfo* info);
    void scrapeShape(const ProcessSerialNumber* psn, int shape, int slide, bool useRange, SlideInfo* info);
    void scrapeOtherShape(const ProcessSerialNumber* psn, int shape, int slide, bool useRange, SlideInfo* info);
    void scrapeWordArtShape(const ProcessSerialNumber* psn, int shape, int slide, bool useRange, SlideInfo* info);
    void scrapeTableShape(const ProcessSerialNumber* psn, int shape, int slide, bool useRange, SlideInfo* info);
    void scrapeNotes(const ProcessSerialNumber* psn, int slide, bool useRange, SlideInfo* info);
    void scrapeNote(const ProcessSerialNumber* psn, int shape, int slide, bool useRange, SlideInfo* info);

    // Enumerated values of the answers.
    static constexpr unsigned long kWordArtShape = 0x008C000F;
    static constexpr unsigned long kTableShape = 0x008C0012;
    static bool isTitlePlaceholder(unsigned long placeholderType);

    static const char* currentSlideNumberFormatString();
    static const char* slideIDFormatString();
    static const char* versionFormatString();
    static const char* shapeCountFormatString();
    static const char* shapeTypeFormatString();
    static const char* shapeHasTextFormatString();
    static const char* shapePlaceholderFormatString();
    // With useRange the first 255 characters of the text, otherwise all of it.
    static const char* shapeTextFormatString(bool useRange);
    static const char* wordArtTextFormatString();
    static const char* tableRowCountFormatString();
    static const char* tableColumnCountFormatString();
    static const char* tableCellHasTextFormatString();
    static const char* tableCellValueFormatString(bool useRange);
    static const char* noteCountFormatString();
    static const char* noteHasTextFormatString();
    static const char* noteTextFormatString(bool useRange);
    static const char* hyperlinkAddressFormatString();
    static const char* hyperlinkAddressForTextRangeFormatString();
};

}  // namespace VyrCapture
