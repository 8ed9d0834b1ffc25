/*
 * Plays a presentation program to a client that asks about its slides through Apple events,
 * answering from a deck written as plain text. loadDeck and parseDeck turn the text into slides,
 * which a Presentation holds along with the current slide and whether the show runs. For each
 * event, answer has specifierPath flatten the nested object specifier into a path string, its
 * numbers and a character range, then compares that path with those the chosen style knows. Values
 * go back in the reply's direct object, and what the deck lacks comes back as an Apple event
 * error. One mutex guards the show's state, so the show can be driven from one thread while events
 * are answered on another.
 */
#include "tools/presentation-standin/StandIn.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace StandIn {

namespace {

// The keywords of an object specifier record.
constexpr FourCharCode kForm = FourCC("form");
constexpr FourCharCode kWant = FourCC("want");
constexpr FourCharCode kSeld = FourCC("seld");
constexpr FourCharCode kFrom = FourCC("from");

// Carriage return counts as blank, so a deck with CRLF line ends parses like one with LF. A
// newline made by unescape is kept.
std::string trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return std::string();
    }
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Only a backslash followed by n is changed; any other backslash, also one at the very end, stays
// as it is.
std::string unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out.push_back('\n');
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Takes the highest byte first, so 0x70536870 gives "pShp". Trailing blanks of a code are kept,
// which is why a path can end in "prop:ID  " with two blanks.
std::string codeText(FourCharCode code)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text.push_back(static_cast<char>((code >> shift) & 0xFF));
    }
    return text;
}

// The characters first..last (1-based, included) of a UTF-8 text.
std::string characters(const std::string& text, int first, int last)
{
    // Counts code points, not bytes: the lead byte tells how many bytes belong together. For "aéb"
    // (4 bytes) and 2..3 the result is "éb". A last beyond the end takes the rest of the text, and
    // append stops at the end of the text when the final sequence is cut short.
    std::string out;
    int index = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0) {
            length = 4;
        } else if (c >= 0xE0) {
            length = 3;
        } else if (c >= 0xC0) {
            length = 2;
        }
        ++index;
        if (index >= first && index <= last) {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

// Newlines go between the parts only: one part comes back unchanged, no parts give an empty text.
std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out.push_back('\n');
        }
        out += parts[i];
    }
    return out;
}

OSErr putLong(AppleEvent* reply, int32_t value)
{
    return AEPutParamPtr(reply, keyDirectObject, typeSInt32, &value, sizeof(value));
}

OSErr putBool(AppleEvent* reply, bool value)
{
    // A Boolean is put as exactly one byte, whatever size the compiler gives bool.
    const uint8_t byte = value ? 1 : 0;
    return AEPutParamPtr(reply, keyDirectObject, typeBoolean, &byte, 1);
}

OSErr putEnum(AppleEvent* reply, uint32_t value)
{
    return AEPutParamPtr(reply, keyDirectObject, typeEnumerated, &value, sizeof(value));
}

// Replies with the text as typeUnicodeText, not as the raw bytes it is first wrapped in; an error
// of the coercion or of the put is handed to the caller.
OSErr putText(AppleEvent* reply, const std::string& utf8)
{
    AEDesc text;
    AEDesc unicode;
    AECreateDesc(typeChar, utf8.data(), static_cast<Size>(utf8.size()), &text);
    OSErr err = AECoerceDesc(&text, typeUnicodeText, &unicode);
    // Freed before the result is looked at, so the early return below leaks nothing.
    AEDisposeDesc(&text);
    if (err != noErr) {
        return err;
    }
    err = AEPutParamDesc(reply, keyDirectObject, &unicode);
    // The reply has its own copy by now, so this one is freed whether or not the put succeeded.
    AEDisposeDesc(&unicode);
    return err;
}

// Asks for the selector as a 32-bit integer and lets the Apple Event Manager coerce it; false
// means that it is absent or does not convert to a number.
bool selectorNumber(const AEDesc* specifier, int32_t* out)
{
    return AEGetKeyPtr(specifier, kSeld, typeSInt32, nullptr, out, sizeof(*out), nullptr) == noErr;
}

}  // namespace

