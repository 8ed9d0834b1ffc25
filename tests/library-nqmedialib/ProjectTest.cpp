/*
 * Drives a Project through its command history: submitting executes a command and keeps it for
 * undo, while undo and redo move it between two histories. A logging command records the calls it
 * receives, can refuse or throw on request, and so shows both their order and what the project
 * keeps after a failure. Further cases cover the lock held during execution, the defaults of
 * Command and the texts carried by the exceptions.
 */
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Exceptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NqMediaLib;

namespace {

// Records what the project asks of it into a shared log.
class LoggingCommand : public Command {
public:
    // With result false the command runs but reports refusal; with fail true it throws. The log is
    // held by pointer, so clones write to the same one and it must outlive them all.
    LoggingCommand(std::vector<std::string>& log, std::string name, bool result = true, bool fail = false)
        : m_log(&log), m_name(std::move(name)), m_result(result), m_fail(fail)
    {
    }
    LoggingCommand* clone() const override { return new LoggingCommand(*this); }
    bool execute(CommandHandler* handler) override
    {
        // Throwing comes before logging, so a command that throws leaves no entry.
        EXPECT_NE(handler, nullptr);
        if (m_fail)
            throw NqMediaLibException("failed");
        m_log->push_back("execute " + m_name);
        return m_result;
    }
    bool unexecute(CommandHandler*) override
    {
        if (failUndo)
            throw NqMediaLibException("undo failed");
        m_log->push_back("unexecute " + m_name);
        return true;
    }
    void xmlName(XMLOptions& o) const override { o << "LoggingCommand"; }
    void xmlAttributes(XMLOptions&) const override {}
    void xmlBody(XMLOptions&, int) const override {}

    // Public so that a test can switch it after the command has been submitted.
    bool failUndo = false;

private:
    std::vector<std::string>* m_log;
    std::string m_name;
    bool m_result;
    bool m_fail;
};

}  // namespace

TEST(Project, SubmitUndoRedoInOrder)
{
    auto project = Project::create(Project::EditRate(30000, 1001));
    EXPECT_EQ(project->editRate(), Project::EditRate(30000, 1001));
    std::vector<std::string> log;
    project->submitCommand(boost::shared_ptr<Command>(new LoggingCommand(log, "a")));
    project->submitCommand(boost::shared_ptr<Command>(new LoggingCommand(log, "b")));
    EXPECT_TRUE(project->undo());
    EXPECT_TRUE(project->undo());
    // Both commands are already undone, and an empty history gives false rather than an exception.
    EXPECT_FALSE(project->undo());
    EXPECT_TRUE(project->redo());
    // Redo took back "a" only, leaving "a" to undo and "b" to redo.
    EXPECT_EQ(project->undoCount(), 1u);
    EXPECT_EQ(project->redoCount(), 1u);
    // A new command drops the redo history.
    project->submitCommand(boost::shared_ptr<Command>(new LoggingCommand(log, "c")));
    // Submitting "c" discarded "b", which is why the log has no second "execute b".
    EXPECT_FALSE(project->redo());
    EXPECT_EQ(log, (std::vector<std::string>{"execute a", "execute b", "unexecute b", "unexecute a", "execute a",
                                             "execute c"}));
}

TEST(Project, FailedCommandsAreNotKept)
{
    auto project = Project::create(Project::EditRate(25, 1));
    std::vector<std::string> log;
    // Three ways to fail: a throwing command, one that returns false, and a null pointer. None may
    // enter the history, and the lock must be free afterwards.
    EXPECT_THROW(project->submitCommand(boost::shared_ptr<Command>(new LoggingCommand(log, "x", true, true))),
                 NqMediaLibException);
    project->submitCommand(boost::shared_ptr<Command>(new LoggingCommand(log, "no", false)));
    EXPECT_EQ(project->undoCount(), 0u);
    EXPECT_THROW(project->submitCommand(boost::shared_ptr<Command>()), NqMediaLibException);
    EXPECT_FALSE(project->mutex().heldByThisThread());
}

