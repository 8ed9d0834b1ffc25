/*
 * Defines the defaulted destructors of the three media classes out of line.
 */
#include "platform/nqmedialib/Media.h"

namespace NqMediaLib {

Media::~Media() = default;
AudioMedia::~AudioMedia() = default;
VisualMedia::~VisualMedia() = default;

} // namespace NqMediaLib