// Reads one item per line into the slide that is current, and starts a new slide at "---". Throws
// std::runtime_error with the line number for an unknown item or a bad slide ID, so a mistyped
// deck fails at once instead of giving wrong answers later.
std::vector<Slide> parseDeck(const std::string& text)
{
    std::vector<Slide> slides;
    std::istringstream lines(text);
    std::string line;
    int lineNumber = 0;
    bool inTable = false;
    // Makes the first slide on demand, so a deck need not begin with a separator.
    auto current = [&slides]() -> Slide& {
        if (slides.empty()) {
            slides.emplace_back();
        }
        return slides.back();
    };
    while (std::getline(lines, line)) {
        // Counted before blank lines and comments are skipped, so that error messages give the
        // line's number in the file.
        ++lineNumber;
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Only the first colon splits the line: "title: a: b" has the value "a: b". Without a
        // colon the whole line is the key and the value is empty.
        const std::size_t colon = line.find(':');
        const std::string key = trim(line.substr(0, colon));
        const std::string value = colon == std::string::npos ? std::string() : unescape(trim(line.substr(colon + 1)));
        const bool tableRow = key == "table";
        if (line == "---") {
            // A leading separator does not make an empty first slide.
            if (!slides.empty() || lineNumber > 1) {
                slides.emplace_back();
            }
        } else if (key == "title" || key == "text" || key == "wordart") {
            Shape shape;
            shape.kind = key == "title" ? Shape::Title : key == "text" ? Shape::Text : Shape::WordArt;
            shape.text = value;
            current().shapes.push_back(shape);
        } else if (tableRow) {
            // Table lines that follow each other are rows of one table; the first one adds the
            // shape. Blank lines and comments in between do not end the table, since they are
            // skipped before inTable is updated, but any other item does.
            if (!inTable) {
                Shape table;
                table.kind = Shape::Table;
                current().shapes.push_back(table);
            }
            std::vector<std::string> cells;
            std::string rest = value;
            // Cuts the row at each bar and trims the cells. "a | b |" gives three cells, the last
            // one empty, and an empty value gives one empty cell.
            for (;;) {
                const std::size_t bar = rest.find('|');
                cells.push_back(trim(rest.substr(0, bar)));
                if (bar == std::string::npos) {
                    break;
                }
                rest = rest.substr(bar + 1);
            }
            // The last shape is surely the table here: it was either just added or added by the
            // table line before, with no other item since.
            current().shapes.back().rows.push_back(cells);
        } else if (line == "picture") {
            Shape picture;
            picture.kind = Shape::Picture;
            current().shapes.push_back(picture);
        } else if (key == "notes") {
            current().notes.push_back(value);
        } else if (key == "id") {
            try {
                // stoi throws one exception for text that is no number and another for a number
                // out of int's range; both end up as the same message.
                current().id = std::stoi(value);
            } catch (const std::exception&) {
                throw std::runtime_error("line " + std::to_string(lineNumber) + ": the slide ID is no number");
            }
        } else if (line == "skipped") {
            current().skipped = true;
        } else {
            throw std::runtime_error("line " + std::to_string(lineNumber) + ": unknown item \"" + line + "\"");
        }
        inTable = tableRow;
    }
    // A separator with nothing after it ends the last slide.
    if (!slides.empty() && slides.back().shapes.empty() && slides.back().notes.empty()) {
        slides.pop_back();
    }
    // An ID of 0 stands for none given. Such slides get an ID from their place, 257 for the first
    // and 258 for the second, so an ID differs from the slide's number. This runs after the
    // trailing slide is dropped, and IDs given in the deck are not compared with those made here.
    for (std::size_t i = 0; i < slides.size(); ++i) {
        if (slides[i].id == 0) {
            slides[i].id = 256 + static_cast<int>(i) + 1;
        }
    }
    return slides;
}

// Throws std::runtime_error when the file cannot be opened; errors of parseDeck pass through to
// the caller.
std::vector<Slide> loadDeck(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read the deck " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseDeck(text.str());
}

