#include "Talvish/Talvish.h"

#include "NqMediaLib/src/clipbin/ZelvorStatsLoader.h"
#include "NqMediaLib/src/model/WholePixels.h"
#include "ScreenMetaDataLoader/src/MacScreenMetaDataLoader.h"
#include "Talvish/ProjectDimensions.h"
#include "Talvish/TalvishProgressHandler.h"
#include "libraries/nqmedialib/MediaFileStats.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/ScreenMetaData.h"
#include "libraries/nqrenderlib/Exporter.h"
#include "libraries/nqrenderlib/Libav.h"
#include "libraries/nqrenderlib/QTExporterSettings.h"
#include "libraries/nqrenderlib/QTRVisualTrack.h"
#include "libraries/nqrenderlib/RenderableTimeline.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/quicktime/CFURL.h"
#include "platform/quicktime/Components.h"

#include <boost/make_shared.hpp>
#include <boost/program_options.hpp>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace po = boost::program_options;

namespace {

po::options_description describeOptions()
{
    po::options_description description("Allowed options");
    // clang-format off
    description.add_options()
        ("help", "produce help message")
        ("outputFile,o", po::value<std::string>(), "output file or directory")
        ("tempOutputFile,t", po::value<std::string>(), "path for the temporary intermediate file")
        ("project,p", po::value<std::string>(), "project xml, or a recording folder holding it")
        ("combinedSettings,s", po::value<std::string>(), "Vexlar production settings plist")
        ("component,c", po::value<std::vector<std::string> >(), "Register component")
        ("progressIdentifier,i", po::value<std::string>(),
         "Unique identifier for where the progress gets written out to")
        ("fragmentShaderFile", po::value<std::string>())
        ("fragmentShaderEntry", po::value<std::string>())
        ("fragmentShaderTexture", po::value<std::string>())
        ("vertexShaderFile", po::value<std::string>())
        ("vertexShaderEntry", po::value<std::string>())
        ("vertexShaderModelviewproj", po::value<std::string>());
    // clang-format on
    return description;
}

void copyIfGiven(const po::variables_map& vm, const char* name, std::string& value)
{
    if (vm.count(name))
        value = vm[name].as<std::string>();
}

// The project model keeps the loaders for the rest of the process; they are
// installed once, before any project is read. The program owns the stats
// loader (the model's list of them, a static, may go first at exit).
void installLoaders()
{
    static const std::unique_ptr<NqMediaLib::ZelvorStatsLoader> statsLoader = [] {
        auto loader = std::make_unique<NqMediaLib::ZelvorStatsLoader>();
        NqMediaLib::MediaFileStats::addStatsLoader(loader.get());
        return loader;
    }();
    static ScreenMetaDataLoader_NS::MacScreenMetaDataLoader* const screenMetaDataLoader = [] {
        auto* loader = new ScreenMetaDataLoader_NS::MacScreenMetaDataLoader;
        NqMediaLib::ScreenMetaData::setLazyLoader(loader);
        return loader;
    }();
    (void)statsLoader;
    (void)screenMetaDataLoader;
}

// The signal that asks the run to end (0: none yet). Set by the signal
// thread, read by the export between frames and by the program after it.
std::atomic<int> stopSignal{0};

// Whether the export has begun: from then on there is something to undo (the
// progress record, the temporary movie), and a stop signal is left to the
// export, which stops in order. Before it nothing has been made, and a stop
// signal ends the program at once.
std::atomic<bool> exportBegun{false};

// The stop signals, in the order they are looked for among pending ones.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stopSignalSet()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : kStopSignals)
        sigaddset(&signals, signal);
    return signals;
}

// A stop signal that has arrived but is still pending (0: none).
int pendingStopSignal()
{
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0)
        return 0;
    for (int signal : kStopSignals)
        if (sigismember(&pending, signal) == 1)
            return signal;
    return 0;
}

// Ctrl+C, a terminal hang-up and a polite kill stop the run in every phase.
// The signals are blocked in every thread (the threads made later inherit
// this) and taken by a thread of their own, so that a read that never ends
// (a FIFO without a writer, a file system that does not answer) cannot keep
// them waiting: before the export has begun, that thread ends the process
// with 128 + the signal's number, which also wakes any thread caught in such
// a read; once it has begun, the signal only asks the export to stop.
//
// The thread records a signal before it takes it off the pending ones: it
// waits until one is pending (a signal descriptor becomes readable and
// consumes nothing), records it, and only then takes it. So a stop signal
// that has arrived is always either still pending or recorded, and the
// program finds it after the export, whichever thread sees it first.
void installStopSignals()
{
    const sigset_t signals = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int descriptor = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (descriptor < 0)
        throw std::runtime_error(std::string("the stop signals cannot be watched: ") + std::strerror(errno));
    std::thread([descriptor] {
        for (;;) {
            pollfd ready{descriptor, POLLIN, 0};
            if (::poll(&ready, 1, -1) <= 0)
                continue;
            const int signal = pendingStopSignal();
            if (signal == 0)
                continue;
            int none = 0;
            stopSignal.compare_exchange_strong(none, signal);
            if (!exportBegun.load())
                ::_exit(128 + stopSignal.load());
            sigset_t taken;
            sigemptyset(&taken);
            sigaddset(&taken, signal);
            const timespec now{0, 0};
            ::sigtimedwait(&taken, nullptr, &now);
        }
    }).detach();
}

