#pragma once

#include "libraries/nqmedialib/Cloneable.h"
#include "libraries/nqmedialib/NqObject.h"
#include "libraries/nqmedialib/XMLable.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace NqMediaLib {

class Command;

// What runs commands: the project's command entry.
class CommandHandler {
public:
    virtual ~CommandHandler();
    virtual void submitCommand(boost::shared_ptr<Command> command) = 0;
};

// An undoable edit of the model. The handler executes it once, and may later
// undo it (unexecute) and redo it (reexecute), alternately.
class Command : public NqObject, public Cloneable, public XMLable, public boost::enable_shared_from_this<Command> {
public:
    Command() = default;
    // A copy shares nothing with the source (not even its shared-from-this link).
    Command(Command const& other);
    ~Command() override;

    std::string description() const override;
    Command* clone() const override = 0;
    virtual bool execute(CommandHandler* handler) = 0;
    virtual bool unexecute(CommandHandler* handler) = 0;
    // Redo: by default the same as execute with the same handler.
    virtual bool reexecute(CommandHandler* handler);
    // Merges a following command into this one; the default merges nothing.
    virtual bool combine(boost::shared_ptr<Command> next);
};

}  // namespace NqMediaLib
