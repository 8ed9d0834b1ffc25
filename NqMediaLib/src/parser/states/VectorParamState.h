#pragma once

#include "NqMediaLib/src/parser/ParserState.h"

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {

class Parametric;
class Project;
class Transformer;
class VectorParam;

// A VectorParam element: its InterpolatingParam children fill the vector's
// dimensions in order, each registered as a double parameter under its id.
// More children than dimensions raise "too many params supplied to VectorParam".
class VectorParamState : public ParserState {
public:
    VectorParamState(Parser* parser, boost::shared_ptr<Parametric const> parametric,
                     boost::shared_ptr<VectorParam const> vector, boost::shared_ptr<Project> project);
    ~VectorParamState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;

private:
    boost::shared_ptr<Parametric const> m_parametric;
    boost::shared_ptr<VectorParam const> m_vector;
    boost::shared_ptr<Project> m_project;
    int m_counter = 0;
};

}  // namespace NqMediaLib
