#pragma once

#include <boost/shared_ptr.hpp>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace NqMediaLib {
class Parser;
class Project;
}  // namespace NqMediaLib

namespace ProjectDump {

// Runs parse with the parser and prints what run() prints for it; returns 0
// or 1 as run() does.
int dumpParse(NqMediaLib::Parser& parser,
              std::function<boost::shared_ptr<NqMediaLib::Project>(NqMediaLib::Parser&)> const& parse,
              std::ostream& out);

// Runs the dump with command-line arguments (without the program name):
//
//   project-dump [--prefix DIR] [--missing none|error|PATH] [--changed accept|refuse|error] FILE
//
// Sources are looked for as the exporter looks for them: beside FILE as
// given, then beside the file a symbolic link FILE leads to, then as written.
// --prefix DIR looks for them below DIR (then as written) instead. --missing
// answers a missing source file: "none" (the default) builds a null source,
// "error" installs no handler, any other text names the replacement file.
// --changed answers a changed source file: "accept" (the default), "refuse",
// or "error" for no handler. Each handler call is printed as it happens.
//
// Prints the parsed project and the symbol table, or "error: <message>" with
// " (line L, column C)" for a parser error. Returns 0 on success, 1 for a
// failed parse, 2 for bad arguments.
int run(std::vector<std::string> const& args, std::ostream& out);

}  // namespace ProjectDump
