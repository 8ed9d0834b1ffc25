// The states of text boxes, image transitions, captions, the generic track's
// media list and unified media.
#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "NqMediaLib/src/model/SharedClone.h"
#include "NqMediaLib/src/parser/ParameterHandlers.h"
#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "NqMediaLib/src/parser/ValueReaders.h"
#include "NqMediaLib/src/parser/states/AttributeTableState.h"
#include "NqMediaLib/src/parser/states/MediaElementStates.h"
#include "NqMediaLib/src/parser/states/MediaStates.h"
#include "NqMediaLib/src/parser/states/MixerStates.h"
#include "NqMediaLib/src/parser/states/StateSupport.h"
#include "libraries/nqmedialib/Medias.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/MixerCommands.h"
#include "libraries/nqmedialib/Project.h"
#include "platform/foundation/SystemLog.h"

#include <cstring>
#include <memory>

namespace NqMediaLib {

namespace {

// A text box's content; children it does not know are skipped.
class TextBoxState : public ParserState {
public:
    TextBoxState(boost::shared_ptr<Project> project, boost::shared_ptr<TextBox const> box, Parser* parser)
        : ParserState(parser), m_project(project), m_box(box)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        if (is(name, "Parameters")) {
            // The unique_ptr holds the state while handlers are added, so that an exception on the
            // way frees it; release then passes it to the caller.
            std::unique_ptr<GenericParametersState> state(new GenericParametersState(m_parser, "TextBox Parameters"));
            // Each pushFront puts its handler ahead of those pushed before, so toc, pushed last,
            // stands first and text stands last of the five.
            state->pushFront(new parser::ParameterHandler<LeftParameter<std::string>>("text", m_box->text(), m_box,
                                                                                      m_project, m_parser));
            state->pushFront(
                new parser::VectorParamHandler("sourceCrop", m_box->sourceCropParam(), m_box, m_project, m_parser));
            state->pushFront(
                new parser::VectorParamHandler("geometryCrop", m_box->geometryCropParam(), m_box, m_project, m_parser));
            state->pushFront(new parser::InterpolatingParamHandler<InterpolatingParam<double>>(
                "opacity", m_box->opacityParam(), m_box, m_project, m_parser));
            state->pushFront(new parser::ParameterHandler<Parameter<std::string>>("toc", m_box->tocParam(), m_box,
                                                                                  m_project, m_parser));
            return state.release();
        }
        // A null result only says that the name is not a shared one, so the tests below must still
        // run.
        if (ParserState* const state = newSharedMediaChildState(name, atts, m_project, m_box, m_parser))
            return state;
        // The box is passed twice, as the owner of the parameters and as the transformer whose
        // vectors are set.
        if (is(name, "Transformer"))
            return newTransformerState(m_project, m_box, m_box, m_parser);
        if (is(name, "LinkedMedia"))
            return newLinkedMediaState(m_project, m_box, m_parser);
        return new NullState(m_parser);
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<TextBox const> m_box;
};

// The content of an image transition. It takes the children all media share and an Attributes
// element; unlike a text box or a caption, it raises an error for a name it does not know.
class ImageTransitionState : public ParserState {
public:
    ImageTransitionState(boost::shared_ptr<Project> project, boost::shared_ptr<ImageTransition> transition,
                         Parser* parser)
        : ParserState(parser), m_project(project), m_transition(transition)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        // Both are accepted and their content skipped. Without this test they would reach
        // throwUnexpectedName at the end and stop the parse.
        if (is(name, "Parameters") || is(name, "Transformer"))
            return new NullState(m_parser);
        if (is(name, "Attributes")) {
            std::unique_ptr<AttributeTableState> state(new AttributeTableState(m_parser, "Attributes"));
            // This is the table's only entry, so an Attribute child with a name other than "ident"
            // raises ParserException.
            state->add<std::string>("ident", boost::shared_ptr<ImageTransition const>(m_transition)->identAttribute(),
                                    m_project);
            return state.release();
        }
        if (ParserState* const state = newSharedMediaChildState(name, atts, m_project, m_transition, m_parser))
            return state;
        throwUnexpectedName(name, "Image Transition");
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<ImageTransition> m_transition;
};

// A caption's content: its caption data and table of contents; its
// Attributes entries are checked and ignored; unknown children are skipped.
class CaptionState : public ParserState {
public:
    CaptionState(boost::shared_ptr<Project> project, boost::shared_ptr<Caption const> caption, Parser* parser)
        : ParserState(parser), m_project(project), m_caption(caption)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        if (is(name, "Parameters")) {
            // Each front call puts its handler before those already there, so the error handler,
            // given first, ends up last, behind captionData and toc.
            parser::HandlerChain chain(new parser::ParameterErrorHandler("Caption State Parameters"));
            chain
                .front(new parser::ParameterHandler<Parameter<std::string>>("toc", m_caption->tocParam(), m_caption,
                                                                            m_project, m_parser))
                .front(new parser::ParameterHandler<LeftParameter<CaptionData>>("captionData", m_caption->captionData(),
                                                                                m_caption, m_project, m_parser));
            return new ChainParametersState(m_parser, chain);
        }
        if (is(name, "Attributes")) {
            std::unique_ptr<AttributeTableState> state(new AttributeTableState(m_parser, "Attributes"));
            // The table has no entries, so without this call the first Attribute child would raise
            // an error for its name.
            state->ignoreNames();
            return state.release();
        }
        if (ParserState* const state = newSharedMediaChildState(name, atts, m_project, m_caption, m_parser))
            return state;
        if (is(name, "LinkedMedia"))
            return newLinkedMediaState(m_project, m_caption, m_parser);
        return new NullState(m_parser);
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Caption const> m_caption;
};

// A UnifiedMedia element: its audio and visual children are built onto two
// private tracks; at the element's end copies of the two become one unified
// media on the parent track, registered under the element's id. Without
// exactly one of each a warning is written and nothing is added.
class UnifiedMediaState : public ParserState {
public:
    // Both tracks are new and empty, so the counts that endElement tests come from this element's
    // children alone.
    UnifiedMediaState(unsigned int id, boost::shared_ptr<Project> project, boost::shared_ptr<Track const> parent,
                      Parser* parser)
        : ParserState(parser), m_project(project), m_parent(parent), m_audio(AudioTrack::create(handleOf(project))),
          m_visual(VisualTrack::create(handleOf(project))), m_id(id)
    {
    }

