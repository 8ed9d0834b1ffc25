// Runs an export: renders a timeline frame by frame, mixes its sound, encodes
// both into a movie written under a temporary name, and puts the movie at the
// output path only once it is complete.
#pragma once

#include "libraries/nqrenderlib/ExporterProgressHandler.h"
#include "libraries/nqrenderlib/QTExporterSettings.h"
#include "libraries/nqrenderlib/RenderableTimeline.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace NqRenderLib {

class Exporter {
public:
    // The handler (may be null) is not owned and must outlive the exports.
    static boost::shared_ptr<Exporter> create(boost::shared_ptr<RenderableTimeline const> timeline,
                                              ExporterProgressHandler* handler);
    virtual ~Exporter();

    // Exports to outputFile (a folder gets the project's name inside it),
    // writing first to tempOutputFile, or when that is empty to a temporary
    // name beside the output. Returns non-zero when the movie is complete at
    // the output path; 0 when it failed, and then nothing is left at the
    // output path or the temporary one. Only a regular file at the output
    // path is ever replaced, and the temporary file is always one the export
    // creates itself: any other kind of file at either path (a device, a
    // FIFO, a socket, a link to one) is refused before anything is written,
    // and so is a file of a recording folder (one holding a "project.xml")
    // that either path lies in: a recorder's file or one its project names as
    // a source, however the folder was reached.
    virtual int32_t runExport(const std::string& outputFile, const std::string& tempOutputFile,
                              boost::shared_ptr<ExporterSettings const> settings);

    // The project file the timeline was read from: an output or temporary
    // path that is this file is refused. Its folder, as named and where the
    // file really lies (behind symbolic links), is a recording folder when it
    // holds a "project.xml", and the recording's files are refused too.
    void addInputFile(const std::string& path) { m_inputFiles.push_back(path); }

    // The settings file the export was configured from: an output or
    // temporary path that is this file is refused.
    void addSettingsFile(const std::string& path) { m_settingsFiles.push_back(path); }

    // A path at which a source of the project was looked for, found or not:
    // its folder (as named and as it really lies) is a recording folder when
    // it holds a "project.xml".
    void addSourceLocation(const std::string& path) { m_sourceLocations.push_back(path); }

    // While an export runs, a non-zero value at `flag` (set from a signal
    // handler, for example) stops it: the temporary file is removed, the
    // output path is left as it was, and runExport returns 0. Null: never.
    void setStopFlag(const std::atomic<int>* flag) { m_stopFlag = flag; }

    // Why the last export failed (empty after a success), and what it could
    // not render as asked (damaged or missing media) although it finished.
    const std::string& lastError() const { return m_lastError; }
    const std::vector<std::string>& problems() const { return m_problems; }
    // The path the last export wrote (or meant to write) the movie to.
    const std::string& outputPath() const { return m_outputPath; }

protected:
    Exporter(boost::shared_ptr<RenderableTimeline const> timeline, ExporterProgressHandler* handler);

private:
    void report(bool finished, double fraction, const std::string& message);
    void problem(const std::string& text);

    boost::shared_ptr<RenderableTimeline const> m_timeline;
    ExporterProgressHandler* m_handler;
    std::string m_lastError;
    std::vector<std::string> m_problems;
    std::string m_outputPath;
    std::vector<std::string> m_inputFiles;
    std::vector<std::string> m_settingsFiles;
    std::vector<std::string> m_sourceLocations;
    const std::atomic<int>* m_stopFlag = nullptr;
};

}  // namespace NqRenderLib
