// The stand-in presentation application's model: a deck of slides read from a
// text file, the slide show's state, and the answers to the slide requests'
// events in the manner of either presentation application.
//
// Deck file: one item a line; "#" starts a comment line; a line "---" starts
// the next slide (a leading one is allowed). Items of a slide:
//   title: TEXT     the title shape
//   text: TEXT      a text shape of the body (shapes keep their order)
//   wordart: TEXT   a word-art shape
//   table: A | B    one row of a table shape (rows on consecutive lines)
//   picture         a shape without text
//   notes: TEXT     one text shape of the notes
//   id: NUMBER      the slide's ID (default 256 + its number)
//   skipped         the slide is skipped in the slide show
// "\n" in a text stands for a line feed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/presentation/AppleEvents.h"

namespace StandIn {

struct Shape {
    enum Kind { Title, Text, WordArt, Table, Picture };
    Kind kind = Text;
    std::string text;
    std::vector<std::vector<std::string>> rows;
};

struct Slide {
    int id = 0;
    bool skipped = false;
    std::vector<Shape> shapes;
    std::vector<std::string> notes;
};

// Throws std::runtime_error naming the line of an item it does not know.
std::vector<Slide> parseDeck(const std::string& text);
std::vector<Slide> loadDeck(const std::string& path);

enum class Style { Keynote, PowerPoint };

// The values the PowerPoint-style answers use.
constexpr uint32_t kWordArtShapeType = 0x008C000F;
constexpr uint32_t kTableShapeType = 0x008C0012;
constexpr uint32_t kOtherShapeType = 0x008C0001;
constexpr uint32_t kTitlePlaceholder = 0x00DB0001;
constexpr uint32_t kBodyPlaceholder = 0x00DB0002;

// Characters first..last of a text, 1-based, both included; {0, 0} for the
// whole text.
struct CharacterRange {
    int first = 0;
    int last = 0;
};

// The slide show of one deck. Safe to use from several threads.
class Presentation {
public:
    Presentation(std::vector<Slide> slides, Style style, std::string version);

    Style style() const { return m_style; }
    void play();
    void stop();
    bool playing();
    // 1-based; false (and no change) outside the deck.
    bool go(int number);
    bool next();
    bool previous();
    int current();
    Slide slide(int number);
    int slideCount();

    // Answers one 'core' event of a slide request; noErr with the value in the
    // reply's direct object, or the error number for the reply.
    OSErr answer(const AppleEvent* event, AppleEvent* reply);

private:
    OSErr answerKeynote(const std::string& path, const std::vector<int32_t>& args, AppleEvent* reply);
    OSErr answerPowerPoint(const std::string& path, const std::vector<int32_t>& args, bool count,
                           const CharacterRange& range, AppleEvent* reply);
    const Slide* slideAt(int number) const;

    std::mutex m_mutex;
    std::vector<Slide> m_slides;
    Style m_style;
    std::string m_version;
    bool m_playing = false;
    int m_current = 1;
};

// The path of an object specifier, root first, as "prop:AAPr/indx:pSLD/...",
// with the index and ID selectors in the same order in args. A range of
// characters is left out of the path and given in *range. False when the descriptor is no object
// specifier.
bool specifierPath(const AEDesc* specifier, std::string* path, std::vector<int32_t>* args, CharacterRange* range);

}  // namespace StandIn
