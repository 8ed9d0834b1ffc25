/*
 * Both exceptions hand their text to NqMediaLibException at construction; only ParserException
 * adds a position, which setLine and setColumn can overwrite later.
 */
#include "libraries/nqmedialib/ParserException.h"

namespace NqMediaLib {

ParserException::ParserException(std::string const& message, int line, int column)
    : NqMediaLibException(message), m_line(line), m_column(column)
{
}

ParserException::~ParserException() = default;

IOException::IOException(std::string const& text) : NqMediaLibException("IOException: " + text) {}

IOException::~IOException() = default;

}  // namespace NqMediaLib
