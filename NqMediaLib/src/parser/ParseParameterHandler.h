#pragma once

#include <map>
#include <string>

namespace NqMediaLib {

class ParserState;

namespace parser {

// One link of the chain that reads the parameter elements of a Parameters
// element. Each link knows one parameter by name; given a parameter element's
// attributes it makes the state that reads the element, or passes the element
// on to its next link. A link owns its next link: deleting the head deletes
// the whole chain.
class ParseParameterHandler {
public:
    virtual ~ParseParameterHandler() = default;
    // The caller owns the state returned.
    virtual ParserState* startParameter(std::map<std::string, std::string>& attributes) = 0;
    virtual ParseParameterHandler* child() = 0;
    // Makes next the next link and returns this link; a previous next link is
    // let go, not deleted.
    virtual ParseParameterHandler* setChild(ParseParameterHandler* next) = 0;
};

}  // namespace parser
}  // namespace NqMediaLib
