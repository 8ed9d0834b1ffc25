/*
 * Supplies what a concrete command inherits unless it overrides it: an empty description, redo
 * through its own execute, and a combine that declines by returning false.
 */
#include "libraries/nqmedialib/Command.h"

namespace NqMediaLib {

CommandHandler::~CommandHandler() = default;

Command::Command(Command const& other)
    : XMLIdentified(), NqObject(other), Cloneable(), XMLable(other), boost::enable_shared_from_this<Command>()
{
}

Command::~Command() = default;

std::string Command::description() const
{
    return std::string();
}

bool Command::reexecute(CommandHandler* handler)
{
    return execute(handler);
}

bool Command::combine(boost::shared_ptr<Command>)
{
    return false;
}

}  // namespace NqMediaLib
