#include "NqMediaLib/src/parser/Parser.h"

#include "NqMediaLib/src/parser/ParserState.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "NqMediaLib/src/parser/ValueReaders.h"
#include "NqMediaLib/src/parser/states/StartState.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/ProgressHandler.h"
#include "libraries/nqmedialib/SmallObjectPool.h"

#include <boost/checked_delete.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <expat.h>

#include <exception>
#include <fstream>
#include <memory>

namespace NqMediaLib {

namespace {

// What the expat callbacks of one parse work on. A failure inside a callback
// is kept here (a ParserException with expat's position at that moment) and
// expat is stopped; parseProject raises it once expat has returned, so no
// exception ever unwinds through expat's own frames.
struct ParseRecord {
    Parser* parser;
    Parser::StateStack* states;
    XML_Parser expat;
    std::exception_ptr pending;
    // The stack's size with only this parse's start state on it: the stack
    // may hold what earlier parses left below it.
    std::size_t base;
};

int currentLine(XML_Parser expat)
{
    return static_cast<int>(XML_GetCurrentLineNumber(expat));
}

int currentColumn(XML_Parser expat)
{
    return static_cast<int>(XML_GetCurrentColumnNumber(expat));
}

// Keeps the exception being handled and stops expat. A value that could not
// be read, or that the model refuses, becomes a parse error naming the
// element being read, its place and the text or what is wrong.
void failInCallback(ParseRecord& record, char const* element)
{
    try {
        throw;
    } catch (ParserException& error) {
        error.setLine(currentLine(record.expat));
        error.setColumn(currentColumn(record.expat));
        record.pending = std::current_exception();
    } catch (IOException const&) {
        // A file that could not be read is named in the message already.
        record.pending = std::current_exception();
    } catch (NqMediaLibException const& error) {
        // A model error (an id that names nothing, a value the model refuses)
        // says what is wrong; the element and its place are added here.
        try {
            throw ParserException(std::string(error.what()) + " in " + element, currentLine(record.expat),
                                  currentColumn(record.expat));
        } catch (...) {
            record.pending = std::current_exception();
        }
    } catch (boost::bad_lexical_cast const& error) {
        // Building the message may fail in turn; whatever is raised is kept.
        try {
            UnreadableValue const* const unreadable = dynamic_cast<UnreadableValue const*>(&error);
            std::string const value = unreadable ? " \"" + unreadable->text() + "\"" : std::string();
            std::string const reason =
                unreadable && !unreadable->reason().empty() ? ": " + unreadable->reason() : std::string();
            throw ParserException("Unreadable value" + value + " in " + element + reason, currentLine(record.expat),
                                  currentColumn(record.expat));
        } catch (...) {
            record.pending = std::current_exception();
        }
    } catch (...) {
        record.pending = std::current_exception();
    }
    XML_StopParser(record.expat, XML_FALSE);
}

class ExpatParser {
public:
    explicit ExpatParser(XML_Parser parser) : parser(parser) {}
    ExpatParser(ExpatParser const&) = delete;
    ExpatParser& operator=(ExpatParser const&) = delete;
    ~ExpatParser() { XML_ParserFree(parser); }