// Flattens a specifier, which nests from the wanted property outwards, into a path that reads from
// the outside in. The ID of slide 3 becomes "prop:AAPr/indx:pSLD/prop:SlID" with args {3}. Only
// index and ID steps add a number to args; a test step keeps its class but not its condition. On
// false, path and args are untouched, though range has already been reset.
bool specifierPath(const AEDesc* specifier, std::string* path, std::vector<int32_t>* args, CharacterRange* range)
{
    std::vector<std::string> steps;
    std::vector<std::vector<int32_t>> stepArgs;
    *range = CharacterRange();
    AEDesc node;
    if (AEDuplicateDesc(specifier, &node) != noErr) {
        return false;
    }
    // A direct object that is no object specifier at all is refused, as it would otherwise give an
    // empty path.
    bool ok = node.descriptorType == typeObjectSpecifier;
    // Each turn handles one level and moves on to its container. The chain ends at the first
    // container that is not an object specifier, such as the null descriptor that stands for the
    // application.
    for (int depth = 0; ok && node.descriptorType == typeObjectSpecifier && depth < 64; ++depth) {
        FourCharCode form = 0;
        FourCharCode want = 0;
        ok = AEGetKeyPtr(&node, kForm, typeEnumerated, nullptr, &form, 4, nullptr) == noErr &&
             AEGetKeyPtr(&node, kWant, typeType, nullptr, &want, 4, nullptr) == noErr;
        if (!ok) {
            break;
        }
        std::vector<int32_t> numbers;
        if (form == FourCC("prop")) {
            FourCharCode property = 0;
            ok = AEGetKeyPtr(&node, kSeld, typeType, nullptr, &property, 4, nullptr) == noErr;
            steps.push_back("prop:" + codeText(property));
        } else if (form == FourCC("indx") || form == FourCC("ID  ")) {
            int32_t number = 0;
            ok = selectorNumber(&node, &number);
            numbers.push_back(number);
            steps.push_back((form == FourCC("indx") ? "indx:" : "ID:") + codeText(want));
        } else if (form == FourCC("rang")) {
            AEDesc bounds;
            AEDesc start;
            AEDesc stop;
            // Both are set to null descriptors first because they are disposed below even when
            // they were never fetched. bounds is disposed only where its fetch succeeded.
            AEInitializeDesc(&start);
            AEInitializeDesc(&stop);
            ok = AEGetKeyDesc(&node, kSeld, typeWildCard, &bounds) == noErr;
            if (ok) {
                // Each bound is itself a specifier, and its selector is the character's number.
                int32_t first = 0;
                int32_t last = 0;
                ok = AEGetKeyDesc(&bounds, FourCC("star"), typeWildCard, &start) == noErr &&
                     AEGetKeyDesc(&bounds, FourCC("stop"), typeWildCard, &stop) == noErr &&
                     selectorNumber(&start, &first) && selectorNumber(&stop, &last);
                range->first = first;
                range->last = last;
                AEDisposeDesc(&bounds);
            }
            AEDisposeDesc(&start);
            AEDisposeDesc(&stop);
        } else if (form == FourCC("test")) {
            steps.push_back("test:" + codeText(want));
        } else {
            ok = false;
        }
        // steps and stepArgs must grow together, since the loop at the end pairs them by index. A
        // range adds an empty step, which is later left out of the path, so asking for some
        // characters of a text gives the same path as asking for all of it.
        if (form != FourCC("rang")) {
            stepArgs.push_back(numbers);
        } else {
            steps.push_back(std::string());
            stepArgs.push_back({});
        }
        AEDesc from;
        if (!ok || AEGetKeyDesc(&node, kFrom, typeWildCard, &from) != noErr) {
            ok = false;
            break;
        }
        // node owns its descriptor: the old one is freed before the container takes its place. The
        // disposal after the loop then frees whichever one is left, on success and on failure.
        AEDisposeDesc(&node);
        node = from;
    }
    AEDisposeDesc(&node);
    if (!ok) {
        return false;
    }
    path->clear();
    args->clear();
    // Walks backwards because the innermost step was collected first; the numbers are turned round
    // with their steps, so args also runs from the outermost container inwards.
    for (std::size_t i = steps.size(); i-- > 0;) {
        if (steps[i].empty()) {
            continue;
        }
        if (!path->empty()) {
            path->push_back('/');
        }
        *path += steps[i];
        args->insert(args->end(), stepArgs[i].begin(), stepArgs[i].end());
    }
    return true;
}

