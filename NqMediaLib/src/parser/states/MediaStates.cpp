/*
 * Turns the media elements of a parsed project into media objects on tracks. A container state
 * passes a child element to a create function, which checks the attributes, reads them into typed
 * values, builds the media and submits the command that puts it on its track. The media is
 * therefore built and placed before its own children are read, and the state that comes back
 * connects those children to it. The parser's symbol table links elements by id: a source must be
 * in it before the media that name it, and media other than callouts are entered under their own
 * id.
 */
#include "NqMediaLib/src/parser/states/MediaStates.h"

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/parser/ParameterHandlers.h"
#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "NqMediaLib/src/parser/ValueReaders.h"
#include "NqMediaLib/src/parser/states/AttributeTableState.h"
#include "NqMediaLib/src/parser/states/MediaElementStates.h"
#include "NqMediaLib/src/parser/states/MetaDataState.h"
#include "NqMediaLib/src/parser/states/ScreenMetaDataState.h"
#include "NqMediaLib/src/parser/states/StateSupport.h"
#include "libraries/nqmedialib/Medias.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/MixerCommands.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Source.h"
#include "libraries/nqmedialib/VMFile.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <typeinfo>

namespace NqMediaLib {

namespace {

// The attribute check of a media element: every attribute required.
void genMapOf(char const* label, char const* required, char const** atts, AttributeMap& map)
{
    ParserState::genMap(label, required, "", atts, map);
}

// Reads the id as a signed int and then converts it, so a negative id wraps: "-1" becomes
// 4294967295 with a 32-bit int. A lookup has to use the wrapped value.
unsigned int identOf(std::string const& text)
{
    return static_cast<unsigned int>(readValue<int>(text));
}

void addMedia(boost::shared_ptr<Project> const& project, boost::shared_ptr<Track const> const& track,
              boost::shared_ptr<Media const> const& media, long long start)
{
    // The track is const here, so the change is made by a command submitted to the project and not
    // by a call on the track. Callers finish scaling and trimming before they get here.
    project->submitCommand(AddMediaCmd::create(track, media, start));
}

// Sets the scalar of a new media and checks its length on the track.
void scale(boost::shared_ptr<Media> const& media, double scalar, long long duration)
{
    ParentlessMedia(media).setScalar(scalar);
    // The scaled length must equal the duration attribute to the tick. If the range reports 99 for
    // a duration of 100, the exception leaves the element before the media is put on a track.
    if (media->range().length != duration)
        throw ParserException("unable to scale media to their correct size", 0, 0);
}

// Moves the start of a new media's content by sum ticks, keeping its length.
void trimStart(boost::shared_ptr<Media> const& media, long long sum)
{
    ParentlessMedia parentless(media);
    // With a length of 100 and a sum of 30, trimRight(-30) extends the media to 130 and
    // trimLeft(30) brings it back to 100, starting 30 ticks later in the content. In the other
    // order the length would fall to 70 in between, and a sum of 100 or more would use up the
    // whole media before it could be extended.
    parentless.trimRight(-sum);
    parentless.trimLeft(sum);
}

// ---- audio

class AMFileState : public ParserState {
public:
    // The file was already built and put on its track by createAudioMedia. The shared pointers
    // keep it and the project alive while its children are parsed.
    AMFileState(boost::shared_ptr<Project> project, boost::shared_ptr<AMFile const> file, Parser* parser)
        : ParserState(parser), m_project(project), m_file(file)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        if (is(name, "Parameters")) {
            // The unique_ptr deletes the state if creating a handler throws. After release() the
            // caller owns it.
            std::unique_ptr<GenericParametersState> state(new GenericParametersState(m_parser, "AMFile Parameters"));
            // Each pushFront goes ahead of the earlier ones, so a name is offered to captions
            // first, then toc, then volume.
            state->pushFront(new parser::InterpolatingParamHandler<InterpolatingParam<double>>(
                "volume", m_file->volumeParam(), m_file, m_project, m_parser));
            state->pushFront(new parser::ParameterHandler<Parameter<std::string>>("toc", m_file->tocParam(), m_file,
                                                                                  m_project, m_parser));
            state->pushFront(new parser::ParameterHandler<LeftParameter<CaptionData>>(
                "captions", m_file->captionsParam(), m_file, m_project, m_parser));
            return state.release();
        }
        if (is(name, "Attributes")) {
            std::unique_ptr<AttributeTableState> state(new AttributeTableState(m_parser, "Attributes"));
            // Only sampleRate is given a reader of its own; the other entries are read according
            // to their type.
            state->add("sampleRate", m_file->sampleRateAttr(), m_project, readNonNegative);
            state->add<unsigned int>("bitDepth", m_file->bitDepthAttr(), m_project);
            state->add<std::string>("ident", m_file->identAttribute(), m_project);
            state->add<double>("gain", m_file->gainAttr(), m_project);
            return state.release();
        }
        if (is(name, "LinkedMedia"))
            return newLinkedMediaState(m_project, m_file, m_parser);
        // Null only means that the name is not one of the shared children, so the MetaData test
        // still has to follow before the name can be refused.
        if (ParserState* const state = newSharedMediaChildState(name, atts, m_project, m_file, m_parser))
            return state;
        if (is(name, "MetaData"))
            return new MetaDataState(m_file, m_project, m_parser);
        // This call must not return, since there is no state to hand back after it.
        throwUnexpectedName(name, "AMFile State");
    }
    // Nothing is left to do at the closing tag, because the media went onto its track when the
    // start tag was read.
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<AMFile const> m_file;
};

class AudioMediasState : public ParserState {
public:
    AudioMediasState(boost::shared_ptr<Project> project, boost::shared_ptr<AudioTrack const> track, Parser* parser)
        : ParserState(parser), m_project(project), m_track(track)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        // Null means the element is not an AMFile, the only kind accepted here. When a state does
        // come back, the file is already on the track.
        if (ParserState* const state = createAudioMedia(name, atts, m_project, m_track, m_parser))
            return state;
        throwUnexpectedName(name, "Audio Medias");
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<AudioTrack const> m_track;
};

// ---- visual

// What the states of video, image and callout media share: the children
// every visual media may have. Each kind looks at its own children first
// (startKindElement); a child neither takes is refused with the kind's label.
class VisualMediaState : public ParserState {
public:
    VisualMediaState(boost::shared_ptr<Project> const& project, boost::shared_ptr<VisualMedia const> const& media,
                     Parser* parser)
        : ParserState(parser), m_project(project), m_media(media)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        // The kind goes first, so it could also take over a name handled below. Attributes and
        // Parameters are not tested in this method at all: a kind that does not take them itself
        // has them refused.
        if (ParserState* const state = startKindElement(name, atts))
            return state;
        if (is(name, "LinkedMedia"))
            return newLinkedMediaState(m_project, m_media, m_parser);
        // The same media is passed twice, once in its role as Parametric and once as the
        // Transformer.
        if (is(name, "Transformer"))
            return newTransformerState(m_project, m_media, m_media, m_parser);
        if (ParserState* const state = newSharedMediaChildState(name, atts, m_project, m_media, m_parser))
            return state;
        if (is(name, "MetaData"))
            return new MetaDataState(m_media, m_project, m_parser);
        throwUnexpectedName(name, visualMediaStateName());
    }
    void endElement(char const*) override {}
    // Labels the error for an unexpected child. The label of the Parameters state is a separate
    // one given to kindParameters, for example "VMFile" next to "VMFile State".
    virtual char const* visualMediaStateName() const = 0;

