// Malformed input never crashes the parser: the case files cut into one-byte
// pieces read exactly as whole, and random mutations of them end in a result
// or an exception, the same whichever way the text is cut.
#include "ParserTestSupport.h"

#include "NqMediaLib/src/parser/Parser.h"
#include "libraries/nqmedialib/MediaFileStats.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

using namespace ParserTest;
using namespace NqMediaLib;

// Feeds the parser the case files, a larger built-in project and random mutations of both, and
// compares the dumps made with different read sizes. Each text goes through a fresh parser, so one
// parse leaves nothing behind for the next. The mutations draw from one generator with a fixed
// seed, and the texts come in sorted order, so a failing mutant turns up again on the next run
// with the same case files. The handlers give constant answers, so that two dumps can differ only
// through the way the text was cut.
class Answers : public MissingFileHandler, public ChangedFileHandler {
public:
    std::string handleMissingFile(std::string const&) override { return std::string(); }
    bool handleChangedFile(std::string const&, MediaFileStats const*, MediaFileStats const*) override { return true; }
};

std::vector<std::string> caseTexts()
{
    std::vector<std::string> names;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it(casesDir(), error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".xml")
            names.push_back(it->path().string());
    // The order of the texts decides which random numbers each one gets, and directory order is
    // unspecified.
    std::sort(names.begin(), names.end());
    std::vector<std::string> texts;
    for (std::string const& name : names)
        texts.push_back(readFile(name));
    // And one larger valid project, where most mutations still leave a project.
    std::string big = "<Project editRate=\"30/1\" version=\"2.0\" id=\"1\">\n<SourceBin>\n";
    // Makes sources with ids 0 to 11. The media below refer to src="0", so that id has to stay
    // among them.
    for (int i = 0; i < 12; ++i)
        big += "<Source id=\"" + std::to_string(i) + "\" src=\"m/s" + std::to_string(i) +
               ".mov\" lastMod=\"20260101T120000\" rect=\"(0,0,640,480)\">\n"
               "<SourceTrack range=\"(0,900)\" type=\"0\" editRate=\"30/1\" trackRect=\"(0,0,640,480)\" "
               "sampleRate=\"0/1\" bitDepth=\"0\" numChannels=\"0\" metaData=\"a.dat;b.dat\"/>\n"
               "<MetaData><entry key=\"screenCursorLocation\" val=\"c.dat\"/><entry key=\"note\" "
               "val=\"text\"/></MetaData>\n"
               "</Source>\n";
    big +=
        "</SourceBin>\n<Timeline><Attributes><Attribute id=\"1\" name=\"width\" "
        "value=\"800\"/></Attributes><VisualMixer id=\"1\"><Attributes><Attribute id=\"1\" name=\"width\" "
        "value=\"640\"/></Attributes><Tracks><VisualTrack id=\"3\"><Attributes><Attribute id=\"1\" name=\"ident\" "
        "value=\"Screen\"/></Attributes><MetaData><entry key=\"k\" val=\"v\"/></MetaData><Medias><VMFile id=\"4\" "
        "start=\"0\" duration=\"9000\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"9000\" trackNumber=\"0\" "
        "src=\"0\"><Attributes><Attribute id=\"1\" name=\"ident\" "
        "value=\"v\"/></Attributes><Parameters><InterpolatingParam id=\"5\" name=\"opacity\"><Keyframes><Keyframe "
        "time=\"0\" value=\"0.5\"/></Keyframes></InterpolatingParam></Parameters><ScreenMetaData "
        "id=\"6\"><ParameterFile filename=\"c.dat\" paramName=\"cursorLocation\"/></ScreenMetaData></VMFile><Callout "
        "id=\"7\" start=\"5\" duration=\"30\" scalar=\"1\" mediaStart=\"2.9\" mediaDuration=\"30\"/><IMFile id=\"8\" "
        "start=\"60\" duration=\"90\" scalar=\"1\" mediaStart=\"15\" mediaDuration=\"1\" trackNumber=\"0\" src=\"0\" "
        "trimStartSum=\"5\"/><TextBox id=\"9\" start=\"0\" duration=\"60\" width=\"320\" height=\"40\" "
        "trimStartSum=\"0\"/><ImageTransition id=\"10\" start=\"0\" "
        "duration=\"15\"/></Medias></VisualTrack></Tracks></VisualMixer><AudioMixer id=\"2\"><Attributes><Attribute "
        "id=\"1\" name=\"sampleRate\" value=\"44100\"/></Attributes><Tracks><AudioTrack "
        "id=\"11\"><Parameters><InterpolatingParam id=\"12\" name=\"position\"><Keyframes><Keyframe time=\"0\" "
        "value=\"(1,0,0)\"/></Keyframes></InterpolatingParam></Parameters><Medias><AMFile id=\"13\" start=\"0\" "
        "duration=\"9000\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"9000\" trackNumber=\"0\" src=\"0\" "
        "channelNumber=\"0 1\"><Attributes><Attribute id=\"1\" name=\"gain\" "
        "value=\"2\"/></Attributes><Parameters><Parameter id=\"1\" name=\"captions\"><Keyframes><Keyframe time=\"0\" "
        "value=\"0:Hi\"/></Keyframes></Parameter></Parameters></AMFile></Medias></AudioTrack></Tracks></"
        "AudioMixer><GenericMixer id=\"3\" name=\"g\"><Tracks><GenericTrack><MetaData><entry key=\"a\" "
        "val=\"b\"/></MetaData></GenericTrack></Tracks></GenericMixer><MetaData><entry key=\"t\" "
        "val=\"v\"/></MetaData><CaptionAttributes><Attribute id=\"1\" name=\"lang\" "
        "value=\"de\"/></CaptionAttributes><Parameters><VectorParam id=\"1\" name=\"eyePosition\"><InterpolatingParam "
        "id=\"5\"><Keyframes><Keyframe time=\"0\" "
        "value=\"1\"/></Keyframes></InterpolatingParam></VectorParam><InterpolatingParam id=\"2\" "
        "name=\"fov\"><Parameters><Parameter id=\"0\" name=\"interpolater\"><Keyframes><Keyframe time=\"0\" "
        "value=\"esIn\"/></Keyframes></Parameter></Parameters><Keyframes><Keyframe time=\"0\" value=\"30\"/><Keyframe "
        "time=\"30\" value=\"60\"/></Keyframes></InterpolatingParam><Parameter id=\"3\" "
        "name=\"toc\"><Keyframes><Keyframe time=\"0\" "
        "value=\"a\"/></Keyframes></Parameter></Parameters></Timeline>\n<Comment>free text</Comment>\n</Project>\n";
    // Each copy gets its own mutations later: ten copies at 120 rounds give 1200 mutants of this
    // project. In the one-byte test the copies are merely parsed again.
    for (int copy = 0; copy < 10; ++copy)
        texts.push_back(big);
    return texts;
}