    // The order of the two calls matters only for a name both would take; each returns null for a
    // name that is not its own, and the error follows when neither takes it.
    ParserState* startElement(char const* name, char const** atts) override
    {
        if (ParserState* const state = createVisualMedia(name, atts, m_project, m_visual, m_parser))
            return state;
        if (ParserState* const state = createAudioMedia(name, atts, m_project, m_audio, m_parser))
            return state;
        throwUnexpectedName(name, "UnifiedMedia");
    }

    // The commit is here rather than in the destructor, so that its failures
    // end the parse like any other and an abandoned parse commits nothing.
    void endElement(char const*) override
    {
        // The counts must be exactly one: a visual child with two audio children ends here too.
        // The id then stays out of the symbol table, so a later MediaLink to it finds nothing and
        // is skipped.
        if (m_audio->numMedias() != 1 || m_visual->numMedias() != 1) {
            PlatformFoundation::SystemLog("warning: exiting UnifiedMediaState without amedia and vmedia");
            return;
        }
        // The track hands out pointers to const media of a general type, so the cast first goes
        // down to AudioMedia and then drops the const, which gives the type sharedClone is called
        // with.
        boost::shared_ptr<AudioMedia> const audio = boost::const_pointer_cast<AudioMedia>(
            boost::dynamic_pointer_cast<AudioMedia const>(m_audio->medias().front()));
        boost::shared_ptr<VisualMedia> const visual = boost::const_pointer_cast<VisualMedia>(
            boost::dynamic_pointer_cast<VisualMedia const>(m_visual->medias().front()));
        // Copies are used so that the two halves of the unified media are objects of their own,
        // apart from the ones that sit on the private tracks.
        boost::shared_ptr<AudioMedia> const audioCopy = sharedClone<AudioMedia>(audio);
        boost::shared_ptr<VisualMedia> const visualCopy = sharedClone<VisualMedia>(visual);
        boost::shared_ptr<UnifiedMedia> const unified(new UnifiedMedia(audioCopy, visualCopy, handleOf(m_project)));
        // The element itself carries only an id, so the position on the parent track comes from
        // the range of the unified media built from its children.
        m_project->submitCommand(AddMediaCmd::create(m_parent, unified, unified->range().start));
        // The id is registered only now, so a MediaLink inside this element cannot refer to it.
        m_parser->symbolTable()->addSymbol<UnifiedMedia>(m_id, unified);
    }

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Track const> m_parent;
    boost::shared_ptr<AudioTrack> m_audio;
    boost::shared_ptr<VisualTrack> m_visual;
    unsigned int m_id;
};

// The Medias element of a generic track: every media kind but transitions.
class MediasState : public ParserState {
public:
    MediasState(boost::shared_ptr<Project> project, boost::shared_ptr<Track const> track, Parser* parser)
        : ParserState(parser), m_project(project), m_track(track)
    {
    }

