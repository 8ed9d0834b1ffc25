/*
 * Asks Keynote or PowerPoint over Apple events which slide is showing and gathers its texts into a
 * SlideInfo. Both execute methods find the process, read the current slide, let the watcher decide
 * whether it differs from before, and send the text queries only if it does. Each query pairs a
 * format string with arguments given in the order of its "@" places, so the two must be changed
 * together. A string read from a reply belongs to the reader, who hands it to the SlideInfo, which
 * takes its own reference, and then releases it.
 */
#include "VyrCapture/Source/SlideRequest.h"

#include <cstdarg>
#include <cstring>

#include "VyrCapture/Source/PresentationWatcher.h"
#include "foundation/Clock.h"

namespace VyrCapture {

namespace {

// Makes the info of a slide seen at `time` by the watcher's application.
std::unique_ptr<SlideInfo> newInfo(PresentationWatcher* watcher, double time)
{
    std::unique_ptr<SlideInfo> info = std::make_unique<SlideInfo>(time);
    info->setPresentationSoftware(watcher->name());
    return info;
}

}  // namespace

// A null watcher is tolerated here and in the destructor, but execute and askText use the watcher
// unchecked, so a request that is to be run needs a real one.
SlideRequest::SlideRequest(PresentationWatcher* watcher, int mask) : m_watcher(watcher), m_mask(mask)
{
    if (m_watcher != nullptr) {
        m_watcher->retain();
    }
}

SlideRequest::~SlideRequest()
{
    if (m_watcher != nullptr) {
        m_watcher->release();
    }
}

// Sends a get-data event, waits for the reply and takes the string out of it. The variable
// arguments fill the "@" places of the format from left to right; nothing checks their number or
// types. The caller owns the returned string and must release it.
CFStringRef SlideRequest::askText(const ProcessSerialNumber* psn, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The argument list is consumed during this call, so va_end may only follow it.
    std::unique_ptr<AppleEventInterface> reply =
        m_watcher->sendAppleEventWait(psn, kAECoreSuite, kAEGetData, format, args);
    va_end(args);
    // A failed read leaves no string.
    CFStringRef text = nullptr;
    if (reply) {
        reply->getValue<CFStringRef>(&text);
    }
    return text;
}

// Has three outcomes: null when no playing show or no slide ID can be read; an info with only
// time, software and ID when the slide is unchanged, skipped or its skipped state is unknown; and
// otherwise an info with the texts the mask asks for.
std::unique_ptr<SlideInfo> KeynoteSlideRequest::execute()
{
    PresentationWatcher* keynote = watcher();
    ProcessSerialNumber psn{0, kNoProcess};
    if (!keynote->findProcess(&psn)) {
        // The watcher's mark is cleared when the process is gone or nothing plays, but not when
        // merely the slide ID query fails further down.
        keynote->clearFirstSlideIsSet();
        return nullptr;
    }
    bool playing = false;
    // A failed query counts as not playing. The order of the two tests matters: the flag is looked
    // at only after the query has succeeded.
    if (!keynote->getValueFromAppleScript<bool>(&psn, &playing, kAEGetData, playingFormatString()) || !playing) {
        keynote->clearFirstSlideIsSet();
        return nullptr;
    }
    // Taken before the ID query and all text queries, so that the time spent waiting for their
    // replies does not move the slide's time.
    const double time = systemClock()->now();
    int id = 0;
    if (!keynote->getValueFromAppleScript<int>(&psn, &id, kAEGetData, currentSlideIdFormatString())) {
        return nullptr;
    }
    std::unique_ptr<SlideInfo> info = newInfo(keynote, time);
    info->setSlideId(id);
    // An unchanged slide still yields its time and ID, unlike in the PowerPoint request, which
    // returns null here. The texts stay null.
    if (!keynote->isDifferentSlideId(id)) {
        return info;
    }
    bool skipped = false;
    // A failed answer is treated like a skipped slide: the ID is reported, but no text is asked
    // for.
    if (!keynote->getValueFromAppleScript<bool>(&psn, &skipped, kAEGetData, skippedFormatString(), id) || skipped) {
        return info;
    }
    const int mask = slideDataCaptureMask();
    // Ties a mask bit to the query for its text and the setter that stores the answer, so that one
    // loop serves all three texts.
    struct Field {
        int bit;
        const char* format;
        void (SlideInfo::*set)(CFStringRef);
    };
    // Each format listed here must take exactly one argument, the slide ID, because the loop
    // passes nothing else.
    const Field fields[] = {{kTitle, titleFormatString(), &SlideInfo::setTitle},
                            {kBody, bodyFormatString(), &SlideInfo::setBody},
                            {kNotes, notesFormatString(), &SlideInfo::setNotes}};
    for (const Field& field : fields) {
        // With mask 5 (title 1 and notes 4) the body's turn gives 5 & 2 = 0, so no event is sent
        // for it and the field stays null.
        if ((mask & field.bit) == 0) {
            continue;
        }
        CFStringRef text = askText(&psn, field.format, id);
        // A text that cannot be read leaves its field null and does not stop the remaining ones.
        if (text != nullptr) {
            (info.get()->*field.set)(text);
            // The setter has retained the string, so this drops only the reference that askText
            // handed over.
            CFRelease(text);
        }
    }
    return info;
}

// Returns null both when no slide show answers and when the slide is the same as before; only the
// first case clears the watcher's mark. A new slide always goes through the shapes, then the notes
// if wanted, and last the title fallback.
std::unique_ptr<SlideInfo> PowerpointSlideRequest::execute()
{
    PresentationWatcher* powerpoint = watcher();
    ProcessSerialNumber psn{0, kNoProcess};
    if (!powerpoint->findProcess(&psn)) {
        powerpoint->clearFirstSlideIsSet();
        return nullptr;
    }
    int number = 0;
    // There is no separate question whether a show is playing: failing to read the current slide's
    // number is taken as the sign that none is.
    if (!powerpoint->getValueFromAppleScript<int>(&psn, &number, kAEGetData, currentSlideNumberFormatString())) {
        powerpoint->clearFirstSlideIsSet();
        return nullptr;
    }
    // Taken as soon as the number is known, before the queries for each shape, whose duration
    // grows with the slide's content.
    const double time = systemClock()->now();
    if (!powerpoint->isDifferentSlideNumber(number)) {
        return nullptr;
    }
    int id = 0;
    if (!powerpoint->getValueFromAppleScript<int>(&psn, &id, kAEGetData, slideIDFormatString(), number)) {
        return nullptr;
    }
    CFStringRef version = nullptr;
    if (!powerpoint->getValueFromAppleScript<CFStringRef>(&psn, &version, kAEGetData, versionFormatString())) {
        return nullptr;
    }
    // rfind with position 0 is a prefix test: "11.5" gives true, "12.0" and "111.0" give false. A
    // null version becomes an empty text and gives false. The result selects the 255-character
    // formats for shapes, table cells and notes.
    const bool useRange = utf8Text(version).rfind("11.", 0) == 0;
    if (version != nullptr) {
        CFRelease(version);
    }
    std::unique_ptr<SlideInfo> info = newInfo(powerpoint, time);
    info->setNumber(number);
    // Called whatever the mask is, since the methods for the shape kinds test it themselves. The
    // notes methods do not, which is why their test stands here.
    scrapeShapes(&psn, number, useRange, info.get());
    if (slideDataCaptureMask() & kNotes) {
        scrapeNotes(&psn, number, useRange, info.get());
    }
    // Gives the result a title string even if no title shape had text, a title query failed or the
    // mask leaves titles out. Keynote results keep null in these cases.
    if (info->title() == nullptr) {
        CFStringRef empty = CFStringCreateWithCString(kCFAllocatorDefault, "", kCFStringEncodingUTF8);
        info->setTitle(empty);
        CFRelease(empty);
    }
    return info;
}

// Visits the shapes in index order, which therefore is also the order of the lines in the body. If
// the count cannot be read, no shape is visited and the slide is still reported.
void PowerpointSlideRequest::scrapeShapes(const ProcessSerialNumber* psn, int slide, bool useRange, SlideInfo* info)
{
    int count = 0;
    if (!watcher()->getValueFromAppleScript<int>(psn, &count, kAECountElements, shapeCountFormatString(), slide)) {
        return;
    }
    // Element indexes in these events start at 1, so the last shape has the index count; a count
    // of 0 sends nothing more.
    for (int shape = 1; shape <= count; ++shape) {
        scrapeShape(psn, shape, slide, useRange, info);
    }
}

// Picks the method by the shape's type, because word art and tables keep their text under other
// objects than ordinary shapes. A shape whose type cannot be read is passed over and the caller
// goes on with the next.
void PowerpointSlideRequest::scrapeShape(const ProcessSerialNumber* psn, int shape, int slide, bool useRange,
                                         SlideInfo* info)
{
    unsigned long type = 0;
    if (!watcher()->getValueFromAppleScript<unsigned long>(psn, &type, kAEGetData, shapeTypeFormatString(), shape,
                                                           slide)) {
        return;
    }
    if (type == kWordArtShape) {
        scrapeWordArtShape(psn, shape, slide, useRange, info);
    } else if (type == kTableShape) {
        scrapeTableShape(psn, shape, slide, useRange, info);
    } else {
        // Every type not named above ends here, and only this path can set the title.
        scrapeOtherShape(psn, shape, slide, useRange, info);
    }
}

// Exactly these three values mean a title; a value between them, such as 0x00DB0002, makes the
// text part of the body.
bool PowerpointSlideRequest::isTitlePlaceholder(unsigned long placeholderType)
{
    return placeholderType == 0x00DB0001 || placeholderType == 0x00DB0003 || placeholderType == 0x00DB0005;
}

// Narrows down in steps, so that the text itself is asked for only when the shape has some and the
// mask wants its kind. Any failed query drops this shape alone.
void PowerpointSlideRequest::scrapeOtherShape(const ProcessSerialNumber* psn, int shape, int slide, bool useRange,
                                              SlideInfo* info)
{
    const int mask = slideDataCaptureMask();
    // Leaves before the first event when only notes are wanted: mask 4 & 3 is 0.
    if ((mask & (kTitle | kBody)) == 0) {
        return;
    }
    bool hasText = false;
    if (!watcher()->getValueFromAppleScript<bool>(psn, &hasText, kAEGetData, shapeHasTextFormatString(), shape,
                                                  slide) ||
        !hasText) {
        return;
    }
    unsigned long placeholder = 0;
    if (!watcher()->getValueFromAppleScript<unsigned long>(psn, &placeholder, kAEGetData,
                                                           shapePlaceholderFormatString(), shape, slide)) {
        return;
    }
    const bool title = isTitlePlaceholder(placeholder);
    // The first mask test let through shapes of either kind; now the kind is known. With mask 5, a
    // title shape gives 5 & 1 = 1 and goes on, while another shape gives 5 & 2 = 0 and is dropped.
    if ((mask & (title ? kTitle : kBody)) == 0) {
        return;
    }
    // The shape comes before the slide, because the format names the inner object first.
    CFStringRef text = askText(psn, shapeTextFormatString(useRange), shape, slide);
    if (text == nullptr) {
        return;
    }
    // A second title shape replaces the title of the first, whereas body texts add up, each
    // followed by a line feed.
    if (title) {
        info->setTitle(text);
    } else {
        info->appendToBody(text);
    }
    CFRelease(text);
}

// Word art counts as body text only. The range flag has no name as there is just one format for
// this text.
void PowerpointSlideRequest::scrapeWordArtShape(const ProcessSerialNumber* psn, int shape, int slide, bool,
                                                SlideInfo* info)
{
    if ((slideDataCaptureMask() & kBody) == 0) {
        return;
    }
    bool hasText = false;
    if (!watcher()->getValueFromAppleScript<bool>(psn, &hasText, kAEGetData, shapeHasTextFormatString(), shape,
                                                  slide) ||
        !hasText) {
        return;
    }
    CFStringRef text = askText(psn, wordArtTextFormatString(), shape, slide);
    if (text != nullptr) {
        info->appendToBody(text);
        CFRelease(text);
    }
}

// Appends the cells row by row, each as a line of its own: a table of 2 rows and 3 columns gives
// row 1 with columns 1, 2, 3, then row 2. Both counts must be readable before any cell is asked
// for.
void PowerpointSlideRequest::scrapeTableShape(const ProcessSerialNumber* psn, int shape, int slide, bool useRange,
                                              SlideInfo* info)
{
    if ((slideDataCaptureMask() & kBody) == 0) {
        return;
    }
    int rows = 0;
    int columns = 0;
    if (!watcher()->getValueFromAppleScript<int>(psn, &rows, kAEGetData, tableRowCountFormatString(), shape, slide) ||
        !watcher()->getValueFromAppleScript<int>(psn, &columns, kAEGetData, tableColumnCountFormatString(), shape,
                                                 slide)) {
        return;
    }
    for (int row = 1; row <= rows; ++row) {
        for (int column = 1; column <= columns; ++column) {
            bool hasText = false;
            if (!watcher()->getValueFromAppleScript<bool>(psn, &hasText, kAEGetData, tableCellHasTextFormatString(),
                                                          column, row, shape, slide)) {
                // A failed query ends the whole table, while a cell without text is merely passed
                // over. Cells appended before the failure stay in the body.
                return;
            }
            if (!hasText) {
                continue;
            }
            // Column before row: the format looks up the cell within its row, then the row within
            // the table.
            CFStringRef text = askText(psn, tableCellValueFormatString(useRange), column, row, shape, slide);
            if (text == nullptr) {
                return;
            }
            info->appendToBody(text);
            CFRelease(text);
        }
    }
}

// Works like scrapeShapes, on the shapes of the notes page. The caller must already have tested
// the mask for notes, as neither this method nor scrapeNote does.
void PowerpointSlideRequest::scrapeNotes(const ProcessSerialNumber* psn, int slide, bool useRange, SlideInfo* info)
{
    int count = 0;
    if (!watcher()->getValueFromAppleScript<int>(psn, &count, kAECountElements, noteCountFormatString(), slide)) {
        return;
    }
    for (int shape = 1; shape <= count; ++shape) {
        scrapeNote(psn, shape, slide, useRange, info);
    }
}

// A failure here loses one shape's notes only; the loop in scrapeNotes continues. All texts found
// are joined in index order, without regard to placeholder kinds.
void PowerpointSlideRequest::scrapeNote(const ProcessSerialNumber* psn, int shape, int slide, bool useRange,
                                        SlideInfo* info)
{
    bool hasText = false;
    if (!watcher()->getValueFromAppleScript<bool>(psn, &hasText, kAEGetData, noteHasTextFormatString(), shape, slide) ||
        !hasText) {
        return;
    }
    CFStringRef text = askText(psn, noteTextFormatString(useRange), shape, slide);
    if (text != nullptr) {
        info->appendToNotes(text);
        CFRelease(text);
    }
}

// The events' parameters, in the AEBuild format; "@" takes the next argument.

const char* KeynoteSlideRequest::playingFormatString()
{
    // The null container is the application itself, so this needs no open document and no
    // argument.
    return "'----':obj {form:prop, want:type(prop), seld:Plng, from:null()}";
}

// Reads from the inside out: the test keeps the documents whose Plng property equals true, long(1)
// takes the first of them, and the outer steps go to its KnCS object and that object's ID. It
// takes no argument.
const char* KeynoteSlideRequest::currentSlideIdFormatString()
{
    // Within the test, exmn(typeObjectBeingExamined) stands for each document in turn. The spaces
    // in '=   ' belong to the code, which must be four characters long.
    return "'----':obj {form:prop, want:type(prop), seld:ID, from:obj {form:prop, want:type(prop), seld:type(KnCS), "
           "from:obj {form:indx, want:type(docu), seld:long(1), from:obj{form:test, want:type(docu), from:null(), "
           "seld:cmpd { relo:enum('=   '), obj1:obj {form:prop, want:type(prop), seld:type(Plng), "
           "from:exmn(typeObjectBeingExamined)}, obj2:true(true)}}}}}";
}

// The argument is a slide ID, not a position: form:ID looks the slide up by the value that the
// current-slide query returned.
const char* KeynoteSlideRequest::skippedFormatString()
{
    return "'----':obj {form:prop, want:prop, seld:KSHd, from:obj {form:ID, want:KnSd, seld:long(@), from:obj "
           "{form:indx, want:docu, seld:long(1), from:null()}}}";
}

// The title, body and notes formats differ only in the property they name. They share the object
// path and the single ID argument, which lets execute send them from one loop.
const char* KeynoteSlideRequest::titleFormatString()
{
    return "'----':obj {form:prop, want:prop, seld:titl, from:obj {form:ID, want:KnSd, seld:long(@), from:obj "
           "{form:indx, want:docu, seld:long(1), from:null()}}}";
}

const char* KeynoteSlideRequest::bodyFormatString()
{
    return "'----':obj {form:prop, want:prop, seld:btxt, from:obj {form:ID, want:KnSd, seld:long(@), from:obj "
           "{form:indx, want:docu, seld:long(1), from:null()}}}";
}

const char* KeynoteSlideRequest::notesFormatString()
{
    return "'----':obj {form:prop, want:prop, seld:KnSn, from:obj {form:ID, want:KnSd, seld:long(@), from:obj "
           "{form:indx, want:docu, seld:long(1), from:null()}}}";
}

// Steps from the application through one property after another to the slide shown, so it takes no
// argument.
const char* PowerpointSlideRequest::currentSlideNumberFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(ScSp), from:obj {form:prop, want:type(prop), "
           "seld:type(PSSv), from:obj {form:prop, want:type(prop), seld:type(pSSw), from:obj {form:prop, "
           "want:type(prop), seld:type(AAPr), from:null() }}}}";
}

// Here form:indx selects the slide by its number, the value that the current-slide query returned.
const char* PowerpointSlideRequest::slideIDFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(SlID), from:obj {form:indx, want:type(pSLD), "
           "seld:long(@), from:obj {form:prop, want:type(prop), seld:type(AAPr), from:null()}}}";
}

const char* PowerpointSlideRequest::versionFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(vers), from:null()}";
}