// The dump of one parse of text, handing expat readSize bytes at a time.
std::string parseWith(std::string const& text, std::size_t readSize)
{
    Answers answers;
    Parser parser(&answers, &answers);
    // Set before parsing, as is the read size, so that both hold for the whole parse.
    parser.setPathPrefix(casesDir());
    parser.setReadSize(readSize);
    std::ostringstream out;
    // The parse is handed over as a callback and its outcome, project or error, comes back as
    // text, which lets callers compare both kinds in the same way.
    ProjectDump::dumpParse(
        parser,
        [&text](Parser& p) {
            std::istringstream in(text);
            return p.parseProject(in);
        },
        out);
    return out.str();
}

std::string mutate(std::string text, std::mt19937& random)
{
    // Characters that carry meaning in XML or in the attribute values, and two bytes that are not
    // valid UTF-8 by themselves. The array also holds the literal's closing zero, which the
    // "sizeof - 1" below keeps from being picked.
    static char const interesting[] = "<>/\"'=&;#x0123456789.()[],T- \r\n\t\xff\xc3";
    int const edits = 1 + static_cast<int>(random() % 2);
    for (int i = 0; i < edits; ++i) {
        // Taken anew for each edit, because the edit before may have changed the length or emptied
        // the text.
        std::size_t const size = text.size();
        // An empty text gives position 0 without a modulo by zero. Inserting, erasing and resizing
        // are valid there, while the two overwriting cases check the size first.
        std::size_t const at = size ? random() % size : 0;
        // The twelve values are weighted: seven of them duplicate a piece, and the other five have
        // one value each.
        switch (random() % 12) {
        case 0:
            if (size)
                text[at] = static_cast<char>(random() % 256);
            break;
        case 1:
            if (size)
                text[at] = interesting[random() % (sizeof(interesting) - 1)];
            break;
        case 2:
            text.insert(at, 1, interesting[random() % (sizeof(interesting) - 1)]);
            break;
        case 3:
            // Removes 0 to 15 bytes; erase stops at the end of the text when fewer are left.
            text.erase(at, random() % 16);
            break;
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 10: {
            // Takes 0 to 63 bytes, but no more than remain: with 100 bytes and position 90, at
            // most 10. The piece is inserted in front of itself, which often repeats part of a tag
            // or an attribute and may leave the text well formed.
            std::size_t const length = std::min<std::size_t>(random() % 64, size - at);
            text.insert(at, text.substr(at, length));
            break;
        }
        default:
            // Cuts off everything from this position on; position 0 leaves an empty text, which is
            // a valid mutant too.
            text.resize(at);
            break;
        }
    }
    return text;
}

