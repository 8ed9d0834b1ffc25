// LibreOffice Impress as a presentation application.
//
// LibreOffice answers no Apple events itself. A bridge program
// (resources/impress-bridge.py, run by the system's python3 with its uno
// module) connects to a running LibreOffice over UNO and listens on that
// LibreOffice process's event endpoint, answering the slide requests sent to
// the application named kImpressApplicationName from the slide show that
// LibreOffice runs.
//
// LibreOffice must accept UNO connections, that is be started with an
// --accept option naming a pipe or a socket (see the README); a LibreOffice
// without one is not listed as an application. The layer starts a bridge the
// first time an event is sent to such a process and finds nobody listening;
// a bridge ends when its LibreOffice ends, when this process ends, or at
// endImpressBridges().
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace PlatformPresentation {

constexpr const char* kImpressApplicationName = "Microsoft PowerPoint";
constexpr const char* kImpressExecutableName = "soffice.bin";
constexpr const char* kImpressBridgeResource = "impress-bridge.py";
constexpr const char* kImpressBridgePython = "/usr/bin/python3";

// The UNO connection description for the bridge from a LibreOffice command
// line ("pipe,name=NAME" or "socket,host=HOST,port=PORT"), or empty when the
// command line accepts no connection the bridge can use. Names and hosts are
// limited to letters, digits, '.', '_' and '-'; a socket that listens on every
// address is reached on localhost.
std::string unoConnectionOf(const std::vector<std::string>& arguments);

// The LibreOffice processes the last walk of the process list found, with
// their connections; bridges of processes no longer listed are ended.
void noteImpressProcesses(const std::map<uint32_t, std::string>& processes);
bool isImpressProcess(uint32_t pid);

// Starts the bridge of a listed LibreOffice process, listening on
// endpointPath, unless one runs or one was started in the last two seconds.
void startImpressBridge(uint32_t pid, const std::string& endpointPath);

// Ends every bridge this process started and waits for them.
void endImpressBridges();

}  // namespace PlatformPresentation