// Made for the count-elements event, not get-data: kocl names the class to count and the direct
// object is the slide that contains the elements. The argument is the slide number.
const char* PowerpointSlideRequest::shapeCountFormatString()
{
    return "kocl:type(pShp),'----':obj {form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, "
           "want:type(prop), seld:type(AAPr), from:null()}}";
}

// The first "@" is the shape index and the second the slide number. The other shape formats keep
// this order, from the inner object to the outer.
const char* PowerpointSlideRequest::shapeTypeFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(sShT), from:obj {form:indx, want:type(pShp), "
           "seld:long(@), from:obj {form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, want:type(prop), "
           "seld:type(AAPr), from:null()}}}}";
}

const char* PowerpointSlideRequest::shapeHasTextFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(TFht), from:obj {form:prop, want:type(prop), "
           "seld:type(TxTF), from:obj {form:indx, want:type(pShp), seld:long(@), from:obj {form:indx, want:type(pSLD), "
           "seld:long(@), from:obj {form:prop, want:type(prop), seld:type(AAPr), from:null()}}}}}";
}

const char* PowerpointSlideRequest::shapePlaceholderFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(PHtY), from:obj {form:indx, want:type(cD05), "
           "seld:long(@), from:obj {form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, want:type(prop), "
           "seld:type(AAPr), from:null()}}}}";
}