    // The Parameters element of a visual media: "toc", "opacity",
    // "geometryCrop", "sourceCrop", then the error with the label.
    static ParserState* genParametersState(std::string const& label, boost::shared_ptr<Project> project,
                                           boost::shared_ptr<VisualMedia const> media, Parser* parser, char const**)
    {
        std::unique_ptr<GenericParametersState> state(new GenericParametersState(parser, label));
        // The handlers are pushed in the reverse of the order in which they are tried: sourceCrop
        // goes in first and so ends up last, just before the error.
        state->pushFront(
            new parser::VectorParamHandler("sourceCrop", media->sourceCropParam(), media, project, parser));
        state->pushFront(
            new parser::VectorParamHandler("geometryCrop", media->geometryCropParam(), media, project, parser));
        state->pushFront(new parser::InterpolatingParamHandler<InterpolatingParam<double>>(
            "opacity", media->opacityParam(), media, project, parser));
        state->pushFront(
            new parser::ParameterHandler<Parameter<std::string>>("toc", media->tocParam(), media, project, parser));
        return state.release();
    }

protected:
    // The state of a child only this kind of media has, or null.
    virtual ParserState* startKindElement(char const* name, char const** atts) = 0;

    // The Parameters child of every kind, labelled with the kind's name.
    ParserState* kindParameters(char const* name, char const* label, char const** atts) const
    {
        // Null for any other name lets a kind end its startKindElement with this call, after which
        // startElement goes on with the shared children.
        return is(name, "Parameters") ? genParametersState(label, m_project, m_media, m_parser, atts) : nullptr;
    }

    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<VisualMedia const> m_media;
};