    XML_Parser parser;
};

// Sets a value for the life of the object and puts the earlier one back on
// every way out.
template <class T> class ScopedValue {
public:
    ScopedValue(T& value, T now) : m_value(value), m_earlier(value) { m_value = now; }
    ScopedValue(ScopedValue const&) = delete;
    ScopedValue& operator=(ScopedValue const&) = delete;
    ~ScopedValue() { m_value = m_earlier; }

private:
    T& m_value;
    T m_earlier;
};

// Puts the stream back where it was, with its flags cleared, on every way out.
class StreamRewind {
public:
    explicit StreamRewind(std::istream& in) : m_in(in), m_position(in.tellg()) {}
    StreamRewind(StreamRewind const&) = delete;
    StreamRewind& operator=(StreamRewind const&) = delete;
    ~StreamRewind()
    {
        m_in.clear();
        if (m_position != std::streampos(-1))
            m_in.seekg(m_position);
        m_in.clear();
    }

private:
    std::istream& m_in;
    std::streampos m_position;
};

// The version attribute of the project start tag on one line: after the first
// "<Project", the value of the last version="..." that has its closing quote on
// the line. Empty when the line has none.
std::string versionOnLine(std::string const& line)
{
    std::string::size_type const project = line.find("<Project");
    if (project == std::string::npos)
        return std::string();
    if (line.find("version", project + 8) == std::string::npos)
        return std::string();
    static std::string const key = "version=\"";
    std::string::size_type value = std::string::npos;
    std::string::size_type end = std::string::npos;
    for (std::string::size_type at = line.find(key, project); at != std::string::npos; at = line.find(key, at + 1)) {
        std::string::size_type const quote = line.find('"', at + key.size());
        if (quote != std::string::npos) {
            value = at + key.size();
            end = quote;
        }
    }
    return value == std::string::npos ? std::string() : line.substr(value, end - value);
}

// Whether a line holds "<Project" followed somewhere by "version".
bool isProjectVersionLine(std::string const& line)
{
    std::string::size_type const project = line.find("<Project");
    return project != std::string::npos && line.find("version", project + 8) != std::string::npos;
}

// The version text of the first line that holds the project start tag and
// "version", and that line's number (counted from 1; 0 when there is none).
std::string scanVersion(std::istream& in, int& lineNumber)
{
    std::string line;
    for (lineNumber = 1; std::getline(in, line); ++lineNumber) {
        if (isProjectVersionLine(line))
            return versionOnLine(line);
    }
    lineNumber = 0;
    return std::string();
}

// Refuses a version text that is not two numbers around a point, naming it
// and the line of the project start tag, and a version newer than 2.0.
void checkVersion(std::string const& version, int lineNumber)
{
    static boost::regex const pattern("([0-9]*)\\.([0-9]*)", boost::regex::perl);
    boost::smatch match;
    std::string major;
    std::string minor;
    if (boost::regex_search(version, match, pattern)) {
        major = match[1];
        minor = match[2];
    }
    int majorNumber = 0;
    int minorNumber = 0;
    try {
        majorNumber = boost::lexical_cast<int>(major);
        minorNumber = boost::lexical_cast<int>(minor);
    } catch (boost::bad_lexical_cast const&) {
        throw ParserException("Unreadable version \"" + version + "\" in Project", lineNumber, 0);
    }
    if (majorNumber > 2 || (majorNumber == 2 && minorNumber > 0))
        throw ParserException("Unable to parse projects of version " + version + ".", 0, 0);
}

}  // namespace

void NqPStartElement(void* userData, char const* name, char const** atts)
{
    ParseRecord& record = *static_cast<ParseRecord*>(userData);
    if (record.pending || record.states->empty())
        return;
    try {
        // Above the start state, the stack holds one state per open element.
        if (record.states->size() - record.base + 1 > Parser::kMaxElementDepth)
            throw ParserException(std::string("Element \"") + name + "\" is nested deeper than " +
                                      std::to_string(Parser::kMaxElementDepth) + " elements",
                                  0, 0);
        // The stack only changes after the top state has answered.
        ParserState& top = *record.states->top();
        std::unique_ptr<ParserState> child(top.startElement(name, atts));
        if (!child)
            throw ParserException(std::string("No state for element \"") + name + "\"", 0, 0);
        // The shared pointer takes the state over before anything else can
        // fail: a shared pointer whose construction fails deletes the state
        // itself, so the unique pointer must no longer hold it then. Its count
        // comes from the small-object pool, as the state does.
        boost::shared_ptr<ParserState> const owned(child.release(), boost::checked_deleter<ParserState>(),
                                                   PoolAllocator<ParserState>());
        record.states->push(owned);
    } catch (...) {
        failInCallback(record, name);
    }
}

void NqPEndElement(void* userData, char const* name)
{
    ParseRecord& record = *static_cast<ParseRecord*>(userData);
    if (record.pending || record.states->empty())
        return;
    try {
        record.states->top()->endElement(name);
        record.states->pop();
    } catch (...) {
        failInCallback(record, name);
    }
}

Parser::Parser(MissingFileHandler* missingFileHandler, ChangedFileHandler* changedFileHandler)
    : m_symbolTable(new SymbolTable()), m_missingFileHandler(missingFileHandler),
      m_changedFileHandler(changedFileHandler), m_progressHandler(nullptr)
{
    try {
        m_startState.reset(new StartStateImpl(this));
    } catch (...) {
        delete m_symbolTable;
        throw;
    }
}

Parser::~Parser()
{
    // Innermost open element first, while the symbol table still exists.
    while (!m_states.empty())
        m_states.pop();
    delete m_symbolTable;
}

void Parser::setStartState(boost::shared_ptr<StartState> state)
{
    m_startState = state;
}

void Parser::setPathPrefixesFor(std::string const& projectPath)
{
    setPathPrefix(boost::filesystem::path(projectPath).parent_path().string());
    boost::system::error_code error;
    boost::filesystem::path const real = boost::filesystem::canonical(projectPath, error);
    if (!error)
        setFallbackPathPrefix(real.parent_path().string());
}

bool Parser::addSourceId(unsigned int id, int& earlierLine)
{
    auto const added = m_sourceLines.emplace(id, m_expat ? currentLine(m_expat) : 0);
    if (!added.second)
        earlierLine = added.first->second;
    return added.second;
}

std::string Parser::handleMissingFile(std::string const& path)
{
    if (!m_missingFileHandler)
        throw ParserException("Missing File:" + path, 0, 0);
    return m_missingFileHandler->handleMissingFile(path);
}

bool Parser::handleChangedFile(std::string const& path, MediaFileStats const* recorded, MediaFileStats const* current)
{
    if (!m_changedFileHandler)
        throw ParserException("Changed File:" + path, 0, 0);
    return m_changedFileHandler->handleChangedFile(path, recorded, current);
}

std::string Parser::versionNumber(std::istream& in)
{
    StreamRewind const rewind(in);
    int lineNumber = 0;
    return scanVersion(in, lineNumber);
}

std::string Parser::versionNumber(std::string const& path)
{
    std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
    if (!in)
        throw IOException("unable to open file \"" + path + "\".");
    return versionNumber(in);
}

boost::shared_ptr<Project> Parser::parseProject(std::string path)
{
    std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
    if (!in)
        throw IOException("unable to open file \"" + path + "\".");
    return parseProject(in);  // the file closes on every way out
}

boost::shared_ptr<Project> Parser::parseProject(std::istream& in)
{
    if (!m_startState)
        throw NqMediaLibException("the parser has no start state.");
    {
        StreamRewind const rewind(in);
        int lineNumber = 0;
        std::string const version = scanVersion(in, lineNumber);
        checkVersion(version, lineNumber);
    }

    XML_Parser const created = XML_ParserCreate("UTF-8");
    if (!created)
        throw NqMediaLibException("unable to create parser.");
    ExpatParser const expat(created);

    ScopedValue<XML_ParserStruct*> const running(m_expat, expat.parser);
    // Source ids are a project's own.
    m_sourceLines.clear();
    m_states.push(m_startState);
    ParseRecord record{this, &m_states, expat.parser, std::exception_ptr(), m_states.size()};
    XML_SetUserData(expat.parser, &record);
    XML_SetElementHandler(expat.parser, NqPStartElement, NqPEndElement);

    std::streampos const start = in.tellg();
    in.seekg(0, std::ios::end);
    std::streamoff const length = in.tellg() - start;
    in.seekg(start);

    for (;;) {
        void* const buffer = XML_GetBuffer(expat.parser, static_cast<int>(m_readSize));
        if (!buffer)
            throw NqMediaLibException("unable to get parser buffer.");
        in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(m_readSize));
        // A stream that failed without reaching its end (one that cannot seek,
        // for example) would otherwise never end the loop.
        if (in.bad() || (in.fail() && !in.eof()))
            throw IOException("bad read from parsing file.");
        bool const last = in.eof();
        XML_Status const status =
            XML_ParseBuffer(expat.parser, static_cast<int>(in.gcount()), last ? XML_TRUE : XML_FALSE);
        if (record.pending)
            std::rethrow_exception(record.pending);
        if (status != XML_STATUS_OK) {
            XML_Error const code = XML_GetErrorCode(expat.parser);
            char const* const text = XML_ErrorString(code);
            throw ParserException("ErrCode:" + std::to_string(static_cast<int>(code)) +
                                      " ErrString:" + (text ? text : ""),
                                  currentLine(expat.parser), currentColumn(expat.parser));
        }
        if (m_progressHandler) {
            std::streampos const now = in.tellg();
            if (now == std::streampos(-1) || length <= 0)
                m_progressHandler->updateProgress(1.0);
            else
                m_progressHandler->updateProgress(static_cast<double>(now - start) / static_cast<double>(length));
        }
        if (last)
            return m_startState->project();
    }
}

}  // namespace NqMediaLib