// Both variants take shape and slide in the same order, so callers pass the same arguments
// whichever is chosen.
const char* PowerpointSlideRequest::shapeTextFormatString(bool useRange)
{
    if (useRange) {
        // The range runs from character 1 to character 255, both included.
        // ccnt(typeCurrentContainer) makes these positions count within the text object that the
        // range's own "from" names, so the path need not be repeated for each end.
        return "'----':obj {form:prop, want:type(prop), seld:type(pTdT), from:obj {form:rang, want:type('cha '), "
               "seld:rang { star:obj {form:indx, want:type('cha '), seld:long(1), "
               "from:ccnt(typeCurrentContainer)},stop:obj {form:indx, want:type('cha '), seld:long(255), "
               "from:ccnt(typeCurrentContainer)} }, from:obj {form:prop, want:type(prop), seld:type(TObj), from:obj "
               "{form:prop, want:type(prop), seld:type(TxTF), from:obj {form:indx, want:type(pShp), seld:long(@), "
               "from:obj {form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, want:type(prop), "
               "seld:type(AAPr), from:null() }}}}}}}";
    }
    return "'----':obj {form:prop, want:type(prop), seld:type(pTdT), from:obj {form:prop, want:type(prop), "
           "seld:type(TObj), from:obj {form:prop, want:type(prop), seld:type(TxTF), from:obj {form:indx, "
           "want:type(pShp), seld:long(@), from:obj {form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, "
           "want:type(prop), seld:type(AAPr), from:null() }}}}}}";
}