// The ident of a video or image media.
ParserState* identAttributes(boost::shared_ptr<Project> const& project,
                             boost::shared_ptr<VisualMedia const> const& media, Parser* parser)
{
    std::unique_ptr<AttributeTableState> state(new AttributeTableState(parser, "Attributes"));
    // This text ident is separate from the numeric id under which the media is entered in the
    // symbol table.
    state->add<std::string>("ident", media->identAttribute(), project);
    return state.release();
}

class VMFileState : public VisualMediaState {
public:
    VMFileState(boost::shared_ptr<Project> const& project, boost::shared_ptr<VMFile const> const& file, Parser* parser)
        : VisualMediaState(project, file, parser), m_file(file)
    {
    }
    char const* visualMediaStateName() const override { return "VMFile State"; }

private:
    ParserState* startKindElement(char const* name, char const** atts) override
    {
        // Only this kind takes ScreenMetaData; inside an image or a callout the same element ends
        // in the unexpected name error.
        if (is(name, "ScreenMetaData"))
            return screenMetaData(atts);
        if (is(name, "Attributes"))
            return identAttributes(m_project, m_media, m_parser);
        return kindParameters(name, "VMFile", atts);
    }

    ParserState* screenMetaData(char const** atts) const
    {
        AttributeMap map;
        genMap("ScreenMetaData State", "id", "", atts, map);
        // This is the id of the ScreenMetaData element itself, not that of the file, and it is
        // passed on to the new state.
        unsigned int const id = readValue<unsigned int>(map["id"]);
        return new ScreenMetaDataState(id, m_project, m_file, m_parser);
    }

    // The same object as m_media, kept under its own type because ScreenMetaDataState is given a
    // VMFile.
    boost::shared_ptr<VMFile const> m_file;
};

class IMFileState : public VisualMediaState {
public:
    // No typed pointer is kept, since the children of an image need nothing beyond what
    // VisualMedia offers through m_media.
    IMFileState(boost::shared_ptr<Project> const& project, boost::shared_ptr<IMFile const> const& image, Parser* parser)
        : VisualMediaState(project, image, parser)
    {
    }
    char const* visualMediaStateName() const override { return "IMFile State"; }

private:
    ParserState* startKindElement(char const* name, char const** atts) override
    {
        if (is(name, "Attributes"))
            return identAttributes(m_project, m_media, m_parser);
        return kindParameters(name, "IMFile", atts);
    }
};

class CalloutState : public VisualMediaState {
public:
    CalloutState(boost::shared_ptr<Project> const& project, boost::shared_ptr<Callout> const& callout, Parser* parser)
        : VisualMediaState(project, callout, parser), m_callout(callout)
    {
    }
    char const* visualMediaStateName() const override { return "Callout"; }

private:
    ParserState* startKindElement(char const* name, char const** atts) override
    {
        // A callout has its own table instead of identAttributes because it carries a vectorNode
        // beside the ident.
        if (is(name, "Attributes"))
            return attributes(m_project, m_callout, m_parser);
        return kindParameters(name, "Callout", atts);
    }

