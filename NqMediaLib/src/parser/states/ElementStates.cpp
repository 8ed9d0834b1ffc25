// The states of the children that media, tracks and mixers share: links,
// edge modifications, effects, transformers, and a callout's vector nodes.
#include "NqMediaLib/src/parser/ValueReaders.h"
#include "NqMediaLib/src/parser/states/MediaElementStates.h"
#include "NqMediaLib/src/parser/states/StateSupport.h"

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "NqMediaLib/src/model/SetAttributeValueCmd.h"
#include "NqMediaLib/src/parser/ParameterHandlers.h"
#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "NqMediaLib/src/parser/states/MediaStates.h"
#include "NqMediaLib/src/parser/states/MetaDataState.h"
#include "NqMediaLib/src/parser/states/ParameterStates.h"
#include "NqMediaLib/src/parser/states/VectorParamState.h"
#include "libraries/nqmedialib/Effect.h"
#include "libraries/nqmedialib/MediaCommands.h"
#include "libraries/nqmedialib/Medias.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Transformer.h"

#include <cstring>
#include <memory>

namespace NqMediaLib {

namespace {

// ---- links

class LinkedMediaState : public ParserState {
public:
    LinkedMediaState(boost::shared_ptr<Project> project, boost::shared_ptr<Media const> media, Parser* parser)
        : ParserState(parser), m_project(project), m_media(media)
    {
    }

    // A MediaLink to an id that no table holds yet is skipped; an id known
    // only as another kind of object fails in the media lookup.
    ParserState* startElement(char const* name, char const** atts) override
    {
        if (!is(name, "MediaLink"))
            throwUnexpectedName(name, "Linked Media");
        AttributeMap map;
        genMap("Media Link", "link", "", atts, map);
        // The text is read as a signed int and then cast, so "-1" becomes 4294967295, while
        // "3000000000" is out of an int's range and raises UnreadableValue.
        unsigned int const link = static_cast<unsigned int>(readValue<int>(map["link"]));
        SymbolTable* const symbols = m_parser->symbolTable();
        // Links resolve backwards only. If caption 5 names a later caption 9, nothing is submitted
        // for it; when caption 9 names 5, the symbol is there, because a caption is registered
        // before its children are read.
        if (symbols->hasSymbolForIdent(link))
            m_project->submitCommand(LinkCmd::create(m_media, symbols->symbolForIdent<Media>(link)));
        return new NullState(m_parser);
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Media const> m_media;
};

// ---- edge modifications

class EdgeModFuncsState : public ParserState {
public:
    // A side of 0 means the left edge and any other value the right one; startEdgeMods passes 0 or
    // 1.
    EdgeModFuncsState(boost::shared_ptr<Project> project, boost::shared_ptr<Media const> media,
                      std::string const& group, boost::shared_ptr<Parameter<double> const> parameter, int side,
                      Parser* parser)
        : ParserState(parser), m_project(project), m_media(media), m_group(group), m_parameter(parameter), m_side(side)
    {
    }

