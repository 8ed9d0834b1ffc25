#pragma once

#include "libraries/nqmedialib/Command.h"
#include "libraries/nqmedialib/EdgeModification.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace NqMediaLib {

class Effect;
class Effectable;
class Media;

// The undoable edits of a media's links, effects and edge groups. Each runs
// once, then alternately undoes and redoes.

// Links two media with each other (both ways); undo takes the link out.
class LinkCmd : public Command {
public:
    static boost::shared_ptr<LinkCmd> create(boost::shared_ptr<Media const> media,
                                             boost::shared_ptr<Media const> other);
    LinkCmd* clone() const override { return new LinkCmd(*this); }
    bool execute(CommandHandler* handler) override;
    bool unexecute(CommandHandler* handler) override;
    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions&) const override {}
    void xmlBody(XMLOptions&, int) const override {}

private:
    LinkCmd(boost::shared_ptr<Media const> media, boost::shared_ptr<Media const> other);
    boost::shared_ptr<Media const> m_media;
    boost::shared_ptr<Media const> m_other;
};

// Adds an effect after the effects the object has; undo takes it out.
class AddEffectCmd : public Command {
public:
    static boost::shared_ptr<AddEffectCmd> create(boost::shared_ptr<Effectable const> effectable,
                                                  boost::shared_ptr<Effect const> effect);
    AddEffectCmd* clone() const override { return new AddEffectCmd(*this); }
    bool execute(CommandHandler* handler) override;
    bool unexecute(CommandHandler* handler) override;
    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions&) const override {}
    void xmlBody(XMLOptions&, int) const override {}

private:
    AddEffectCmd(boost::shared_ptr<Effectable const> effectable, boost::shared_ptr<Effect const> effect);
    boost::shared_ptr<Effectable const> m_effectable;
    boost::shared_ptr<Effect const> m_effect;
};

// Sets the length of an edge group (making the group when it is new); undo
// gives back the old length or takes the new group out.
class MoveEdgeModCmd : public Command {
public:
    MoveEdgeModCmd* clone() const override { return new MoveEdgeModCmd(*this); }
    bool execute(CommandHandler* handler) override;
    bool unexecute(CommandHandler* handler) override;
    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions&, int) const override {}

protected:
    MoveEdgeModCmd(EdgeModifiable::Edge edge, boost::shared_ptr<EdgeModifiable const> media, std::string const& group,
                   long long length);

private:
    EdgeModifiable::Edge m_edge;
    boost::shared_ptr<EdgeModifiable const> m_media;
    std::string m_group;
    long long m_length;
    bool m_existed = false;
    long long m_previous = 0;
};

class MoveLeftEdgeModCmd : public MoveEdgeModCmd {
public:
    static boost::shared_ptr<MoveLeftEdgeModCmd> create(boost::shared_ptr<EdgeModifiable const> media,
                                                        std::string const& group, long long length);

private:
    using MoveEdgeModCmd::MoveEdgeModCmd;
};

class MoveRightEdgeModCmd : public MoveEdgeModCmd {
public:
    static boost::shared_ptr<MoveRightEdgeModCmd> create(boost::shared_ptr<EdgeModifiable const> media,
                                                         std::string const& group, long long length);

private:
    using MoveEdgeModCmd::MoveEdgeModCmd;
};

// Adds an edge modification to a group of the media (the group must exist:
// a move command makes it); undo takes it out again.
class AddEdgeModCmd : public Command {
public:
    AddEdgeModCmd* clone() const override { return new AddEdgeModCmd(*this); }
    bool execute(CommandHandler* handler) override;
    bool unexecute(CommandHandler* handler) override;
    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions&, int) const override {}

protected:
    AddEdgeModCmd(EdgeModifiable::Edge edge, boost::shared_ptr<Media const> media, std::string const& group,
                  EdgeModification const& modification);

private:
    EdgeModifiable::Edge m_edge;
    boost::shared_ptr<Media const> m_media;
    std::string m_group;
    EdgeModification m_modification;
};

class AddLeftEdgeModCmd : public AddEdgeModCmd {
public:
    static boost::shared_ptr<AddLeftEdgeModCmd> create(boost::shared_ptr<Media const> media, std::string const& group,
                                                       EdgeModification const& modification);

private:
    using AddEdgeModCmd::AddEdgeModCmd;
};

class AddRightEdgeModCmd : public AddEdgeModCmd {
public:
    static boost::shared_ptr<AddRightEdgeModCmd> create(boost::shared_ptr<Media const> media, std::string const& group,
                                                        EdgeModification const& modification);

private:
    using AddEdgeModCmd::AddEdgeModCmd;
};

}  // namespace NqMediaLib