    static ParserState* attributes(boost::shared_ptr<Project> project, boost::shared_ptr<Callout> callout,
                                   Parser* parser)
    {
        std::unique_ptr<AttributeTableState> state(new AttributeTableState(parser, "Attributes"));
        state->add<std::string>("ident", boost::shared_ptr<Callout const>(callout)->identAttribute(), project);
        // Where ident is bound to an attribute of the model, vectorNode is handled by a callback
        // that returns a further state. The captures are copies, so the project and the callout
        // stay alive as long as the table keeps the callback; the parser is a plain pointer and
        // has to outlive it.
        state->add("vectorNode", [project, callout, parser](AttributeMap&) {
            return newVectorNodeAttributeState(project, callout, parser);
        });
        return state.release();
    }

    // The same object as m_media but not const, because newVectorNodeAttributeState is handed a
    // mutable callout.
    boost::shared_ptr<Callout> m_callout;
};

// The range in the content, mediaStart and mediaDuration, is fixed when the file is created. The
// place on the track is given by start, and duration serves only to check the length that results
// from the scalar.
ParserState* startVMFile(char const*, char const** atts, boost::shared_ptr<Project> project,
                         boost::shared_ptr<Track const> track, Parser* parser)
{
    AttributeMap map;
    genMapOf("VMFile State", "id start duration scalar mediaStart mediaDuration trackNumber src", atts, map);
    unsigned int const id = identOf(map["id"]);
    long long const mediaStart = readValue<long long>(map["mediaStart"]);
    long long const mediaDuration = readValue<long long>(map["mediaDuration"]);
    // The src attribute holds the id of a Source, which must have been registered by an earlier
    // element.
    boost::shared_ptr<Source const> const source =
        parser->symbolTable()->symbolForIdent<Source>(readValue<unsigned int>(map["src"]));
    unsigned int const trackNumber = readValue<unsigned int>(map["trackNumber"]);
    double const scalar = readValue<double>(map["scalar"]);
    long long const start = readValue<long long>(map["start"]);
    long long const duration = readValue<long long>(map["duration"]);
    boost::shared_ptr<VMFile> const file = VMFile::create(Range<long long>(mediaStart, mediaDuration),
                                                          handleOf(project), source, static_cast<int>(trackNumber));
    parser->symbolTable()->addSymbol<VMFile>(id, file);
    // Has to come before addMedia, so that a file whose scaled length does not match never reaches
    // the track.
    scale(file, scalar, duration);
    addMedia(project, track, file, start);
    return new VMFileState(project, file, parser);
}

ParserState* startCallout(char const*, char const** atts, boost::shared_ptr<Project> project,
                          boost::shared_ptr<Track const> track, Parser* parser)
{
    AttributeMap map;
    genMapOf("Callout", "id start duration scalar mediaStart mediaDuration", atts, map);
    identOf(map["id"]);
    long long const start = readValue<long long>(map["start"]);
    readValue<long long>(map["duration"]);
    // The ticks of a callout may be written with a fraction, which is dropped: "150.75" becomes
    // 150. The video, audio and image kinds read these two attributes directly as long long.
    long long const mediaStart = truncatedTicks(map["mediaStart"]);
    long long const mediaDuration = truncatedTicks(map["mediaDuration"]);
    boost::shared_ptr<Callout> const callout =
        Callout::create(Range<long long>(mediaStart, mediaDuration), handleOf(project));
    addMedia(project, track, callout, start);
    return new CalloutState(project, callout, parser);
}

// Used by both startIMFile and createIMFile on the same atts, so the two checks cannot drift
// apart. A name added here becomes required in both.
char const* const imageAttributes = "id start duration scalar mediaStart mediaDuration trackNumber src trimStartSum";

ParserState* startIMFile(char const* name, char const** atts, boost::shared_ptr<Project> project,
                         boost::shared_ptr<Track const> track, Parser* parser)
{
    AttributeMap map;
    genMapOf("IMFile State", imageAttributes, atts, map);
    unsigned int const id = identOf(map["id"]);
    // createIMFile takes no track and can be called from outside, so it checks and reads the atts
    // on its own. Only id and start are taken from the map in this function. The image comes back
    // already trimmed, ready to be added.
    boost::shared_ptr<IMFile> const image = createIMFile(handleOf(project), parser, name, atts);
    long long const start = readValue<long long>(map["start"]);
    addMedia(project, track, image, start);
    parser->symbolTable()->addSymbol<IMFile>(id, image);
    return new IMFileState(project, image, parser);
}