    // The visual and audio creators come first and return null for names they do not handle; the
    // kinds below are tested after them, and a name left over raises an error.
    ParserState* startElement(char const* name, char const** atts) override
    {
        if (ParserState* const state = createVisualMedia(name, atts, m_project, m_track, m_parser))
            return state;
        if (ParserState* const state = createAudioMedia(name, atts, m_project, m_track, m_parser))
            return state;
        if (is(name, "UnifiedMedia")) {
            AttributeMap map;
            genMap("UnifiedMedia", "id", "", atts, map);
            unsigned int const id = readValue<unsigned int>(map["id"]);
            return new UnifiedMediaState(id, m_project, m_track, m_parser);
        }
        if (is(name, "Caption"))
            return startCaption(atts);
        if (is(name, "Group"))
            return startGroup(atts);
        throwUnexpectedName(name, "Medias");
    }
    void endElement(char const*) override {}

private:
    // Builds the caption at its full length, maxMediaDuration, trims it on both sides to the part
    // in use, and only then adds it to the track at start. The state returned reads the caption's
    // data into the same object.
    ParserState* startCaption(char const** atts)
    {
        AttributeMap map;
        // All seven attributes must be present, though scalar and mediaDuration are not used
        // below.
        genMap("Caption State", "id start duration scalar mediaStart mediaDuration maxMediaDuration", "", atts, map);
        unsigned int const id = static_cast<unsigned int>(readValue<int>(map["id"]));
        long long const mediaStart = truncatedTicks(map["mediaStart"]);
        // Whole numbers are required here and for the two durations, so "10.5" raises
        // UnreadableValue; only mediaStart goes through truncatedTicks.
        long long const start = readValue<long long>(map["start"]);
        long long const duration = readValue<long long>(map["duration"]);
        long long const maxMediaDuration = readValue<long long>(map["maxMediaDuration"]);
        boost::shared_ptr<Caption> const caption(
            new Caption("test", CaptionData::Position(0), maxMediaDuration, handleOf(m_project)));
        ParentlessMedia parentless(caption);
        parentless.trimLeft(mediaStart);
        long long trim;
        // The length is taken after the left trim, so the order of the trims matters: with 900
        // left and a duration of 300, the right trim is 600. The builtin reports a difference that
        // does not fit, such as 900 minus the lowest 64-bit number, where a plain subtraction
        // would be undefined.
        if (__builtin_sub_overflow(caption->range().length, duration, &trim))
            throwUnreadableValue<long long>(map["duration"]);
        parentless.trimRight(trim);
        m_parser->symbolTable()->addSymbol<Caption>(id, caption);
        m_project->submitCommand(AddMediaCmd::create(m_track, caption, start));
        return new CaptionState(m_project, caption, m_parser);
    }

    ParserState* startGroup(char const** atts)
    {
        // The attribute rule comes from GroupState, so a change to a group's attributes there also
        // affects the start and duration read here.
        AttributeMap map = genMap<GroupState>(atts);
        long long const start = readValue<long long>(map["start"]);
        long long const duration = readValue<long long>(map["duration"]);
        boost::shared_ptr<Group> const group = Group::create(Range<long long>(start, duration), handleOf(m_project));
        // The group goes onto the track before its content is read; GroupState receives the same
        // group and continues with it.
        m_project->submitCommand(AddMediaCmd::create(m_track, group, start));
        return new GroupState(group, m_project, m_parser);
    }

    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Track const> m_track;
};

}  // namespace

ParserState* newTextBoxState(boost::shared_ptr<Project> project, boost::shared_ptr<TextBox const> box, Parser* parser)
{
    return new TextBoxState(project, box, parser);
}

ParserState* newImageTransitionState(boost::shared_ptr<Project> project, boost::shared_ptr<ImageTransition> transition,
                                     Parser* parser)
{
    return new ImageTransitionState(project, transition, parser);
}

// MediasState is local to this source file, so code elsewhere gets one through this function, as a
// plain ParserState.
ParserState* newGenericMediasState(boost::shared_ptr<Project> project, boost::shared_ptr<Track const> track,
                                   Parser* parser)
{
    return new MediasState(project, track, parser);
}

}  // namespace NqMediaLib