// Reaches the text through the shape's DTeF object instead of the TxTF and TObj steps of ordinary
// shapes, with the same two arguments.
const char* PowerpointSlideRequest::wordArtTextFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(TEtx), from:obj {form:prop, want:type(prop), "
           "seld:type(DTeF), from:obj { form:indx, want:type(pShp), seld:long(@), from:obj { form:indx, "
           "want:type(pSLD), seld:long(@), from:obj { form:prop, want:type(prop), seld:type(AAPr), from:null() }}}}}";
}

// The row and column counts are read from the shape itself; only the cell formats step further
// into its PTbO object.
const char* PowerpointSlideRequest::tableRowCountFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(NRws), from:obj {form:indx, want:type(pShp), "
           "seld:long(@), from:obj {form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, want:type(prop), "
           "seld:type(AAPr), from:null()}}}}";
}

const char* PowerpointSlideRequest::tableColumnCountFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(NCms), from:obj {form:indx, want:type(pShp), "
           "seld:long(@), from:obj {form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, want:type(prop), "
           "seld:type(AAPr), from:null()}}}}";
}

// Takes four arguments: column, row, shape, slide. The values 3, 2, 5, 7 mean the third cell of
// the second row in shape 5 of slide 7.
const char* PowerpointSlideRequest::tableCellHasTextFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(TFht), from:obj {form:prop, want:type(prop), "
           "seld:type(TxTF), from:obj {form:prop, want:type(prop), seld:type(pShp), from:obj {form:indx, "
           "want:type(ccel), seld:long(@), from:obj {form:indx, want:type(crow), seld:long(@), from:obj {form:prop, "
           "want:type(prop), seld:type(PTbO), from:obj {form:indx, want:type(pShp), seld:long(@), from:obj {form:indx, "
           "want:type(pSLD), seld:long(@), from:obj {form:prop, want:type(prop), seld:type(AAPr), from:null()}}}}}}}}}";
}