ParserState* startTextBox(char const*, char const** atts, boost::shared_ptr<Project> project,
                          boost::shared_ptr<Track const> track, Parser* parser)
{
    AttributeMap map;
    genMapOf("TextBox State", "id start duration width height trimStartSum", atts, map);
    unsigned int const id = identOf(map["id"]);
    long long const start = readValue<long long>(map["start"]);
    long long const duration = readValue<long long>(map["duration"]);
    float const width = readValue<float>(map["width"]);
    float const height = readValue<float>(map["height"]);
    long long const trimStartSum = readValue<long long>(map["trimStartSum"]);
    // A text box starts with empty text and has no source or scalar; its length is the duration
    // attribute itself. The trim that follows moves the start of the content but keeps that
    // length, so no scale step is needed.
    boost::shared_ptr<TextBox> const box(new TextBox(std::string(), duration, width, height, handleOf(project)));
    trimStart(box, trimStartSum);
    parser->symbolTable()->addSymbol<TextBox>(id, box);
    addMedia(project, track, box, start);
    return newTextBoxState(project, box, parser);
}

// Needs a VisualTrack, so createVisualMedia, which only has a Track, cannot call it;
// VisualMediasState does so directly.
ParserState* startImageTransition(char const*, char const** atts, boost::shared_ptr<Project> project,
                                  boost::shared_ptr<VisualTrack const> track, Parser* parser)
{
    AttributeMap map;
    genMapOf("Image Transition", "id start duration", atts, map);
    unsigned int const id = identOf(map["id"]);
    long long const start = readValue<long long>(map["start"]);
    long long const duration = readValue<long long>(map["duration"]);
    boost::shared_ptr<ImageTransition> const transition(new ImageTransition(duration, handleOf(project)));
    parser->symbolTable()->addSymbol<ImageTransition>(id, transition);
    addMedia(project, track, transition, start);
    return newImageTransitionState(project, transition, parser);
}

class VisualMediasState : public ParserState {
public:
    VisualMediasState(boost::shared_ptr<Project> project, boost::shared_ptr<VisualTrack const> track, Parser* parser)
        : ParserState(parser), m_project(project), m_track(track)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        // Null can still mean an ImageTransition, which createVisualMedia does not know, so the
        // name is refused only after the next test.
        if (ParserState* const state = createVisualMedia(name, atts, m_project, m_track, m_parser))
            return state;
        if (is(name, "ImageTransition"))
            return startImageTransition(name, atts, m_project, m_track, m_parser);
        throwUnexpectedName(name, "Visual Medias");
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<VisualTrack const> m_track;
};

}  // namespace

// Reads a tick count that may have a fraction and cuts it toward zero: "12.9" gives 12 and "-12.9"
// gives -12.
long long truncatedTicks(std::string const& text)
{
    // A double holds whole numbers exactly only up to 2^53, so larger counts may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    double const value = readValue<double>(text);
    // Converting a double that does not fit into long long is undefined behaviour, so the range is
    // checked first. As a double the lower literal rounds to -2^63, which means accepted values
    // lie strictly between -2^63 and 2^63. The negated form also catches NaN, for which both
    // comparisons are false; writing it as two "out of range" tests would let NaN through.
    if (!(value > -9223372036854775809.0 && value < 9223372036854775808.0))
        throwUnreadableValue<long long>(text);
    return static_cast<long long>(value);
}