Presentation::Presentation(std::vector<Slide> slides, Style style, std::string version)
    : m_slides(std::move(slides)), m_style(style), m_version(std::move(version))
{
}

// Leaves the current slide alone, so a show that is stopped and played again goes on where it was.
void Presentation::play()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_playing = true;
}

void Presentation::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_playing = false;
}

bool Presentation::playing()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_playing;
}

// Slides are numbered from 1. A number outside the deck returns false and leaves the current slide
// as it was.
bool Presentation::go(int number)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (number < 1 || number > static_cast<int>(m_slides.size())) {
        return false;
    }
    m_current = number;
    return true;
}

// Must not hold m_mutex itself: current and go each lock it, and a std::mutex cannot be locked
// twice by one thread. On the last slide go refuses the number and the show stays there.
bool Presentation::next()
{
    return go(current() + 1);
}

bool Presentation::previous()
{
    return go(current() - 1);
}

int Presentation::current()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}

// Returns a copy, so the caller can use it without the lock. A number outside the deck gives a
// default Slide.
Slide Presentation::slide(int number)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Slide* found = slideAt(number);
    return found != nullptr ? *found : Slide();
}

int Presentation::slideCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_slides.size());
}

// Takes no lock: the caller must hold m_mutex. The result is null outside 1..size, and points into
// m_slides otherwise.
const Slide* Presentation::slideAt(int number) const
{
    if (number < 1 || number > static_cast<int>(m_slides.size())) {
        return nullptr;
    }
    return &m_slides[static_cast<std::size_t>(number - 1)];
}