// The range variant limits each cell to 255 characters, not the table as a whole. Both variants
// take the same four arguments as the query whether the cell has text.
const char* PowerpointSlideRequest::tableCellValueFormatString(bool useRange)
{
    if (useRange) {
        return "'----':obj {form:prop, want:type(prop), seld:type(pTdT), from:obj {form:rang, want:type('cha '), "
               "seld:rang { star:obj {form:indx, want:type('cha '), seld:long(1), from:ccnt(typeCurrentContainer)}, "
               "stop:obj {form:indx, want:type('cha '), seld:long(255), from:ccnt(typeCurrentContainer)} }, from:obj "
               "{form:prop, want:type(prop), seld:type(TObj), from:obj {form:prop, want:type(prop), seld:type(TxTF), "
               "from:obj {form:prop, want:type(prop), seld:type(pShp), from:obj {form:indx, want:type(ccel), "
               "seld:long(@), from:obj {form:indx, want:type(crow), seld:long(@), from:obj {form:prop, "
               "want:type(prop), seld:type(PTbO), from:obj {form:indx, want:type(pShp), seld:long(@), from:obj "
               "{form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, want:type(prop), seld:type(AAPr), "
               "from:null()}}}}}}}}}}}";
    }
    return "'----':obj {form:prop, want:type(prop), seld:type(pTdT), from:obj {form:prop, want:type(prop), "
           "seld:type(TObj), from:obj {form:prop, want:type(prop), seld:type(TxTF), from:obj {form:prop, "
           "want:type(prop), seld:type(pShp), from:obj {form:indx, want:type(ccel), seld:long(@), from:obj {form:indx, "
           "want:type(crow), seld:long(@), from:obj {form:prop, want:type(prop), seld:type(PTbO), from:obj {form:indx, "
           "want:type(pShp), seld:long(@), from:obj {form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, "
           "want:type(prop), seld:type(AAPr), from:null()}}}}}}}}}}";
}