// Returns null for any name but AMFile, before reading an attribute or changing anything, so the
// caller is free to try other kinds or to report the error.
ParserState* createAudioMedia(char const* name, char const** atts, boost::shared_ptr<Project> project,
                              boost::shared_ptr<Track const> track, Parser* parser)
{
    if (!is(name, "AMFile"))
        return nullptr;
    AttributeMap map;
    genMapOf("AMFile State", "id start duration scalar mediaStart mediaDuration trackNumber src channelNumber", atts,
             map);
    unsigned int const id = identOf(map["id"]);
    long long const mediaStart = readValue<long long>(map["mediaStart"]);
    long long const mediaDuration = readValue<long long>(map["mediaDuration"]);
    boost::shared_ptr<Source const> const source =
        parser->symbolTable()->symbolForIdent<Source>(readValue<unsigned int>(map["src"]));
    unsigned int const trackNumber = readValue<unsigned int>(map["trackNumber"]);
    double const scalar = readValue<double>(map["scalar"]);
    long long const start = readValue<long long>(map["start"]);
    long long const duration = readValue<long long>(map["duration"]);
    // readChannels works on a stream, so the attribute text is wrapped in one. The result is a
    // set, in which a channel listed twice appears once.
    std::stringstream channelText(map["channelNumber"], std::ios::in | std::ios::out);
    std::set<unsigned int> const channels = AMFile::readChannels(channelText);
    boost::shared_ptr<AMFile> const file(
        new AMFile(Range<long long>(mediaStart, mediaDuration), handleOf(project), source, trackNumber, channels));
    parser->symbolTable()->addSymbol<AMFile>(id, file);
    // The length checked here comes from mediaDuration and the scalar, and it must be settled
    // before the file is added to the track.
    scale(file, scalar, duration);
    addMedia(project, track, file, start);
    return new AMFileState(project, file, parser);
}

// Picks the kind by element name. For other names it returns null with the project and track
// untouched, and leaves it to the caller to refuse them.
ParserState* createVisualMedia(char const* name, char const** atts, boost::shared_ptr<Project> project,
                               boost::shared_ptr<Track const> track, Parser* parser)
{
    if (is(name, "VMFile"))
        return startVMFile(name, atts, project, track, parser);
    if (is(name, "Callout"))
        return startCallout(name, atts, project, track, parser);
    if (is(name, "IMFile"))
        return startIMFile(name, atts, project, track, parser);
    if (is(name, "TextBox"))
        return startTextBox(name, atts, project, track, parser);
    return nullptr;
}

// Builds and trims an image but neither puts it on a track nor enters it in the symbol table;
// startIMFile does both afterwards. The handle is weak, so holding it does not keep the project
// alive.
boost::shared_ptr<IMFile> createIMFile(boost::weak_ptr<ThreadSafe const> handle, Parser* parser, char const*,
                                       char const** atts)
{
    AttributeMap map;
    genMapOf("IMFile State", imageAttributes, atts, map);
    // The result is not needed here, since startIMFile takes the id from its own map. The same
    // goes for start below.
    identOf(map["id"]);
    long long const mediaStart = readValue<long long>(map["mediaStart"]);
    readValue<long long>(map["mediaDuration"]);
    boost::shared_ptr<Source const> const source =
        parser->symbolTable()->symbolForIdent<Source>(readValue<unsigned int>(map["src"]));
    unsigned int const trackNumber = readValue<unsigned int>(map["trackNumber"]);
    readValue<double>(map["scalar"]);
    readValue<long long>(map["start"]);
    long long const duration = readValue<long long>(map["duration"]);
    long long const trimStartSum = readValue<long long>(map["trimStartSum"]);
    // The length is the duration attribute directly, where video and audio derive it from
    // mediaDuration and the scalar. That is why no scale step follows.
    boost::shared_ptr<IMFile> const image(new IMFile(mediaStart, duration, handle, source, trackNumber));
    // With a mediaStart of 0 and a trimStartSum of 30, the content starts 30 ticks later while the
    // length stays at duration.
    trimStart(image, trimStartSum);
    return image;
}

ParserState* newAudioMediasState(boost::shared_ptr<Project> project, boost::shared_ptr<AudioTrack const> track,
                                 Parser* parser)
{
    return new AudioMediasState(project, track, parser);
}

ParserState* newVisualMediasState(boost::shared_ptr<Project> project, boost::shared_ptr<VisualTrack const> track,
                                  Parser* parser)
{
    // The state shares ownership of the project and track, so both last as long as it does. The
    // caller owns the returned state.
    return new VisualMediasState(project, track, parser);
}

}  // namespace NqMediaLib