    // Each function child submits its own modification of the same parameter, so an EdgeMod
    // element with FadeInFunc and Rotate gives two commands, in the order of the file. Only the
    // elements that take an argument have their attributes read here.
    ParserState* startElement(char const* name, char const** atts) override
    {
        if (is(name, "FadeInFunc"))
            return add(FadeInFunc());
        if (is(name, "FadeOutFunc"))
            return add(FadeOutFunc());
        if (is(name, "MixerXSlideIn"))
            return add(MixerXSlideInFunc());
        if (is(name, "MixerXSlideOut"))
            return add(MixerXSlideOutFunc());
        if (is(name, "MixerYSlideIn")) {
            AttributeMap map;
            // The rule demands an id as well, but only the angle goes into the function.
            genMap("slide y in func state", "id angle", "", atts, map);
            return add(MixerYSlideInFunc(readValue<double>(map["angle"])));
        }
        if (is(name, "MixerYSlideOut"))
            return add(MixerYSlideOutFunc());
        if (is(name, "Rotate")) {
            AttributeMap map;
            genMap("rotate func state", "id numRotations", "", atts, map);
            // A whole number is needed: "2" or "-2" reads, while "1.5" raises UnreadableValue.
            return add(RotateFunc(readValue<int>(map["numRotations"])));
        }
        throwUnexpectedName(name, "edge mod funcs");
    }
    void endElement(char const*) override {}

private:
    // The modification keeps its own copy of the function, a local here.
    ParserState* add(EdgeModFunc const& function)
    {
        EdgeModification const modification(m_parameter, function);
        if (m_side == 0)
            m_project->submitCommand(AddLeftEdgeModCmd::create(m_media, m_group, modification));
        else
            m_project->submitCommand(AddRightEdgeModCmd::create(m_media, m_group, modification));
        return new NullState(m_parser);
    }

    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Media const> m_media;
    std::string m_group;
    boost::shared_ptr<Parameter<double> const> m_parameter;
    int m_side;
};

// The content of a left or right edge element. Each EdgeMod child names a parameter by its id, and
// the functions inside that child then act on it. The edge's length has already been submitted by
// startEdgeMods when this state is made.
class EdgeModsState : public ParserState {
public:
    EdgeModsState(boost::shared_ptr<Project> project, boost::shared_ptr<Media const> media, std::string const& group,
                  int side, Parser* parser)
        : ParserState(parser), m_project(project), m_media(media), m_group(group), m_side(side)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        if (!is(name, "EdgeMod"))
            throwUnexpectedName(name, m_side == 0 ? "left edge mods" : "right edge mods");
        AttributeMap map;
        genMap("edge mod", "parameter", "", atts, map);
        unsigned int const id = readValue<unsigned int>(map["parameter"]);
        // There is no hasSymbolForIdent test here, unlike for a MediaLink: the parameter must
        // already be in the symbol table as a Parameter<double>, so the element that registers it
        // has to come earlier in the file.
        boost::shared_ptr<Parameter<double> const> const parameter =
            m_parser->symbolTable()->symbolForIdent<Parameter<double>>(id);
        return new EdgeModFuncsState(m_project, m_media, m_group, parameter, m_side, m_parser);
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Media const> m_media;
    std::string m_group;
    int m_side;
};

// Reads the edge's length and group, submits the length at once, and returns the state that adds
// the modifications to the same edge and group. The move command therefore comes before the add
// commands of the element's children.
ParserState* startEdgeMods(char const** atts, boost::shared_ptr<Project> const& project,
                           boost::shared_ptr<Media const> const& media, int side, Parser* parser)
{
    AttributeMap map;
    ParserState::genMap(side == 0 ? "left edge mods" : "right edge mods", "length", "groupName", atts, map);
    long long const length = readValue<long long>(map["length"]);
    // Looking it up with find tells a missing groupName apart without adding it to the map; a
    // missing one gives the empty group name.
    auto const found = map.find("groupName");
    std::string const group = found == map.end() ? std::string() : found->second;
    boost::shared_ptr<EdgeModifiable const> const edges = media;
    if (side == 0)
        project->submitCommand(MoveLeftEdgeModCmd::create(edges, group, length));
    else
        project->submitCommand(MoveRightEdgeModCmd::create(edges, group, length));
    return new EdgeModsState(project, media, group, side, parser);
}

// ---- effects

class GenericEffectState : public ParserState {
public:
    GenericEffectState(boost::shared_ptr<Project> project, boost::shared_ptr<GenericEffect> effect, Parser* parser)
        : ParserState(parser), m_project(project), m_effect(effect)
    {
    }