// Counts the shapes of the slide's sNsP object, not those of the slide, so its result is only
// valid as a limit for the note formats.
const char* PowerpointSlideRequest::noteCountFormatString()
{
    return "kocl:type(pShp),'----':obj {form:prop, want:type(prop), seld:type(sNsP), from:obj {form:indx, "
           "want:type(pSLD), seld:long(@), from:obj {form:prop, want:type(prop), seld:type(AAPr), from:null()}}}";
}

// The sNsP step between shape and slide is a property and takes no argument, which leaves two: the
// index on the notes page, then the slide number.
const char* PowerpointSlideRequest::noteHasTextFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(TFht), from:obj {form:prop, want:type(prop), "
           "seld:type(TxTF), from:obj {form:indx, want:type(pShp), seld:long(@), from:obj {form:prop, want:type(prop), "
           "seld:type(sNsP), from:obj {form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, want:type(prop), "
           "seld:type(AAPr), from:null()}}}}}}";
}

// Follows the path of the query above, so the same index and slide number reach the same shape;
// the 255-character limit applies to each notes shape separately.
const char* PowerpointSlideRequest::noteTextFormatString(bool useRange)
{
    if (useRange) {
        return "'----':obj {form:prop, want:type(prop), seld:type(pTdT), from:obj {form:rang, want:type('cha '), "
               "seld:rang { star:obj {form:indx, want:type('cha '), seld:long(1), from:ccnt(typeCurrentContainer)}, "
               "stop:obj {form:indx, want:type('cha '), seld:long(255), from:ccnt(typeCurrentContainer)} }, from:obj "
               "{form:prop, want:type(prop), seld:type(TObj), from:obj {form:prop, want:type(prop), seld:type(TxTF), "
               "from:obj {form:indx, want:type(pShp), seld:long(@), from:obj {form:prop, want:type(prop), "
               "seld:type(sNsP), from:obj {form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, "
               "want:type(prop), seld:type(AAPr), from:null()}}}}}}}}";
    }
    return "'----':obj {form:prop, want:type(prop), seld:type(pTdT), from:obj {form:prop, want:type(prop), "
           "seld:type(TObj), from:obj {form:prop, want:type(prop), seld:type(TxTF), from:obj {form:indx, "
           "want:type(pShp), seld:long(@), from:obj {form:prop, want:type(prop), seld:type(sNsP), from:obj {form:indx, "
           "want:type(pSLD), seld:long(@), from:obj {form:prop, want:type(prop), seld:type(AAPr), from:null()}}}}}}}";
}

