/*
 * Builds a project with its source bin and timeline, then runs commands against it. A command
 * moves between the ends of two stacks, m_undo and m_redo, under the write lock: with three
 * commands run and two undone they hold 1 and 2, and a new successful command makes that 2 and 0.
 */
#include "libraries/nqmedialib/Project.h"

#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/Source.h"
#include "libraries/nqmedialib/Timeline.h"
#include "libraries/nqmedialib/VectorGrowth.h"

namespace NqMediaLib {

boost::shared_ptr<Project> Project::create(EditRate editRate)
{
    boost::shared_ptr<Project> const project(new Project(editRate));
    // The bin and timeline need a weak pointer to the project, which can exist only once a shared
    // pointer owns it, so the constructor cannot make them.
    project->m_sourceBin = SourceBin::create(boost::weak_ptr<ThreadSafe const>(project));
    project->m_timeline = Timeline::create(boost::weak_ptr<ThreadSafe const>(project));
    return project;
}

Project::Project(EditRate editRate) : m_editRate(editRate)
{
    // The rate is unsigned, so zero is the only value to reject.
    if (editRate.numerator() == 0)
        throw NqMediaLibException("a project's edit rate must be greater than zero");
}

Project::~Project() = default;

void Project::submitCommand(boost::shared_ptr<Command> command)
{
    if (!command)
        throw NqMediaLibException("an empty command was submitted");
    ReadWriteMutex::ScopedWriteLock lock(m_mutex);
    reserveOneMore(m_undo);  // keeping the command cannot fail after it ran
    if (!command->execute(this))
        return;
    m_undo.push_back(command);
    m_redo.clear();
}

bool Project::undo()
{
    ReadWriteMutex::ScopedWriteLock lock(m_mutex);
    if (m_undo.empty())
        return false;
    // Room is reserved before the command runs, so moving it across afterwards needs no
    // allocation.
    reserveOneMore(m_redo);
    boost::shared_ptr<Command> const command = m_undo.back();
    if (!command->unexecute(this))
        return false;
    m_undo.pop_back();
    m_redo.push_back(command);
    return true;
}

bool Project::redo()
{
    ReadWriteMutex::ScopedWriteLock lock(m_mutex);
    if (m_redo.empty())
        return false;
    reserveOneMore(m_undo);
    boost::shared_ptr<Command> const command = m_redo.back();
    if (!command->reexecute(this))
        return false;
    m_redo.pop_back();
    m_undo.push_back(command);
    return true;
}

// The read lock nests inside the write lock, so a running command may ask for the counts.
std::size_t Project::undoCount() const
{
    ReadWriteMutex::ScopedReadLock lock(m_mutex);
    return m_undo.size();
}

std::size_t Project::redoCount() const
{
    ReadWriteMutex::ScopedReadLock lock(m_mutex);
    return m_redo.size();
}

}  // namespace NqMediaLib