TEST(Fuzz, OneByteAtATimeReadsTheSameAsWholeChunks)
{
    std::vector<std::string> const texts = caseTexts();
    // The ten copies of the built-in project count here as well, so this asks for at least 41 case
    // files.
    ASSERT_GT(texts.size(), 50u);
    for (std::string const& text : texts)
        EXPECT_EQ(parseWith(text, 1024), parseWith(text, 1)) << text;
}

TEST(Fuzz, MutatedCaseFilesEndInAResultOrAnError)
{
    std::vector<std::string> const texts = caseTexts();
    // The raw output of mt19937 is fixed by the C++ standard, so the seed gives the same sequence
    // with any library. Adding or removing a case file shifts the numbers for the texts after it.
    std::mt19937 random(20261214);
    int compared = 0;
    int parsed = 0;
    // A dump counts as failed when "error: " occurs anywhere in it, and as parsed otherwise.
    int failed = 0;
    for (std::string const& text : texts) {
        for (int round = 0; round < 120; ++round) {
            std::string const mutant = mutate(text, random);
            std::string const whole = parseWith(mutant, 1024);
            // Even an empty or cut-off mutant has to produce some text, either a dump or an error.
            EXPECT_FALSE(whole.empty());
            (whole.find("error: ") == std::string::npos ? parsed : failed) += 1;
            // True for rounds 0, 8, 16 up to 112, so 15 of the 120 mutants of each text are parsed
            // a second time.
            if (round % 8 == 0) {
                // Expat may name a malformed tail differently when it sees
                // less of it at once; everything else reads the same.
                std::string const pieces = parseWith(mutant, 1 + random() % 7);
                // Only a dump that begins with this prefix gets the looser check. The parse in
                // pieces must then begin with the same prefix, but the rest may differ.
                if (whole.find("error: ErrCode:") == 0)
                    EXPECT_EQ(0u, pieces.find("error: ErrCode:")) << mutant;
                else
                    EXPECT_EQ(whole, pieces) << mutant;
                ++compared;
            }
        }
    }
    // At 15 comparisons a text, 34 texts are enough to pass this.
    EXPECT_GT(compared, 500);
    // Both roads are taken often.
    EXPECT_GT(parsed, 100);
    // These limits notice a change that makes nearly all mutants fail or nearly all succeed, since
    // one side would then hardly be tested. The printed totals show how far away the limits are.
    EXPECT_GT(failed, 1000);
    std::printf("%d mutants parsed, %d refused\n", parsed, failed);
}

}  // namespace