// Says why a file's text holds no project to cut: it has no project element
// at all (a settings file, a movie), or its project ends before the end tag,
// at the file's last line (a file cut short).
[[noreturn]] void refuseProjectText(const std::string& path, const std::string& text)
{
    if (text.find("<Project") == std::string::npos)
        throw std::runtime_error("\"" + path + "\" is not a project file: it holds no <Project> element");
    const auto lines = std::count(text.begin(), text.end(), '\n') + (text.empty() || text.back() == '\n' ? 0 : 1);
    throw std::runtime_error("the project file \"" + path + "\" ends at line " + std::to_string(lines) +
                             " before its </Project> end tag: it is cut short");
}

// The signal that stopped the run, once one has arrived (0: none): one still
// pending counts as well as one the signal thread has recorded. The pending
// ones are looked at first, as the thread records a signal before it takes
// it.
int arrivedStopSignal()
{
    const int pending = pendingStopSignal();
    const int recorded = stopSignal.load();
    return recorded != 0 ? recorded : pending;
}

// The project file that the -p value names: a recording folder stands for
// the "project.xml" in it, any other path for itself. A folder without one
// (a recording that was killed, or recorded without bundling) ends the run
// as a project path that cannot be opened, and standard error says why.
std::string projectFileOf(const std::string& given)
{
    struct stat info;
    if (::stat(given.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return given;
    std::string folder = given;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string file = folder == "/" ? "/project.xml" : folder + "/project.xml";
    if (::stat(file.c_str(), &info) == 0)
        return file;
    const int error = errno;
    if (error == ENOENT)
        std::cerr << "talvish: the folder \"" << folder
                  << "\" holds no \"project.xml\": a recording folder has one once its recording has ended in "
                     "order (recorded with -b); a recording that was killed has none"
                  << std::endl;
    else
        std::cerr << "talvish: the project file \"" << file << "\" cannot be opened: " << std::strerror(error)
                  << std::endl;
    PlatformFoundation::writeStandardOutputLine("error: unable to open project path.");
    throw TalvishExit{1};
}

}  // namespace

CLParser::CLParser() : NqMediaLib::Parser(nullptr, nullptr) {}

std::string CLParser::handleMissingFile(const std::string&)
{
    return std::string();
}

bool CLParser::handleChangedFile(const std::string&, const NqMediaLib::MediaFileStats*,
                                 const NqMediaLib::MediaFileStats*)
{
    return true;
}

std::string readFileIntoString(std::istream& in)
{
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string extractNqMediaLibXMLString(const std::string& text)
{
    const std::string::size_type start = text.find("<Project");
    const std::string::size_type end = text.find("</Project>");
    if (start == std::string::npos || end == std::string::npos)
        return std::string();
    // An end tag before the start tag gives a negative length, which the
    // unsigned arithmetic turns into "to the end of the text".
    std::string cut = text.substr(0, start) + text.substr(start, end + 10 - start);
    // What comes before the project stays as blanks and line ends, so that
    // the parser's lines and columns are those of the file.
    for (std::string::size_type at = 0; at < start; ++at)
        if (cut[at] != '\n' && cut[at] != '\r')
            cut[at] = ' ';
    return cut;
}

OSErr registerComponent(const std::string& path)
{
    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, path.c_str(), kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text, kCFURLPOSIXPathStyle, true);
    FSRef reference;
    OSErr status = paramErr;
    if (url != nullptr && CFURLGetFSRef(url, &reference))
        status = RegisterComponentFileRef(&reference, false);
    if (url != nullptr)
        CFRelease(url);
    if (text != nullptr)
        CFRelease(text);
    return status;
}

void setupShaders(const ShaderArgs& shaderArgs)
{
    NqRenderLib::QTRVisualTrack::setFragmentShader(shaderArgs.fragmentShaderFile, shaderArgs.fragmentShaderEntry,
                                                   shaderArgs.fragmentShaderTexture);
    NqRenderLib::QTRVisualTrack::setVertexShader(shaderArgs.vertexShaderFile, shaderArgs.vertexShaderEntry,
                                                 shaderArgs.vertexShaderModelviewproj);
}

bool parseArgs(int argc, char** argv, boost::shared_ptr<NqMediaLib::Project>& project,
               const boost::shared_ptr<NqRenderLib::QTExporterSettings>& settings, std::string& outputFile,
               std::string& tempOutputFile, std::string& progressIdentifier, ShaderArgs& shaderArgs, InputPaths* inputs)
{
    const po::options_description description = describeOptions();
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, description), vm);
    po::notify(vm);

    if (vm.count("help") || !vm.count("outputFile") || !vm.count("project") || !vm.count("combinedSettings")) {
        std::ostringstream help;
        help << description << '\n';
        PlatformFoundation::writeStandardOutput(help.str());
        return false;
    }
    outputFile = vm["outputFile"].as<std::string>();
    const std::string projectPath = projectFileOf(vm["project"].as<std::string>());
    const std::string settingsPath = vm["combinedSettings"].as<std::string>();
    if (inputs) {
        inputs->projectFile = projectPath;
        inputs->settingsFile = settingsPath;
    }
    copyIfGiven(vm, "tempOutputFile", tempOutputFile);
    copyIfGiven(vm, "progressIdentifier", progressIdentifier);
    copyIfGiven(vm, "fragmentShaderFile", shaderArgs.fragmentShaderFile);
    copyIfGiven(vm, "fragmentShaderEntry", shaderArgs.fragmentShaderEntry);
    copyIfGiven(vm, "fragmentShaderTexture", shaderArgs.fragmentShaderTexture);
    copyIfGiven(vm, "vertexShaderFile", shaderArgs.vertexShaderFile);
    copyIfGiven(vm, "vertexShaderEntry", shaderArgs.vertexShaderEntry);
    copyIfGiven(vm, "vertexShaderModelviewproj", shaderArgs.vertexShaderModelviewproj);

    // A folder opens like a file but reads nothing: it is refused like a
    // path that cannot be opened (a recording folder's "project.xml" that is
    // a folder, say).
    struct stat info;
    std::ifstream in;
    if (::stat(projectPath.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        in.open(projectPath, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        PlatformFoundation::writeStandardOutputLine("error: unable to open project path.");
        throw TalvishExit{1};
    }
    const std::string fileText = readFileIntoString(in);
    in.close();
    const std::string projectText = extractNqMediaLibXMLString(fileText);
    if (projectText.empty())
        refuseProjectText(projectPath, fileText);

    CLParser parser;
    parser.setPathPrefixesFor(projectPath);
    std::istringstream projectStream(projectText);
    project = parser.parseProject(projectStream);
    if (inputs)
        inputs->sourceLocations = parser.sourceLocations();

    settings->loadSettingsFile(settingsPath);

    if (vm.count("component")) {
        for (const std::string& path : vm["component"].as<std::vector<std::string>>()) {
            PlatformFoundation::writeStandardOutputLine("Registering component" + path);
            const OSErr status = registerComponent(path);
            if (status != noErr)
                PlatformFoundation::writeStandardOutputLine("Error " + std::to_string(status) +
                                                            " registering component at " + path);
        }
    }

    settings->setWidth(NqMediaLib::wholePixels(NqRenderLib::ProjectDimensions::width(project), "the project's width"));
    settings->setHeight(
        NqMediaLib::wholePixels(NqRenderLib::ProjectDimensions::height(project), "the project's height"));
    return true;
}

int talvishMain(int argc, char** argv)
{
    installStopSignals();
    NqRenderLib::routeLibavMessages();
    installLoaders();

    // Declared in the reverse of the order they are released in at the end.
    boost::shared_ptr<NqMediaLib::Project> project;
    const boost::shared_ptr<NqRenderLib::QTExporterSettings> settings =
        boost::make_shared<NqRenderLib::QTExporterSettings>();
    std::string outputFile;
    std::string tempOutputFile;
    std::string progressIdentifier;
    ShaderArgs shaderArgs;
    InputPaths inputs;

    try {
        if (!parseArgs(argc, argv, project, settings, outputFile, tempOutputFile, progressIdentifier, shaderArgs,
                       &inputs)) {
            PlatformFoundation::writeStandardOutputLine("error: parsing command line arguments.");
            return 1;
        }
    } catch (const TalvishExit& exit) {
        return exit.status;
    }

    const boost::shared_ptr<NqRenderLib::RenderableTimeline> timeline =
        NqRenderLib::RenderableTimeline::create(project, -1);
    if (!shaderArgs.fragmentShaderFile.empty())
        setupShaders(shaderArgs);

    // From here on a stop signal only asks the export to stop. One that came
    // before (while the signal thread saw the export not yet begun) is seen
    // here, and the run ends before anything is made.
    exportBegun.store(true);
    if (const int signal = arrivedStopSignal(); signal != 0)
        return 128 + signal;
    boost::shared_ptr<TalvishProgressHandler> handler;
    if (!progressIdentifier.empty())
        handler = boost::make_shared<TalvishProgressHandler>(progressIdentifier);
    const boost::shared_ptr<NqRenderLib::Exporter> exporter = NqRenderLib::Exporter::create(timeline, handler.get());
    exporter->addInputFile(inputs.projectFile);
    exporter->addSettingsFile(inputs.settingsFile);
    for (const std::string& location : inputs.sourceLocations)
        exporter->addSourceLocation(location);
    exporter->setStopFlag(&stopSignal);
    // A complete movie in place is a success, whatever signal came after it
    // was moved there; a signal tells the status only when the export did not
    // finish.
    if (exporter->runExport(outputFile, tempOutputFile, settings) != 0)
        return 0;
    const int signal = arrivedStopSignal();
    return signal != 0 ? 128 + signal : 1;
}
