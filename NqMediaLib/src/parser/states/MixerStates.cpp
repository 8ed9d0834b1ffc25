/*
 * Fills mixers, tracks and groups of the model from their elements in a project document. Each
 * startElement chooses by name alone the state that takes over for a child and hands it the
 * project and the model object to fill, so control passes from a mixer through its Tracks element
 * to a track and then to its media. New tracks come from commands submitted to the project, while
 * settings and parameters go to attribute tables or handler chains bound to the model object. The
 * endElement methods are empty, so nothing is deferred to the closing of an element.
 */
#include "NqMediaLib/src/parser/states/MixerStates.h"

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/NewTrackCmd.h"
#include "NqMediaLib/src/parser/ParameterHandlers.h"
#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "NqMediaLib/src/parser/ValueReaders.h"
#include "NqMediaLib/src/parser/states/AttributeTableState.h"
#include "NqMediaLib/src/parser/states/MediaElementStates.h"
#include "NqMediaLib/src/parser/states/MediaStates.h"
#include "NqMediaLib/src/parser/states/MetaDataState.h"
#include "NqMediaLib/src/parser/states/StateSupport.h"
#include "libraries/nqmedialib/CaptionAttributes.h"
#include "libraries/nqmedialib/Medias.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/MixerCommands.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Values.h"

#include <cstring>
#include <memory>

namespace NqMediaLib {

namespace {

// ---- tracks

class AudioTrackState : public ParserState {
public:
    // The track is held as a pointer to const: this state changes nothing in it directly and only
    // hands its attribute, its parameter or the track itself to the states it returns.
    AudioTrackState(boost::shared_ptr<Project> project, boost::shared_ptr<AudioTrack const> track, Parser* parser)
        : ParserState(parser), m_project(project), m_track(track)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        if (is(name, "Attributes")) {
            // The unique_ptr owns the table while its entries are added, so an exception from add
            // does not leak it; release then gives ownership to the caller as a raw pointer, as
            // the other branches do.
            std::unique_ptr<AttributeTableState> state(new AttributeTableState(m_parser, "Attributes"));
            state->add<std::string>("ident", m_track->identAttribute(), m_project);
            return state.release();
        }
        if (is(name, "Medias"))
            return newAudioMediasState(m_project, m_track, m_parser);
        if (is(name, "Parameters")) {
            // The error handler is put in first and "position" is placed in front of it, so a
            // child is offered to the known name before it can end as an error.
            parser::HandlerChain chain(new parser::ParameterErrorHandler("Parameters"));
            chain.front(new parser::InterpolatingParamHandler<InterpolatingParam<AudioPosition>>(
                "position", m_track->positionParam(), m_track, m_project, m_parser));
            return new ChainParametersState(m_parser, chain);
        }
        (void)atts;
        // No return statement follows, so this method relies on throwUnexpectedName leaving by an
        // exception.
        throwUnexpectedName(name, "AudioTrack");
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<AudioTrack const> m_track;
};

// Children may come in any order and may repeat, because no branch records what has been read
// before. The track serves as the target of its attributes, media, transformer and metadata alike.
class VisualTrackState : public ParserState {
public:
    VisualTrackState(boost::shared_ptr<Project> project, boost::shared_ptr<VisualTrack const> track, Parser* parser)
        : ParserState(parser), m_project(project), m_track(track)
    {
    }

    ParserState* startElement(char const* name, char const**) override
    {
        if (is(name, "Attributes")) {
            std::unique_ptr<AttributeTableState> state(new AttributeTableState(m_parser, "Attributes"));
            state->add<std::string>("ident", m_track->identAttribute(), m_project);
            return state.release();
        }
        if (is(name, "Medias"))
            return newVisualMediasState(m_project, m_track, m_parser);
        if (is(name, "Parameters")) {
            // With no handler in front of the error handler, an empty Parameters element is
            // accepted while a parameter inside it reaches the error handler.
            parser::HandlerChain chain(new parser::ParameterErrorHandler("Parameters"));
            return new ChainParametersState(m_parser, chain);
        }
        if (is(name, "Transformer"))
            return newTransformerState(m_project, m_track, m_track, m_parser);
        if (is(name, "MetaData"))
            return new MetaDataState(m_track, m_project, m_parser);
        throwUnexpectedName(name, "VisualTrack");
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<VisualTrack const> m_track;
};

// Reads a track of a generic mixer. It has no Parameters or Transformer branch, so either element
// raises the unexpected-name error here, although a visual track takes both.
class GenericTrackState : public ParserState {
public:
    GenericTrackState(boost::shared_ptr<Project> project, boost::shared_ptr<Track const> track, Parser* parser)
        : ParserState(parser), m_project(project), m_track(track)
    {
    }