// Handles the core suite's get data and count elements events; others return errAEEventNotHandled.
// The specifier is taken apart before the lock is taken, and the lock is then held until the reply
// is filled, because answerKeynote and answerPowerPoint read the show's state and call slideAt
// without locking.
OSErr Presentation::answer(const AppleEvent* event, AppleEvent* reply)
{
    AEEventClass eventClass = 0;
    AEEventID eventID = 0;
    if (AEGetAttributePtr(event, keyEventClassAttr, typeType, nullptr, &eventClass, 4, nullptr) != noErr ||
        AEGetAttributePtr(event, keyEventIDAttr, typeType, nullptr, &eventID, 4, nullptr) != noErr ||
        eventClass != kAECoreSuite || (eventID != kAEGetData && eventID != kAECountElements)) {
        return errAEEventNotHandled;
    }
    AEDesc object;
    if (AEGetParamDesc(event, keyDirectObject, typeWildCard, &object) != noErr) {
        return errAENoSuchObject;
    }
    std::string path;
    std::vector<int32_t> args;
    CharacterRange range;
    const bool ok = specifierPath(&object, &path, &args, &range);
    AEDisposeDesc(&object);
    if (!ok) {
        return errAENoSuchObject;
    }
    const bool count = eventID == kAECountElements;
    if (count) {
        // A count event names the class to be counted apart from its container; only shapes (pShp)
        // can be counted.
        FourCharCode elementClass = 0;
        if (AEGetParamPtr(event, FourCC("kocl"), typeType, nullptr, &elementClass, 4, nullptr) != noErr ||
            elementClass != FourCC("pShp")) {
            return errAEEventNotHandled;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_style == Style::Keynote) {
        return count ? errAEEventNotHandled : answerKeynote(path, args, reply);
    }
    return answerPowerPoint(path, args, count, range, reply);
}

// Knows three kinds of path: whether the show is playing, the current slide's ID, and a property
// of a slide named by its ID. A client thus first asks for the ID and then uses it to ask for the
// slide's texts. Needs m_mutex held.
OSErr Presentation::answerKeynote(const std::string& path, const std::vector<int32_t>& args, AppleEvent* reply)
{
    if (path == "prop:Plng") {
        return putBool(reply, m_playing);
    }
    if (path == "test:docu/indx:docu/prop:KnCS/prop:ID  ") {
        // The only document is the first playing one while the show runs.
        if (!m_playing || args.size() != 1 || args[0] != 1) {
            return errAENoSuchObject;
        }
        return putLong(reply, slideAt(m_current)->id);
    }
    // args holds the document's number, which must be 1, and then the slide's ID: {1, 257} is the
    // first slide of a deck that gives no IDs.
    const std::string slideByID = "indx:docu/ID:KnSd/prop:";
    if (path.rfind(slideByID, 0) != 0 || args.size() != 2 || args[0] != 1) {
        return errAENoSuchObject;
    }
    const Slide* slide = nullptr;
    // There is no early exit, so when slides share an ID the last of them is used.
    for (const Slide& candidate : m_slides) {
        if (candidate.id == args[1]) {
            slide = &candidate;
        }
    }
    if (slide == nullptr) {
        return errAENoSuchObject;
    }
    const std::string property = path.substr(slideByID.size());
    std::vector<std::string> titles;
    std::vector<std::string> body;
    for (const Shape& shape : slide->shapes) {
        if (shape.kind == Shape::Title) {
            titles.push_back(shape.text);
        } else if (shape.kind == Shape::Text) {
            body.push_back(shape.text);
        }
    }
    if (property == "KSHd") {
        return putBool(reply, slide->skipped);
    }
    // Only the first title counts, while all text shapes are joined into one body. A missing text
    // is an error, not an empty string.
    if (property == "titl") {
        return titles.empty() ? errAENoSuchObject : putText(reply, titles.front());
    }
    if (property == "btxt") {
        return body.empty() ? errAENoSuchObject : putText(reply, joined(body));
    }
    if (property == "KnSn") {
        return slide->notes.empty() ? errAENoSuchObject : putText(reply, joined(slide->notes));
    }
    return errAENoSuchObject;
}

// Slides are named by their number here, not by their ID. The path is matched from the front:
// first the slide, then its notes page or one of its shapes, then the property. Each index step
// adds one entry to args, in the order slide, shape, row, column. Needs m_mutex held.
OSErr Presentation::answerPowerPoint(const std::string& path, const std::vector<int32_t>& args, bool count,
                                     const CharacterRange& range, AppleEvent* reply)
{
    // Text answers go through here so that a character range applies to each of them alike; a
    // range whose last is not above 0 gives the whole text.
    auto text = [&range, reply](const std::string& value) {
        return putText(reply, range.last > 0 ? characters(value, range.first, range.last) : value);
    };
    if (path == "prop:vers") {
        return text(m_version);
    }
    if (path == "prop:AAPr/prop:pSSw/prop:PSSv/prop:ScSp") {
        // Outside a running show there is no current slide to report, so this fails, while the
        // other slide properties can still be read.
        return m_playing ? putLong(reply, m_current) : errAENoSuchObject;
    }
    const std::string slidePath = "prop:AAPr/indx:pSLD";
    if (path.rfind(slidePath, 0) != 0 || args.empty() || slideAt(args[0]) == nullptr) {
        return errAENoSuchObject;
    }
    const Slide& slide = *slideAt(args[0]);
    const std::string rest = path.substr(slidePath.size());
    if (count) {
        if (rest.empty()) {
            return putLong(reply, static_cast<int32_t>(slide.shapes.size()));
        }
        if (rest == "/prop:sNsP") {
            // The notes page holds the slide's picture, then the notes.
            return putLong(reply, static_cast<int32_t>(slide.notes.size() + 1));
        }
        return errAENoSuchObject;
    }
    if (rest == "/prop:SlID") {
        return putLong(reply, slide.id);
    }
    if (rest.rfind("/prop:sNsP/indx:pShp/", 0) == 0) {
        if (args.size() != 2 || args[1] < 1 || static_cast<std::size_t>(args[1]) > slide.notes.size() + 1) {
            return errAENoSuchObject;
        }
        // Shape 1 of the notes page is the picture, which has no text, so note k is shape k + 1:
        // args[1] == 2 reads notes[0].
        const std::string note = args[1] == 1 ? std::string() : slide.notes[static_cast<std::size_t>(args[1] - 2)];
        const std::string property = rest.substr(std::string("/prop:sNsP/indx:pShp/").size());
        if (property == "prop:TxTF/prop:TFht") {
            return putBool(reply, !note.empty());
        }
        if (property == "prop:TxTF/prop:TObj/prop:pTdT" && args[1] > 1) {
            return text(note);
        }
        return errAENoSuchObject;
    }
    std::string property;
    // Both element classes lead to the same list of shapes. When neither fits, property stays
    // empty and the request is refused below.
    for (const char* shapeStep : {"/indx:pShp/", "/indx:cD05/"}) {
        if (rest.rfind(shapeStep, 0) == 0) {
            property = rest.substr(std::string(shapeStep).size());
        }
    }
    if (property.empty() || args.size() < 2 || args[1] < 1 || static_cast<std::size_t>(args[1]) > slide.shapes.size()) {
        return errAENoSuchObject;
    }
    const Shape& shape = slide.shapes[static_cast<std::size_t>(args[1] - 1)];
    const bool hasTextFrame = shape.kind == Shape::Title || shape.kind == Shape::Text || shape.kind == Shape::WordArt;
    if (property == "prop:sShT") {
        return putEnum(reply, shape.kind == Shape::WordArt ? kWordArtShapeType
                              : shape.kind == Shape::Table ? kTableShapeType
                                                           : kOtherShapeType);
    }
    // True only when there is text to read: a title with an empty text says false, as do pictures
    // and tables.
    if (property == "prop:TxTF/prop:TFht") {
        return hasTextFrame ? putBool(reply, !shape.text.empty()) : putBool(reply, false);
    }
    if (property == "prop:PHtY") {
        if (shape.kind == Shape::Title) {
            return putEnum(reply, kTitlePlaceholder);
        }
        return shape.kind == Shape::Text ? putEnum(reply, kBodyPlaceholder) : errAENoSuchObject;
    }
    // WordArt is refused here although it can report a text frame with text; its text is given
    // only by the DTeF property below.
    if (property == "prop:TxTF/prop:TObj/prop:pTdT") {
        return shape.kind == Shape::Title || shape.kind == Shape::Text ? text(shape.text) : errAENoSuchObject;
    }
    if (property == "prop:DTeF/prop:TEtx") {
        return shape.kind == Shape::WordArt ? text(shape.text) : errAENoSuchObject;
    }
    if (shape.kind != Shape::Table) {
        return errAENoSuchObject;
    }
    // The longest row sets the column count. Rows "a | b | c" and "d" make a table of 2 rows and 3
    // columns.
    std::size_t columns = 0;
    for (const std::vector<std::string>& row : shape.rows) {
        columns = std::max(columns, row.size());
    }
    if (property == "prop:NRws") {
        return putLong(reply, static_cast<int32_t>(shape.rows.size()));
    }
    if (property == "prop:NCms") {
        return putLong(reply, static_cast<int32_t>(columns));
    }
    const std::string cellPath = "prop:PTbO/indx:crow/indx:ccel/prop:pShp/prop:TxTF/";
    // The four numbers are slide, shape, row and column, the last two checked against the table's
    // full size.
    if (property.rfind(cellPath, 0) != 0 || args.size() != 4 || args[2] < 1 ||
        static_cast<std::size_t>(args[2]) > shape.rows.size() || args[3] < 1 ||
        static_cast<std::size_t>(args[3]) > columns) {
        return errAENoSuchObject;
    }
    const std::vector<std::string>& row = shape.rows[static_cast<std::size_t>(args[2] - 1)];
    // A cell within the table but past the end of a shorter row reads as empty: with the rows "a |
    // b | c" and "d", row 2, column 3 gives an empty text, not an error.
    const std::string cell =
        static_cast<std::size_t>(args[3]) <= row.size() ? row[static_cast<std::size_t>(args[3] - 1)] : std::string();
    const std::string cellProperty = property.substr(cellPath.size());
    if (cellProperty == "prop:TFht") {
        return putBool(reply, !cell.empty());
    }
    if (cellProperty == "prop:TObj/prop:pTdT") {
        return text(cell);
    }
    return errAENoSuchObject;
}

}  // namespace StandIn
