#pragma once

#include "libraries/nqmedialib/Exceptions.h"

#include <string>

namespace NqMediaLib {

// A failure while reading a project file. The parser fills in the line and
// column of the element being read once the exception reaches it.
class ParserException : public NqMediaLibException {
public:
    ParserException(std::string const& message, int line, int column);
    ~ParserException() override;

    int line() const { return m_line; }
    int column() const { return m_column; }
    void setLine(int line) { m_line = line; }
    void setColumn(int column) { m_column = column; }

private:
    int m_line;
    int m_column;
};

// A failure to read or open a file; the message is "IOException: " followed by
// the text it was made from.
class IOException : public NqMediaLibException {
public:
    explicit IOException(std::string const& text);
    ~IOException() override;
};

}  // namespace NqMediaLib