    ParserState* startElement(char const* name, char const**) override
    {
        // The element is accepted, but a NullState takes its content, so no ident is bound to the
        // track as it is for audio and visual tracks.
        if (is(name, "Attributes"))
            return new NullState(m_parser);
        if (is(name, "Medias"))
            return newGenericMediasState(m_project, m_track, m_parser);
        if (is(name, "MetaData"))
            return new MetaDataState(m_track, m_project, m_parser);
        throwUnexpectedName(name, "GenericTrack");
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Track const> m_track;
};

// What differs between the three kinds of track list.
template <class M> struct TrackKind;

// Gives TracksState the element name, track type, command and state that belong to an audio mixer.
// The primary template has no definition, so a new mixer type needs either a specialization like
// this one or its own TracksState::startElement, as Mixer has; otherwise it does not compile.
template <> struct TrackKind<AudioMixer> {
    static char const* element() { return "AudioTrack"; }
    typedef AudioTrack TrackT;
    typedef NewAudioTrackCmd Command;
    typedef AudioTrackState State;
};

template <> struct TrackKind<VisualMixer> {
    static char const* element() { return "VisualTrack"; }
    typedef VisualTrack TrackT;
    typedef NewVisualTrackCmd Command;
    typedef VisualTrackState State;
};

// A Tracks element: one new track (an undoable command, index -1: at the end)
// per track element, in document order; audio and visual tracks are entered
// in the symbol table under their id.
template <class M> class TracksState : public ParserState {
public:
    TracksState(boost::shared_ptr<Project> project, boost::shared_ptr<M const> mixer, Parser* parser)
        : ParserState(parser), m_project(project), m_mixer(mixer)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        typedef TrackKind<M> Kind;
        if (!is(name, Kind::element()))
            throwUnexpectedName(name, "Tracks");
        AttributeMap map;
        // The id is collected and converted before any command is submitted, so an exception from
        // either step leaves the project without a half-read track.
        genMap(Kind::element(), "id", "", atts, map);
        // The text is read as a signed int and then converted, so a value of -1 would become
        // 4294967295 where unsigned int has 32 bits. Code that looks the track up must convert its
        // reference the same way to get the same key.
        unsigned int const id = static_cast<unsigned int>(readValue<int>(map["id"]));
        boost::shared_ptr<typename Kind::Command> const command(new typename Kind::Command(-1));
        m_project->submitCommand(command);
        // The track is fetched from the command only after the command has been submitted. The
        // pointer keeps its concrete command type because track() is needed here.
        boost::shared_ptr<typename Kind::TrackT const> const track = command->track();
        // Registration comes before the track's state is returned, so the id is already known when
        // the content of the track is read.
        m_parser->symbolTable()->addSymbol<typename Kind::TrackT const>(id, track);
        return new typename Kind::State(m_project, track, m_parser);
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<M const> m_mixer;
};

// Generic tracks need a version of their own because their command takes the mixer to add to as
// well as the index. The attributes are not examined, so no id is required and no symbol is
// entered. This specialization must stay ahead of GenericMixerState, whose use of
// TracksState<Mixer> would otherwise instantiate the general body, which needs a TrackKind<Mixer>
// that is not defined.
template <> ParserState* TracksState<Mixer>::startElement(char const* name, char const**)
{
    if (!is(name, "GenericTrack"))
        throwUnexpectedName(name, "Tracks");
    boost::shared_ptr<NewTrackCmd<Mixer, Track>> const command(new NewTrackCmd<Mixer, Track>(m_mixer, -1));
    m_project->submitCommand(command);
    return new GenericTrackState(m_project, command->track(), m_parser);
}

// ---- mixers

class AudioMixerState : public ParserState {
public:
    AudioMixerState(boost::shared_ptr<Project> project, boost::shared_ptr<AudioMixer const> mixer, Parser* parser)
        : ParserState(parser), m_project(project), m_mixer(mixer)
    {
    }

