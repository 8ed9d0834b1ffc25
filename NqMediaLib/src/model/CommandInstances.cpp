// The edit commands for every parameter, attribute and mixer type the
// project parser uses, built once here.
#include "NqMediaLib/src/model/AddParameterKeyFrameCmd.h"
#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "NqMediaLib/src/model/NewTrackCmd.h"
#include "NqMediaLib/src/model/RemoveParameterKeyFrameCmd.h"
#include "NqMediaLib/src/model/SetAttributeValueCmd.h"
#include "NqMediaLib/src/model/SharedClone.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/Values.h"
#include "libraries/nqmedialib/VectorNode.h"

#include <string>

namespace NqMediaLib {

// A declaration is enough here, because the type is only named inside a boost::shared_ptr, which
// accepts an incomplete type.
class ScreenMetaData;

// Explicit instantiation compiles every member of both commands, even uncalled ones, so a value
// type that writeCommandValue cannot write fails to build here. The macro supplies the semicolons,
// and its argument must have no top-level comma, which would split it in two.
#define NQ_KEYFRAME_COMMANDS(P)                                                                                        \
    template class AddParameterKeyFrameCmd<P>;                                                                         \
    template class RemoveParameterKeyFrameCmd<P>;

// Parameter<std::string> and LeftParameter<std::string> are distinct classes, so each needs its
// own entry although both hold strings.
NQ_KEYFRAME_COMMANDS(Parameter<double>)
NQ_KEYFRAME_COMMANDS(Parameter<float>)
NQ_KEYFRAME_COMMANDS(Parameter<std::string>)
NQ_KEYFRAME_COMMANDS(LeftParameter<std::string>)
NQ_KEYFRAME_COMMANDS(Parameter<Color>)
NQ_KEYFRAME_COMMANDS(Parameter<Point>)
NQ_KEYFRAME_COMMANDS(Parameter<AudioPosition>)
NQ_KEYFRAME_COMMANDS(LeftParameter<CaptionData>)
NQ_KEYFRAME_COMMANDS(Parameter<boost::shared_ptr<Interpolater<double>>>)
NQ_KEYFRAME_COMMANDS(Parameter<boost::shared_ptr<Interpolater<float>>>)
NQ_KEYFRAME_COMMANDS(Parameter<boost::shared_ptr<Interpolater<Color>>>)
NQ_KEYFRAME_COMMANDS(Parameter<boost::shared_ptr<Interpolater<Point>>>)
NQ_KEYFRAME_COMMANDS(Parameter<boost::shared_ptr<Interpolater<AudioPosition>>>)

#undef NQ_KEYFRAME_COMMANDS

template class SetAttributeValueCmd<float>;
// List a type only once: a second explicit instantiation with the same arguments is an error.
template class SetAttributeValueCmd<double>;
template class SetAttributeValueCmd<unsigned int>;
template class SetAttributeValueCmd<int>;
template class SetAttributeValueCmd<bool>;
template class SetAttributeValueCmd<std::string>;
template class SetAttributeValueCmd<Color>;
template class SetAttributeValueCmd<Language>;
template class SetAttributeValueCmd<boost::shared_ptr<ScreenMetaData const>>;
template class SetAttributeValueCmd<refcount_ptr<VectorNode const>>;

template class NewTrackCmd<Mixer, Track>;

// These are function templates, so each line must repeat the full signature, with the parameter
// type matching the template's declaration.
template boost::shared_ptr<AudioMedia> sharedClone<AudioMedia>(boost::shared_ptr<AudioMedia>);
template boost::shared_ptr<VisualMedia> sharedClone<VisualMedia>(boost::shared_ptr<VisualMedia>);

}  // namespace NqMediaLib
