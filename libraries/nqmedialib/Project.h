#pragma once

#include "libraries/nqmedialib/Command.h"
#include "libraries/nqmedialib/NqObject.h"
#include "libraries/nqmedialib/ProjectEditRate.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"
#include "libraries/nqmedialib/ThreadSafe.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace NqMediaLib {

class SourceBin;
class Timeline;

// A project: the owner of the model's lock and its command entry. Model
// objects hold it as boost::weak_ptr<ThreadSafe const>; model times are
// signed 64-bit ticks of its edit rate.
//
// Commands run under the project's write lock, one at a time. A command that
// executes successfully is kept for undo and clears the redo history; a
// command that fails (raises, or returns false) is not kept.
class Project : public NqObject,
                public ThreadSafe,
                public ProjectEditRate,
                public CommandHandler,
                public boost::enable_shared_from_this<Project> {
public:
    typedef boost::rational<std::uint32_t> EditRate;

    static boost::shared_ptr<Project> create(EditRate editRate);
    ~Project() override;

    ReadWriteMutex& mutex() const override { return m_mutex; }
    EditRate editRate() const override { return m_editRate; }
    // The project's sources; made with the project.
    virtual boost::shared_ptr<SourceBin const> sourceBin() const { return m_sourceBin; }
    // The project's timeline; made with the project.
    virtual boost::shared_ptr<Timeline const> timeline() const { return m_timeline; }

    void submitCommand(boost::shared_ptr<Command> command) override;
    // Each returns false when there is nothing to undo or redo. A failing
    // unexecute or reexecute leaves the command where it was.
    virtual bool undo();
    virtual bool redo();
    std::size_t undoCount() const;
    std::size_t redoCount() const;

protected:
    explicit Project(EditRate editRate);

private:
    EditRate m_editRate;
    boost::shared_ptr<SourceBin> m_sourceBin;
    boost::shared_ptr<Timeline> m_timeline;
    mutable ReadWriteMutex m_mutex;
    std::vector<boost::shared_ptr<Command>> m_undo;
    std::vector<boost::shared_ptr<Command>> m_redo;
};

}  // namespace NqMediaLib
