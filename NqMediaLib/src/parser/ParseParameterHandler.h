#pragma once

#include <map>
#include <string>

namespace NqMediaLib {

class ParserState;

namespace parser {

// Reads the parameter elements of a Parameters element: the first handler of
// a chain is given each parameter element's attributes and returns the state
// for it.
class ParseParameterHandler {
public:
    virtual ~ParseParameterHandler() = default;
    virtual ParserState* startParameter(std::map<std::string, std::string>& attributes) = 0;
};

} // namespace parser
} // namespace NqMediaLib
