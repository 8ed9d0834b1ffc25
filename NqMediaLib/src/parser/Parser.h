#pragma once

#include "libraries/nqmedialib/NqObject.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <deque>
#include <istream>
#include <map>
#include <stack>
#include <string>
#include <vector>

struct XML_ParserStruct;

namespace NqMediaLib {

class MediaFileStats;
class ParserState;
class ProgressHandler;
class Project;
class StartState;
class SymbolTable;

// Decides what to load instead of a source file that does not exist: another
// path, or an empty text for none.
class MissingFileHandler {
public:
    virtual ~MissingFileHandler() = default;
    virtual std::string handleMissingFile(std::string const& path) = 0;
};

// Decides whether a source file that changed on disk since the project was
// saved may be loaded as it is now; gets the statistics the project file holds
// and those of the file on disk.
class ChangedFileHandler {
public:
    virtual ~ChangedFileHandler() = default;
    virtual bool handleChangedFile(std::string const& path, MediaFileStats const* recorded,
                                   MediaFileStats const* current) = 0;
};

// Reads a project file into the project model. It checks the project's version
// with a plain text scan, then runs expat over the text in 1024-byte chunks and
// keeps a stack of element states: the top state makes the state of each child
// element, which is pushed, and each end tag pops its state.
//
// Failures are exceptions. A ParserException carries the line and column that
// expat reports for the element or token being read when it was raised; other
// exceptions (model errors, conversion errors) pass through without a position.
class Parser : public NqObject, public MissingFileHandler, public ChangedFileHandler {
public:
    typedef std::stack<boost::shared_ptr<ParserState>, std::deque<boost::shared_ptr<ParserState>>> StateStack;

    // How deep elements may nest, the root element counting as 1. A deeper
    // element ends the parse with a ParserException at its start tag. The
    // model is freed and walked (rendered, dumped) recursively, a few stack
    // frames per element: the limit keeps every such walk far within a
    // thread's stack, sanitizer builds included, and is far beyond what
    // projects hold (a group nested in a group takes five levels).
    static constexpr std::size_t kMaxElementDepth = 1000;

    // Either handler may be null; neither is owned.
    Parser(MissingFileHandler* missingFileHandler, ChangedFileHandler* changedFileHandler);
    Parser(Parser const&) = delete;
    Parser& operator=(Parser const&) = delete;
    ~Parser() override;

    // The stream must be able to seek.
    boost::shared_ptr<Project> parseProject(std::istream& in);
    boost::shared_ptr<Project> parseProject(std::string path);

    // The version text of the project start tag, or empty; the stream is left
    // where it was with its state flags cleared.
    static std::string versionNumber(std::istream& in);
    static std::string versionNumber(std::string const& path);

    void setPathPrefix(std::string const& prefix) { m_pathPrefix = prefix; }
    std::string pathPrefix() const { return m_pathPrefix; }
    // Where a source not found under the path prefix is looked for next,
    // before it is taken as written (empty: nowhere).
    void setFallbackPathPrefix(std::string const& prefix) { m_fallbackPathPrefix = prefix; }
    std::string fallbackPathPrefix() const { return m_fallbackPathPrefix; }
    // Sets both prefixes for the project file at projectPath (as the user
    // names it, relative to the current folder or not): its sources are
    // looked for beside the path as given, then beside the file itself when
    // the path is a symbolic link to it from another folder, and only then
    // as written, whatever the current folder is.
    void setPathPrefixesFor(std::string const& projectPath);
    // Every path at which a source was looked for, found or not, in the order
    // looked at: beside the path prefix, beside the fallback prefix, as
    // written. Added to by the source states.
    void addSourceLocation(std::string const& path) { m_sourceLocations.push_back(path); }
    std::vector<std::string> const& sourceLocations() const { return m_sourceLocations; }
    void setProgressHandler(ProgressHandler* handler) { m_progressHandler = handler; }
    void setStartState(boost::shared_ptr<StartState> state);
    SymbolTable* symbolTable() { return m_symbolTable; }
    // Records that the Source element being read gives a source the id. An id
    // that a Source element of the same project gave before is not recorded
    // again: the result is then false, and `earlierLine` is set to that
    // element's line (0 outside a parse).
    bool addSourceId(unsigned int id, int& earlierLine);

    // Without a handler these raise "Missing File:<path>" and
    // "Changed File:<path>".
    std::string handleMissingFile(std::string const& path) override;
    bool handleChangedFile(std::string const& path, MediaFileStats const* recorded,
                           MediaFileStats const* current) override;

    // How many bytes are handed to expat at a time: 1024, the size the file
    // is read in. Tests set smaller sizes to cut the text at every byte.
    void setReadSize(std::size_t bytes) { m_readSize = bytes ? bytes : 1; }

    // The number of states on the stack (1 after a successful parse: the start state).
    std::size_t stateDepth() const { return m_states.size(); }

private:
    StateStack m_states;
    SymbolTable* m_symbolTable;
    MissingFileHandler* m_missingFileHandler;
    ChangedFileHandler* m_changedFileHandler;
    std::string m_pathPrefix;
    std::string m_fallbackPathPrefix;
    std::vector<std::string> m_sourceLocations;
    boost::shared_ptr<StartState> m_startState;
    ProgressHandler* m_progressHandler;
    std::size_t m_readSize = 1024;
    // expat while a parse runs, else null.
    XML_ParserStruct* m_expat = nullptr;
    // The line of the Source element that gave each source id of the project
    // being parsed.
    std::map<unsigned int, int> m_sourceLines;
};

// expat's element handlers; the user data is the parse record of parseProject.
void NqPStartElement(void* userData, char const* name, char const** atts);
void NqPEndElement(void* userData, char const* name);

}  // namespace NqMediaLib