    ParserState* startElement(char const* name, char const**) override
    {
        if (is(name, "Parameters")) {
            // The chain has this one handler, so no other handler of this document stands before
            // or behind it.
            parser::HandlerChain chain(new parser::EffectParameterHandler(m_effect, m_project, m_parser));
            return new ChainParametersState(m_parser, chain);
        }
        if (is(name, "MetaData"))
            return new MetaDataState(m_effect, m_project, m_parser);
        throwUnexpectedName(name, "Generic Effect");
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<GenericEffect> m_effect;
};

// The Effects element of any Effectable. Each GenericEffect child becomes a new effect, and
// GenericEffectState then reads its parameters and metadata into that same object.
class EffectsState : public ParserState {
public:
    EffectsState(boost::shared_ptr<Project> project, boost::shared_ptr<Effectable const> effectable, Parser* parser)
        : ParserState(parser), m_project(project), m_effectable(effectable)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        if (!is(name, "GenericEffect"))
            throwUnexpectedName(name, "Effects");
        AttributeMap map;
        genMap("Generic Effect", "id name", "", atts, map);
        unsigned int const id = readValue<unsigned int>(map["id"]);
        boost::shared_ptr<GenericEffect> const effect(new GenericEffect(map["name"], handleOf(m_project)));
        // The effect is submitted while it is still without the content of its element; the state
        // returned below holds the same shared pointer and goes on filling it. The symbol is added
        // after the submit, so if that throws, the id stays unregistered.
        m_project->submitCommand(AddEffectCmd::create(m_effectable, effect));
        m_parser->symbolTable()->addSymbol<GenericEffect>(id, effect);
        return new GenericEffectState(m_project, effect, m_parser);
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Effectable const> m_effectable;
};

// ---- transformer

class TransformerState : public ParserState {
public:
    // The object that owns the parameters and the one that supplies the five vectors are passed
    // apart, though they may be the same: a text box passes itself as both.
    TransformerState(boost::shared_ptr<Project> project, boost::shared_ptr<Parametric const> parametric,
                     boost::shared_ptr<Transformer const> transformer, Parser* parser)
        : ParserState(parser), m_project(project), m_parametric(parametric), m_transformer(transformer)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        if (!is(name, "VectorParam"))
            throwUnexpectedName(name, "Transformer State");
        AttributeMap map;
        genMap("VectorParam", "id name", "", atts, map);
        std::string const& vector = map["name"];
        boost::shared_ptr<VectorParam const> parameter;
        // Every value must be one the drawing can take: a finite number
        // within the bounds of its kind (see the readers).
        VectorParamState::Reader read = nullptr;
        // The parameter and its reader are chosen in the same branch, so that the bounds fit the
        // kind. The text "0", for instance, is a valid translation but is refused by readScale,
        // whose range starts at 1/16384. A new kind of vector needs both set.
        if (vector == "translation") {
            parameter = m_transformer->translation();
            read = readTranslation;
        } else if (vector == "rotation") {
            parameter = m_transformer->rotation();
            read = readRotation;
        } else if (vector == "shear") {
            parameter = m_transformer->shear();
            read = readShear;
        } else if (vector == "anchor") {
            parameter = m_transformer->anchor();
            read = readAnchor;
        } else if (vector == "scale") {
            parameter = m_transformer->scale();
            read = readScale;
        } else
            throw ParserException("Unexpected  VectorParam \"" + vector + "\" in Transformer State", 0, 0);
        // Both parameter and read are set by now, since a name that matches no branch has thrown.
        return new VectorParamState(m_parser, m_parametric, parameter, m_project, read);
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Parametric const> m_parametric;
    boost::shared_ptr<Transformer const> m_transformer;
};

// ---- vector nodes

// The parameters of a vector node, each a new parameter added to the node:
// step string parameters (Parameter children) or interpolating double
// parameters (InterpolatingParam children).
class NodeParametersState : public ParserState {
public:
    // The flag fixes one kind for the whole element: with doubles set, a Parameter child raises an
    // error, and without it an InterpolatingParam child does.
    NodeParametersState(boost::shared_ptr<Project> project, boost::shared_ptr<Parametric const> parametric,
                        refcount_ptr<VectorNode> node, bool doubles, Parser* parser)
        : ParserState(parser), m_project(project), m_parametric(parametric), m_node(node), m_doubles(doubles)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        if (!is(name, m_doubles ? "InterpolatingParam" : "Parameter"))
            throwUnexpectedName(name,
                                m_doubles ? "VectorNodeState::DoubleParameters" : "VectorNodeState::StringParameters");
        AttributeMap map;
        genMap("Parameter", "id name", "", atts, map);
        if (m_doubles) {
            // The pointer keeps its full type because the state returned below needs it, while the
            // node takes it as a plain Parameter<double>. Both refer to one object, so the values
            // read later belong to the parameter handed to the node.
            boost::shared_ptr<InterpolatingParam<double>> const parameter(
                new InterpolatingParam<double>(handleOf(m_project), map["name"]));
            m_node->addParameter(boost::shared_ptr<Parameter<double>>(parameter));
            return new InterpolatingParamState<double>(m_project, parameter, m_parametric, m_parser);
        }
        // As with the double parameters, the node is given the parameter before its value is read,
        // and the returned state goes on with the same object.
        boost::shared_ptr<LeftParameter<std::string>> const parameter(
            new LeftParameter<std::string>(handleOf(m_project), map["name"]));
        m_node->addParameter(boost::shared_ptr<Parameter<std::string>>(parameter));
        return new ParameterState<LeftParameter<std::string>>(m_project, parameter, m_parametric, m_parser);
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Parametric const> m_parametric;
    refcount_ptr<VectorNode> m_node;
    bool m_doubles;
};

// One level of a vector-node tree. Made for the callout's "vectorNode"
// Attribute element (with the attribute, no parent), for a node's content
// and for a Children element (with the parent node). Each VectorNode child
// becomes the current node (replacing an earlier one); at the end of the
// element the current node is attached to the parent, or, for the attribute
// element, set as the callout's tree through an undoable command.
class VectorNodeState : public ParserState {
public:
    typedef Callout::VectorNodeAttribute NodeAttribute;

