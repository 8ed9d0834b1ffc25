/*
 * Wraps edits of media, effects and edge groups as commands, each with an execute and an unexecute
 * that takes it back. A command is built with its targets and values, and touches the model only
 * when executed. Targets are held as pointers to const and opened for writing by editable(). These
 * commands ignore the handler and return true; failures come out as exceptions. Undoing relies on
 * what execute did or stored, so unexecute must follow a successful execute.
 */
#include "libraries/nqmedialib/MediaCommands.h"

#include "libraries/nqmedialib/Effect.h"
#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/Media.h"

namespace NqMediaLib {

namespace {

// The one place where const is cast away. Writing through the result is defined only if the object
// itself wasn't created const. An empty pointer is refused here, so it shows up when the command
// runs and not when it is created.
template <class T> T& editable(boost::shared_ptr<T const> const& object)
{
    if (!object)
        throw NqMediaLibException("the command has nothing to edit");
    return const_cast<T&>(*object);
}

}  // namespace

LinkCmd::LinkCmd(boost::shared_ptr<Media const> media, boost::shared_ptr<Media const> other)
    : m_media(media), m_other(other)
{
}

boost::shared_ptr<LinkCmd> LinkCmd::create(boost::shared_ptr<Media const> media, boost::shared_ptr<Media const> other)
{
    return boost::shared_ptr<LinkCmd>(new LinkCmd(media, other));
}

bool LinkCmd::execute(CommandHandler*)
{
    // Outside the try block: if this first side fails there is no second side to undo.
    editable(m_media).addLink(m_other);
    try {
        editable(m_other).addLink(m_media);
    } catch (...) {
        // A link must exist on both sides or on neither, so the first side is taken back before
        // the exception goes on to the caller.
        editable(m_media).removeLink(m_other);
        throw;
    }
    return true;
}

bool LinkCmd::unexecute(CommandHandler*)
{
    // Undone in the reverse order of execute. As removeLink takes the latest match, an older link
    // between the same two media survives.
    editable(m_other).removeLink(m_media);
    editable(m_media).removeLink(m_other);
    return true;
}

void LinkCmd::xmlName(XMLOptions& options) const
{
    options << "LinkCmd";
}

AddEffectCmd::AddEffectCmd(boost::shared_ptr<Effectable const> effectable, boost::shared_ptr<Effect const> effect)
    : m_effectable(effectable), m_effect(effect)
{
}

boost::shared_ptr<AddEffectCmd> AddEffectCmd::create(boost::shared_ptr<Effectable const> effectable,
                                                     boost::shared_ptr<Effect const> effect)
{
    return boost::shared_ptr<AddEffectCmd>(new AddEffectCmd(effectable, effect));
}

bool AddEffectCmd::execute(CommandHandler*)
{
    editable(m_effectable).addEffect(m_effect);
    return true;
}

bool AddEffectCmd::unexecute(CommandHandler*)
{
    // Passes the same effect that execute added; removeEffect raises if it is no longer there.
    editable(m_effectable).removeEffect(m_effect);
    return true;
}

void AddEffectCmd::xmlName(XMLOptions& options) const
{
    options << "AddEffectCmd";
}

MoveEdgeModCmd::MoveEdgeModCmd(EdgeModifiable::Edge edge, boost::shared_ptr<EdgeModifiable const> media,
                               std::string const& group, long long length)
    : m_edge(edge), m_media(media), m_group(group), m_length(length)
{
}

bool MoveEdgeModCmd::execute(CommandHandler*)
{
    // Keeps the result and m_previous for unexecute, which hands both back to unmoveEdgeMod;
    // undoing without a prior execute would pass values that no move had set.
    m_existed = editable(m_media).moveEdgeMod(m_edge, m_group, m_length, m_previous);
    return true;
}

bool MoveEdgeModCmd::unexecute(CommandHandler*)
{
    editable(m_media).unmoveEdgeMod(m_edge, m_group, m_existed, m_previous);
    return true;
}

void MoveEdgeModCmd::xmlName(XMLOptions& options) const
{
    // One class serves both edges, so the element name is chosen from m_edge.
    options << (m_edge == EdgeModifiable::Left ? "MoveLeftEdgeModCmd" : "MoveRightEdgeModCmd");
}

void MoveEdgeModCmd::xmlAttributes(XMLOptions& options) const
{
    options.outStream() << "groupName=\"" << m_group << "\" length=\"" << m_length << "\"";
}

boost::shared_ptr<MoveLeftEdgeModCmd> MoveLeftEdgeModCmd::create(boost::shared_ptr<EdgeModifiable const> media,
                                                                 std::string const& group, long long length)
{
    // The derived classes differ in the edge their create() passes on; executing and undoing are
    // shared in the base.
    return boost::shared_ptr<MoveLeftEdgeModCmd>(new MoveLeftEdgeModCmd(EdgeModifiable::Left, media, group, length));
}

boost::shared_ptr<MoveRightEdgeModCmd> MoveRightEdgeModCmd::create(boost::shared_ptr<EdgeModifiable const> media,
                                                                   std::string const& group, long long length)
{
    return boost::shared_ptr<MoveRightEdgeModCmd>(new MoveRightEdgeModCmd(EdgeModifiable::Right, media, group, length));
}

AddEdgeModCmd::AddEdgeModCmd(EdgeModifiable::Edge edge, boost::shared_ptr<Media const> media, std::string const& group,
                             EdgeModification const& modification)
    : m_edge(edge), m_media(media), m_group(group), m_modification(modification)
{
}

bool AddEdgeModCmd::execute(CommandHandler*)
{
    editable(m_media).addEdgeMod(m_edge, m_group, m_modification);
    return true;
}

bool AddEdgeModCmd::unexecute(CommandHandler*)
{
    // Names only the edge and the group, not the modification, so later additions to the same
    // group must be undone before this one.
    editable(m_media).removeLastEdgeMod(m_edge, m_group);
    return true;
}

void AddEdgeModCmd::xmlName(XMLOptions& options) const
{
    options << (m_edge == EdgeModifiable::Left ? "AddLeftEdgeModCmd" : "AddRightEdgeModCmd");
}

void AddEdgeModCmd::xmlAttributes(XMLOptions& options) const
{
    options.outStream() << "groupName=\"" << m_group << "\" function=\"" << m_modification.function().name() << "\"";
}

boost::shared_ptr<AddLeftEdgeModCmd> AddLeftEdgeModCmd::create(boost::shared_ptr<Media const> media,
                                                               std::string const& group,
                                                               EdgeModification const& modification)
{
    // The edge is fixed here, so a caller can't pair this type with the other side.
    return boost::shared_ptr<AddLeftEdgeModCmd>(
        new AddLeftEdgeModCmd(EdgeModifiable::Left, media, group, modification));
}

boost::shared_ptr<AddRightEdgeModCmd> AddRightEdgeModCmd::create(boost::shared_ptr<Media const> media,
                                                                 std::string const& group,
                                                                 EdgeModification const& modification)
{
    return boost::shared_ptr<AddRightEdgeModCmd>(
        new AddRightEdgeModCmd(EdgeModifiable::Right, media, group, modification));
}

}  // namespace NqMediaLib
