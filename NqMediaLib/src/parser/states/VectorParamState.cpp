/*
 * Assigns the InterpolatingParam children of a vector parameter to its dimensions by their order
 * in the document. The child's id serves only to register the dimension, and its values are left
 * to an InterpolatingParamState that gets this state's reader.
 */
#include "NqMediaLib/src/parser/states/VectorParamState.h"

#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "NqMediaLib/src/parser/ValueReaders.h"
#include "NqMediaLib/src/parser/states/ParameterStates.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/VectorParam.h"

#include <cstring>

namespace NqMediaLib {

VectorParamState::VectorParamState(Parser* parser, boost::shared_ptr<Parametric const> parametric,
                                   boost::shared_ptr<VectorParam const> vector, boost::shared_ptr<Project> project,
                                   Reader read)
    : ParserState(parser), m_parametric(parametric), m_vector(vector), m_project(project), m_read(read)
{
}

VectorParamState::~VectorParamState() = default;

ParserState* VectorParamState::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "InterpolatingParam") != 0)
        throwUnexpectedName(name, "VectorParam");
    // Tested before at() is called: with three dimensions and m_counter at 3, a further child is
    // refused instead of indexing past the end.
    if (m_counter >= m_vector->numDimensions())
        throw ParserException("too many params supplied to VectorParam", 0, 0);
    boost::shared_ptr<InterpolatingParam<double> const> const dimension = m_vector->at(m_counter);
    ++m_counter;
    AttributeMap map;
    genMap("InterpolatingParamState", "id", "", atts, map);
    // Read as a signed number and then converted, so a negative id is accepted and wraps: -1
    // becomes the largest unsigned int.
    unsigned int const id = static_cast<unsigned int>(readValue<int>(map["id"]));
    // Registered before the child's content is read, so the id is already known while that content
    // is parsed.
    m_parser->symbolTable()->addParameterSymbol<InterpolatingParam<double> const>(id, dimension);
    return new InterpolatingParamState<double>(m_project, dimension, m_parametric, m_parser, m_read);
}

void VectorParamState::endElement(char const*) {}

}  // namespace NqMediaLib
