#pragma once

#include "NqMediaLib/src/model/ParameterDispatcher.h"

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {

class Parametric;
class Parser;
class ParserState;
class Project;

// Picks the state that reads an effect's parameter by the parameter's value
// type: the parameter dispatches itself here (receiveDispatcher) and the
// matching receive makes the state. Colour, point and double parameters are
// read as interpolating parameters; an image-file parameter is skipped with
// its content; every other value type raises
// "Trying to read unimplemnted parameter data type".
class ParamStateGenerator : public ParameterDispatcher {
public:
    ParamStateGenerator(boost::shared_ptr<Project> project, boost::shared_ptr<Parametric const> parametric,
                        Parser* parser);
    ParamStateGenerator(ParamStateGenerator const&) = delete;
    ParamStateGenerator& operator=(ParamStateGenerator const&) = delete;
    ~ParamStateGenerator() override;  // deletes a state not taken

    // The state made, now owned by the caller; null when none was made.
    ParserState* grabParserState();

    void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<AudioPosition>>>>) override;
    void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<Color>>>>) override;
    void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<Point>>>>) override;
    void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<Rect<float>>>>>) override;
    void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<double>>>>) override;
    void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<float>>>>) override;
    void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<int>>>>) override;
    void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<TransformMatrix>>>>) override;
    void receive(boost::shared_ptr<Parameter<AudioPosition>>) override;
    void receive(boost::shared_ptr<Parameter<Color>>) override;
    void receive(boost::shared_ptr<Parameter<Point>>) override;
    void receive(boost::shared_ptr<Parameter<Rect<float>>>) override;
    void receive(boost::shared_ptr<Parameter<TransformMatrix>>) override;
    void receive(boost::shared_ptr<Parameter<double>>) override;
    void receive(boost::shared_ptr<Parameter<float>>) override;
    void receive(boost::shared_ptr<Parameter<int>>) override;
    void receive(boost::shared_ptr<Parameter<boost::shared_ptr<IMFile>>>) override;
    void receive(boost::shared_ptr<Parameter<std::string>>) override;
    void receive(boost::shared_ptr<Parameter<std::list<Rect<float>>>>) override;
    void receive(boost::shared_ptr<Parameter<CaptionData>>) override;

private:
    template <class T> void interpolating(boost::shared_ptr<Parameter<T>> parameter);
    [[noreturn]] void unimplemented();
    void keep(ParserState* state);

    ParserState* m_state = nullptr;
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<Parametric const> m_parametric;
    Parser* m_parser;
};

}  // namespace NqMediaLib