    // Take a node A whose Children element holds a node B. The attribute's state makes A current
    // and opens a level with parent A; Children opens another with parent A, where B becomes
    // current. When Children ends, B is added to A, and when the attribute element ends, A is
    // submitted. Nodes are thus joined from the inside out, and one command sets the whole tree.
    VectorNodeState(boost::shared_ptr<Project> project, boost::shared_ptr<Parametric const> parametric,
                    boost::shared_ptr<NodeAttribute const> attribute, refcount_ptr<VectorNode> parent, Parser* parser)
        : ParserState(parser), m_project(project), m_parametric(parametric), m_attribute(attribute), m_parent(parent)
    {
    }

    ParserState* startElement(char const* name, char const** atts) override
    {
        if (is(name, "VectorNode")) {
            AttributeMap map;
            genMap("VectorNode", "id kind", "", atts, map);
            refcount_ptr<VectorNode> const node(VectorNode::create(handleOf(m_project), map["kind"], nullptr));
            m_current = node;
            // The new node becomes the parent of the level below. That level gets no attribute, so
            // only the outermost state can submit the tree.
            return new VectorNodeState(m_project, m_parametric, boost::shared_ptr<NodeAttribute const>(), node,
                                       m_parser);
        }
        // Children adds a level but no node: it hands on this level's own parent, not m_current,
        // and so nodes inside it are attached to the node whose content is being read.
        if (is(name, "Children"))
            return new VectorNodeState(m_project, m_parametric, boost::shared_ptr<NodeAttribute const>(), m_parent,
                                       m_parser);
        bool const strings = is(name, "StringParameters");
        if (strings || is(name, "DoubleParameters")) {
            // Parameters need a node to belong to; there is none directly in
            // the attribute element or in a Children element standing there.
            if (!m_parent)
                throw ParserException(std::string(name) + " without a vector node to hold them", 0, 0);
            // The parameters go to m_parent, the node whose content this is; a node made at this
            // level is m_current and gets its parameters through the level below.
            return new NodeParametersState(m_project, m_parametric, m_parent, !strings, m_parser);
        }
        throwUnexpectedName(name, "VectorNode");
    }

