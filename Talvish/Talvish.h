// The exporter program: reads a project file into the project model and hands
// it to the render library, which writes the finished movie.
//
//   talvish -p PROJECT.xml -s SETTINGS.plist -o OUTPUT [-t TEMP] [-i PROGRESS]
//           [-c COMPONENT]... [--fragmentShaderFile F ...]
//
// -p may also name a recording folder, which stands for its "project.xml".
//
// Standard output carries the help table and the program's few lines; the exit
// status is 0 when the movie was made and 1 when it was not (or the command
// line is incomplete). Errors that end the run otherwise (a project that does
// not parse, a bad option) are written on standard error by main, which then
// exits with status 2.
#pragma once

#include "NqMediaLib/src/parser/Parser.h"
#include "platform/foundation/MacTypes.h"

#include <boost/shared_ptr.hpp>

#include <istream>
#include <string>
#include <vector>

namespace NqMediaLib {
class Project;
}
namespace NqRenderLib {
class QTExporterSettings;
}

// The six shader options, in this order.
struct ShaderArgs {
    std::string fragmentShaderFile;
    std::string fragmentShaderEntry;
    std::string fragmentShaderTexture;
    std::string vertexShaderFile;
    std::string vertexShaderEntry;
    std::string vertexShaderModelviewproj;
};

// The project parser of the command line: a source file that is missing is
// built from the statistics the project holds, and one that changed is loaded
// as it is now.
class CLParser : public NqMediaLib::Parser {
public:
    CLParser();
    std::string handleMissingFile(const std::string& path) override;
    bool handleChangedFile(const std::string& path, const NqMediaLib::MediaFileStats* recorded,
                           const NqMediaLib::MediaFileStats* current) override;
};

// Ends the run at once with the status (a project file that cannot be opened).
struct TalvishExit {
    int status;
};

// The whole run: installs the loaders, reads the command line and the project,
// runs the export. Returns the exit status (0 or 1, or 128 + the number of a
// SIGINT, SIGTERM or SIGHUP that stopped the export); other errors propagate.
// Such a signal before the export has begun ends the process at once with
// 128 + its number.
int talvishMain(int argc, char** argv);

// The files a run reads besides the sources, and where it looked for the
// sources: none of them is ever written.
struct InputPaths {
    std::string projectFile;
    std::string settingsFile;
    std::vector<std::string> sourceLocations;
};

// The command-line step: returns true when the run may go on. Fills the
// project, configures the settings and the output values (and the paths the
// run reads in inputs, when given); throws TalvishExit when the project file
// cannot be opened.
bool parseArgs(int argc, char** argv, boost::shared_ptr<NqMediaLib::Project>& project,
               const boost::shared_ptr<NqRenderLib::QTExporterSettings>& settings, std::string& outputFile,
               std::string& tempOutputFile, std::string& progressIdentifier, ShaderArgs& shaderArgs,
               InputPaths* inputs = nullptr);

// Everything the stream still holds, byte for byte.
std::string readFileIntoString(std::istream& in);

// The text from the first "<Project" through the end of the first
// "</Project>", what comes before it blanked out with its line ends kept (so
// positions in it are those in text); empty when either is missing.
std::string extractNqMediaLibXMLString(const std::string& text);

// Registers the component file at path for this process; 0 on success, -50
// when nothing is found at the path.
OSErr registerComponent(const std::string& path);

// Hands the fragment and vertex shader options to the render library.
void setupShaders(const ShaderArgs& shaderArgs);