TEST(Project, FailedUndoKeepsTheCommandInPlace)
{
    auto project = Project::create(Project::EditRate(25, 1));
    std::vector<std::string> log;
    // The typed pointer is kept because the project stores this very object, not a clone: setting
    // failUndo later changes how its undo behaves.
    boost::shared_ptr<LoggingCommand> command(new LoggingCommand(log, "a"));
    project->submitCommand(command);
    command->failUndo = true;
    EXPECT_THROW(project->undo(), NqMediaLibException);
    // The command leaves the undo history only once unexecute has succeeded, so the same undo can
    // be tried again.
    EXPECT_EQ(project->undoCount(), 1u);
    command->failUndo = false;
    EXPECT_TRUE(project->undo());
    EXPECT_EQ(project->redoCount(), 1u);
}

TEST(Project, CommandsRunUnderTheWriteLockAndMayRead)
{
    auto project = Project::create(Project::EditRate(25, 1));
    // Takes a read lock from inside execute and records whether the running thread holds the
    // mutex.
    struct Probe : Command {
        ReadWriteMutex* mutex = nullptr;
        bool held = false;
        Probe* clone() const override { return new Probe(*this); }
        bool execute(CommandHandler*) override
        {
            ReadWriteMutex::ScopedReadLock nested(*mutex);  // reading inside the edit is allowed
            held = mutex->heldByThisThread();
            return true;
        }
        bool unexecute(CommandHandler*) override { return true; }
        void xmlName(XMLOptions&) const override {}
        void xmlAttributes(XMLOptions&) const override {}
        void xmlBody(XMLOptions&, int) const override {}
    };
    boost::shared_ptr<Probe> probe(new Probe);
    // Must be set before submitting, since execute dereferences it.
    probe->mutex = &project->mutex();
    project->submitCommand(probe);
    EXPECT_TRUE(probe->held);
    // Submitting while holding the read lock is refused instead of hanging.
    ReadWriteMutex::ScopedReadLock reading(project->mutex());
    // Turning a held read lock into a write lock would make the thread wait for itself, so
    // submitCommand throws.
    EXPECT_THROW(project->submitCommand(boost::shared_ptr<Command>(new Probe(*probe))), NqMediaLibException);
}

TEST(Project, RejectsZeroEditRate)
{
    EXPECT_THROW(Project::create(Project::EditRate(0, 1)), NqMediaLibException);
}

TEST(Command, DefaultRedoIsExecuteAndCopiesShareNothing)
{
    std::vector<std::string> log;
    boost::shared_ptr<LoggingCommand> command(new LoggingCommand(log, "a"));
    auto project = Project::create(Project::EditRate(25, 1));
    // Called directly, without submitting: the base reexecute falls back to execute, hence the
    // "execute a" entry.
    EXPECT_TRUE(command->reexecute(project.get()));
    EXPECT_EQ(log, std::vector<std::string>{"execute a"});
    EXPECT_EQ(command->description(), "");
    EXPECT_FALSE(command->combine(command));
    std::unique_ptr<Command> copy(command->clone());
    // The clone is owned by a unique_ptr. Copying does not carry over the original's link to its
    // shared owner, so there is nothing to share from.
    EXPECT_THROW(copy->shared_from_this(), boost::bad_weak_ptr);
}

TEST(Exceptions, CarryTheirArguments)
{
    KeyFrameException const keyframe(-42);
    EXPECT_EQ(keyframe.time(), -42);
    EXPECT_STREQ(keyframe.what(), "keyframe error at time -42");
    // The text must also be reachable through the base type, for handlers that catch only
    // NqMediaLibException.
    NqMediaLibException const& base = keyframe;
    EXPECT_EQ(base.message(), "keyframe error at time -42");
    ValueException<double> const value("bad value", 2.5);
    EXPECT_EQ(value.value(), 2.5);
    EXPECT_STREQ(value.what(), "bad value");
}