    void endElement(char const*) override
    {
        // A level with a parent but no current node is normal, for instance a node that holds only
        // parameters, and adds nothing.
        if (m_parent) {
            if (m_current)
                m_parent->addChild(m_current.get());
        } else if (m_attribute) {
            // This also runs when the attribute element held no VectorNode; the value submitted is
            // then an empty pointer.
            m_project->submitCommand(
                boost::shared_ptr<Command>(new SetAttributeValueCmd<refcount_ptr<VectorNode const>>(
                    m_attribute, refcount_ptr<VectorNode const>(m_current))));
        }
    }

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Parametric const> m_parametric;
    boost::shared_ptr<NodeAttribute const> m_attribute;
    // The node whose content this level reads, or null where there is none, as directly in the
    // attribute element.
    refcount_ptr<VectorNode> m_parent;
    // Stays null until a VectorNode child starts, and is handed over only in endElement, once that
    // child's own content has been read.
    refcount_ptr<VectorNode> m_current;
};

}  // namespace

ParserState* newTransformerState(boost::shared_ptr<Project> project, boost::shared_ptr<Parametric const> parametric,
                                 boost::shared_ptr<Transformer const> transformer, Parser* parser)
{
    return new TransformerState(project, parametric, transformer, parser);
}

ParserState* newLinkedMediaState(boost::shared_ptr<Project> project, boost::shared_ptr<Media const> media,
                                 Parser* parser)
{
    return new LinkedMediaState(project, media, parser);
}

// Unlike the plain factories around it, this one reads the attributes and submits a command for
// the edge's length before it returns, so it must be called just once for each element.
ParserState* newLeftEdgeModsState(char const** atts, boost::shared_ptr<Project> project,
                                  boost::shared_ptr<Media const> media, Parser* parser)
{
    return startEdgeMods(atts, project, media, 0, parser);
}

ParserState* newRightEdgeModsState(char const** atts, boost::shared_ptr<Project> project,
                                   boost::shared_ptr<Media const> media, Parser* parser)
{
    return startEdgeMods(atts, project, media, 1, parser);
}

ParserState* newEffectsState(boost::shared_ptr<Project> project, boost::shared_ptr<Effectable const> effectable,
                             Parser* parser)
{
    return new EffectsState(project, effectable, parser);
}

// Null means that the name is none of these three, not that something failed. The caller then
// tries its own names and decides about the rest: a text box and a caption skip an unknown child,
// an image transition raises an error.
ParserState* newSharedMediaChildState(char const* name, char const** atts, boost::shared_ptr<Project> const& project,
                                      boost::shared_ptr<Media const> const& media, Parser* parser)
{
    if (is(name, "Effects"))
        return newEffectsState(project, media, parser);
    if (is(name, "LeftEdgeMods"))
        return newLeftEdgeModsState(atts, project, media, parser);
    if (is(name, "RightEdgeMods"))
        return newRightEdgeModsState(atts, project, media, parser);
    return nullptr;
}

ParserState* newVectorNodeAttributeState(boost::shared_ptr<Project> project, boost::shared_ptr<Callout> callout,
                                         Parser* parser)
{
    // The callout is both the owner of the parameters and the source of the attribute. The
    // attribute with an empty parent marks this state as the outermost level, the one that submits
    // the tree.
    return new VectorNodeState(project, callout, callout->vectorNode(), refcount_ptr<VectorNode>(), parser);
}

}  // namespace NqMediaLib