// Takes the cD07 index and then the slide number; the PAst index is fixed at 1 and is no argument.
const char* PowerpointSlideRequest::hyperlinkAddressFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(hADd), from:obj {form:prop, want:type(prop), "
           "seld:type(sHyL), from:obj {form:indx, want:type(PAst), seld:long(1), from:obj {form:indx, want:type(cD07), "
           "seld:long(@), from:obj {form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, want:type(prop), "
           "seld:type(AAPr), from:null()}}}}}}";
}

// Takes the same two arguments as the format above, but looks for the PAst element under the text
// object instead of directly under the cD07 element.
const char* PowerpointSlideRequest::hyperlinkAddressForTextRangeFormatString()
{
    return "'----':obj {form:prop, want:type(prop), seld:type(hADd), from:obj {form:prop, want:type(prop), "
           "seld:type(sHyL), from:obj {form:indx, want:type(PAst), seld:long(1), from:obj {form:prop, want:type(prop), "
           "seld:type(TObj), from:obj {form:prop, want:type(prop), seld:type(TxTF), from:obj {form:indx, "
           "want:type(cD07), seld:long(@), from:obj {form:indx, want:type(pSLD), seld:long(@), from:obj {form:prop, "
           "want:type(prop), seld:type(AAPr), from:null()}}}}}}}}";
}
}  // namespace VyrCapture
