/*
 * Builds the messages of the model's exceptions; KeyFrameException also keeps the tick time it
 * writes into its text, so handlers needn't parse it.
 */
#include "libraries/nqmedialib/Exceptions.h"

namespace NqMediaLib {

NqMediaLibException::NqMediaLibException(std::string const& message) : std::runtime_error(message) {}

NqMediaLibException::~NqMediaLibException() = default;

KeyFrameException::KeyFrameException(long long time)
    : NqMediaLibException("keyframe error at time " + std::to_string(time)), m_time(time)
{
}

KeyFrameException::~KeyFrameException() = default;

}  // namespace NqMediaLib