    ParserState* startElement(char const* name, char const**) override
    {
        if (is(name, "Attributes")) {
            std::unique_ptr<AttributeTableState> state(new AttributeTableState(m_parser, "Attributes"));
            // The sample rate and the channel count bring readers of their own, from which add
            // deduces the value type; the bit depth names its type instead and gets no special
            // reader.
            state->add("sampleRate", m_mixer->sampleRateAttr(), m_project, readNonNegative);
            state->add<unsigned int>("bitDepth", m_mixer->bitDepthAttr(), m_project);
            state->add("numChannels", m_mixer->numChannelsAttr(), m_project, readMixerChannels);
            return state.release();
        }
        // Nothing notes that a Tracks element has been read. A second one gets a new TracksState
        // on the same mixer, and its tracks are added after those of the first.
        if (is(name, "Tracks"))
            return new TracksState<AudioMixer>(m_project, m_mixer, m_parser);
        throwUnexpectedName(name, "AudioMixer");
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<AudioMixer const> m_mixer;
};

class VisualMixerState : public ParserState {
public:
    VisualMixerState(boost::shared_ptr<Project> project, boost::shared_ptr<VisualMixer const> mixer, Parser* parser)
        : ParserState(parser), m_project(project), m_mixer(mixer)
    {
    }

    ParserState* startElement(char const* name, char const**) override
    {
        if (is(name, "Attributes")) {
            std::unique_ptr<AttributeTableState> state(new AttributeTableState(m_parser, "Attributes"));
            state->add<float>("width", m_mixer->attributeWidth(), m_project);
            state->add<float>("height", m_mixer->attributeHeight(), m_project);
            return state.release();
        }
        if (is(name, "Tracks"))
            return new TracksState<VisualMixer>(m_project, m_mixer, m_parser);
        // The mixer is passed twice, by reference as the source of the camera parameters and by
        // shared pointer as the parametric their handlers receive. The null toc means that no
        // "toc" handler is made, so such a child ends at the error handler with this context.
        if (is(name, "Parameters"))
            return newCameraParametersState(m_project, *m_mixer, m_mixer, "VisualMixer State Parameters", nullptr,
                                            m_parser);
        if (is(name, "Transformer"))
            return newTransformerState(m_project, m_mixer, m_mixer, m_parser);
        throwUnexpectedName(name, "VisualMixer");
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<VisualMixer const> m_mixer;
};

// Unlike the audio and visual mixers, a generic mixer takes no Attributes child: that name raises
// the unexpected-name error. Its metadata goes to the mixer itself, not to the group that may hold
// it.
class GenericMixerState : public ParserState {
public:
    GenericMixerState(boost::shared_ptr<Project> project, boost::shared_ptr<Mixer const> mixer, Parser* parser)
        : ParserState(parser), m_project(project), m_mixer(mixer)
    {
    }

