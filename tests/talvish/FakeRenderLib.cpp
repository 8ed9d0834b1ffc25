// A scripted stand-in for the render library, linked into a test build of the
// exporter program (talvish-scripted). It writes every call it gets, one line
// each, to the file named by TALVISH_FAKE_LOG, and runs the export as the
// environment says:
//   TALVISH_FAKE_REPORTS  progress reports to make, "flag:value,flag:value"
//   TALVISH_FAKE_RECORD   after the reports, log the bytes of the progress
//                         record of this name ("record 01 00 ...")
//   TALVISH_FAKE_RESULT   what runExport returns (default 1)
//   TALVISH_FAKE_THROW    runExport raises std::runtime_error with this text
//   TALVISH_FAKE_SIGNAL   after the reports, runExport sends the process this
//                         signal and returns once the program has taken it
//   TALVISH_FAKE_SIGNAL_AT_ONCE  the same, but runExport returns right after
//                         sending it, before the program's signal thread
//                         can have seen it
//   TALVISH_FAKE_READY    a file to create once the program has set up its
//                         signal handling (it calls routeLibavMessages next)
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqrenderlib/Exporter.h"
#include "libraries/nqrenderlib/ExporterProgressHandler.h"
#include "libraries/nqrenderlib/Libav.h"
#include "libraries/nqrenderlib/QTExporterSettings.h"
#include "libraries/nqrenderlib/QTRVisualTrack.h"
#include "libraries/nqrenderlib/RenderableTimeline.h"
#include "tests/talvish/ProgressRecordReader.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

void log(const std::string& line)
{
    const std::string path = environment("TALVISH_FAKE_LOG");
    if (path.empty())
        return;
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

std::string recordBytes(const std::string& name)
{
    const auto bytes = TalvishTest::readProgressRecord(name);
    if (!bytes)
        return "none";
    std::string text;
    char hex[4];
    for (size_t i = 0; i < bytes->size(); ++i) {
        std::snprintf(hex, sizeof hex, "%02x", (*bytes)[i]);
        text += (i ? " " : "") + std::string(hex);
    }
    return text;
}

// Sends the process the signal and waits until it is no longer pending: the
// program's handling has taken it. The limit only ends a hung test.
void signalAndWait(int signal)
{
    ::kill(::getpid(), signal);
    for (int i = 0; i < 10000; ++i) {
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, signal))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    log("the signal was never taken");
}

}  // namespace

namespace NqRenderLib {

// libav is not used here: its messages have nowhere to come from.
void routeLibavMessages()
{
    if (!environment("TALVISH_FAKE_READY").empty())
        std::ofstream(environment("TALVISH_FAKE_READY")) << "ready\n";
}

ExporterSettings::~ExporterSettings() = default;
ExporterProgressHandler::~ExporterProgressHandler() = default;

QTExporterSettings::QTExporterSettings() = default;
QTExporterSettings::~QTExporterSettings() = default;

bool QTExporterSettings::loadSettingsFile(const std::string& path)
{
    log("loadSettingsFile " + path);
    return true;
}

RenderableTimeline::RenderableTimeline(boost::shared_ptr<NqMediaLib::Project const> project, Scene scene)
    : m_project(std::move(project)), m_scene(std::move(scene))
{
}

RenderableTimeline::~RenderableTimeline() = default;

boost::shared_ptr<RenderableTimeline> RenderableTimeline::create(boost::shared_ptr<NqMediaLib::Project const> project,
                                                                 int track)
{
    std::ostringstream line;
    line << "RenderableTimeline::create " << track;
    if (project)
        line << " editRate " << project->editRate().numerator() << "/" << project->editRate().denominator();
    log(line.str());
    return boost::shared_ptr<RenderableTimeline>(new RenderableTimeline(project, Scene()));
}

void QTRVisualTrack::setFragmentShader(const std::string& file, const std::string& entry, const std::string& texture)
{
    log("setFragmentShader " + file + "|" + entry + "|" + texture);
}

void QTRVisualTrack::setVertexShader(const std::string& file, const std::string& entry,
                                     const std::string& modelviewproj)
{
    log("setVertexShader " + file + "|" + entry + "|" + modelviewproj);
}

Exporter::Exporter(boost::shared_ptr<RenderableTimeline const> timeline, ExporterProgressHandler* handler)
    : m_timeline(std::move(timeline)), m_handler(handler)
{
}

Exporter::~Exporter() = default;

boost::shared_ptr<Exporter> Exporter::create(boost::shared_ptr<RenderableTimeline const> timeline,
                                             ExporterProgressHandler* handler)
{
    log(std::string("Exporter::create handler ") + (handler ? "yes" : "no") + " timeline " + (timeline ? "yes" : "no"));
    return boost::shared_ptr<Exporter>(new Exporter(timeline, handler));
}

int32_t Exporter::runExport(const std::string& outputFile, const std::string& tempOutputFile,
                            boost::shared_ptr<ExporterSettings const> settings)
{
    std::ostringstream line;
    line << "runExport " << outputFile << "|" << tempOutputFile;
    if (auto qt = boost::dynamic_pointer_cast<QTExporterSettings const>(settings))
        line << " size " << qt->width() << "x" << qt->height();
    log(line.str());

    std::istringstream reports(environment("TALVISH_FAKE_REPORTS"));
    std::string report;
    while (std::getline(reports, report, ',')) {
        const auto colon = report.find(':');
        if (m_handler && colon != std::string::npos)
            m_handler->exporterProgressUpdate(report.substr(0, colon) == "1", std::stod(report.substr(colon + 1)),
                                              "report text");
    }
    if (!environment("TALVISH_FAKE_RECORD").empty())
        log("record " + recordBytes(environment("TALVISH_FAKE_RECORD")));
    if (!environment("TALVISH_FAKE_SIGNAL").empty())
        signalAndWait(std::stoi(environment("TALVISH_FAKE_SIGNAL")));
    if (!environment("TALVISH_FAKE_SIGNAL_AT_ONCE").empty())
        ::kill(::getpid(), std::stoi(environment("TALVISH_FAKE_SIGNAL_AT_ONCE")));
    if (!environment("TALVISH_FAKE_THROW").empty())
        throw std::runtime_error(environment("TALVISH_FAKE_THROW"));
    const std::string result = environment("TALVISH_FAKE_RESULT");
    return result.empty() ? 1 : std::stoi(result);
}

}  // namespace NqRenderLib
