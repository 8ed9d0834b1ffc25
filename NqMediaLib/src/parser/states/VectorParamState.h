#pragma once

#include "NqMediaLib/src/parser/ParserState.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace NqMediaLib {

class Parametric;
class Project;
class Transformer;
class VectorParam;

// A VectorParam element: its InterpolatingParam children fill the vector's
// dimensions in order, each registered as a double parameter under its id.
// More children than dimensions raise "too many params supplied to VectorParam".
// With `read`, the dimensions' keyframe values are read by it (a reader that
// also refuses values the vector cannot take).
class VectorParamState : public ParserState {
public:
    typedef double (*Reader)(std::string const& text);

    VectorParamState(Parser* parser, boost::shared_ptr<Parametric const> parametric,
                     boost::shared_ptr<VectorParam const> vector, boost::shared_ptr<Project> project,
                     Reader read = nullptr);
    ~VectorParamState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;

private:
    boost::shared_ptr<Parametric const> m_parametric;
    boost::shared_ptr<VectorParam const> m_vector;
    boost::shared_ptr<Project> m_project;
    Reader m_read;
    int m_counter = 0;
};

}  // namespace NqMediaLib