    ParserState* startElement(char const* name, char const**) override
    {
        if (is(name, "Tracks"))
            return new TracksState<Mixer>(m_project, m_mixer, m_parser);
        if (is(name, "MetaData"))
            return new MetaDataState(m_mixer, m_project, m_parser);
        throwUnexpectedName(name, "GenericMixer");
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Mixer const> m_mixer;
};

}  // namespace

// Builds the handler chain from back to front, so the order in the code is the reverse of the
// order in the chain. With a toc the result is eyePosition, eyeLookAtPosition, eyeUpVector, fov,
// nearClipDistance, farClipDistance, toc and last the error handler.
ParserState* newCameraParametersState(boost::shared_ptr<Project> project, CameraParameters const& camera,
                                      boost::shared_ptr<Parametric const> parametric, char const* context,
                                      boost::shared_ptr<Parameter<std::string> const> toc, Parser* parser)
{
    using namespace parser;
    typedef InterpolatingParamHandler<InterpolatingParam<float>> FloatHandler;
    HandlerChain chain(new ParameterErrorHandler(context));
    // The handler is added only for a non-null parameter, and before the camera handlers, so it
    // stands directly in front of the error handler.
    if (toc)
        chain.front(new ParameterHandler<Parameter<std::string>>("toc", toc, parametric, project, parser));
    // A new camera parameter can be added anywhere in this sequence, since the names differ, but
    // the error handler has to remain the one the chain was constructed with.
    chain.front(new FloatHandler("farClipDistance", camera.farClipDistanceParam(), parametric, project, parser))
        .front(new FloatHandler("nearClipDistance", camera.nearClipDistanceParam(), parametric, project, parser))
        .front(new FloatHandler("fov", camera.fovParam(), parametric, project, parser))
        .front(new VectorParamHandler("eyeUpVector", camera.eyeUpVectorParam(), parametric, project, parser))
        .front(
            new VectorParamHandler("eyeLookAtPosition", camera.eyeLookAtPositionParam(), parametric, project, parser))
        .front(new VectorParamHandler("eyePosition", camera.eyePositionParam(), parametric, project, parser));
    return new ChainParametersState(parser, chain);
}

ParserState* newVisualMixerState(boost::shared_ptr<Project> project, boost::shared_ptr<VisualMixer const> mixer,
                                 Parser* parser)
{
    return new VisualMixerState(project, mixer, parser);
}

ParserState* newAudioMixerState(boost::shared_ptr<Project> project, boost::shared_ptr<AudioMixer const> mixer,
                                Parser* parser)
{
    return new AudioMixerState(project, mixer, parser);
}

ParserState* newGenericMixerState(boost::shared_ptr<Project> project, boost::shared_ptr<Mixer const> mixer,
                                  Parser* parser)
{
    return new GenericMixerState(project, mixer, parser);
}

ParserState* newCaptionAttributesState(boost::shared_ptr<Project> project,
                                       boost::shared_ptr<CaptionAttributes const> attributes, Parser* parser)
{
    std::unique_ptr<AttributeTableState> state(new AttributeTableState(parser, "CaptionAttributes State"));
    state->acceptAnyChildName();
    state->add<bool>("captionsEnabled", attributes->enabledAttr(), project);
    state->add<std::string>("captionsFontName", attributes->fontNameAttr(), project);
    // Checked before it is set: a size past what text can be drawn at would
    // overflow the drawing library's units.
    state->add("captionsFontSize", attributes->fontSizeAttr(), project, readCaptionFontSize);
    // For these entries the template argument sets the value type and no reader is passed; only
    // the font size above supplies one.
    state->add<Color>("captionsBackgroundColor", attributes->backgroundColorAttr(), project);
    state->add<Color>("captionsForegroundColor", attributes->foregroundColorAttr(), project);
    state->add<Language>("lang", attributes->languageAttr(), project);
    return state.release();
}

// The shared pointer keeps the group alive for as long as this state exists, whatever becomes of
// the caller's own pointer.
GroupState::GroupState(boost::shared_ptr<Group> group, boost::shared_ptr<Project> project, Parser* parser)
    : ParserState(parser), m_group(group), m_project(project)
{
}

GroupState::~GroupState() = default;

ParserState* GroupState::startElement(char const* name, char const**)
{
    // No mixer is created here: each GenericMixer child is given the mixer the group already has,
    // so the tracks of two such children end up in one mixer, in document order.
    if (is(name, "GenericMixer"))
        return new GenericMixerState(m_project, m_group->mixer(), m_parser);
    if (is(name, "MetaData"))
        return new MetaDataState(m_group, m_project, m_parser);
    throwUnexpectedName(name, "Group");
}

void GroupState::endElement(char const*) {}

}  // namespace NqMediaLib
