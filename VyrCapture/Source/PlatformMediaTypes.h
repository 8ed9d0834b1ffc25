#ifndef VYRCAPTURE_PLATFORMMEDIATYPES_H
#define VYRCAPTURE_PLATFORMMEDIATYPES_H

// The movie-layer types that the handler interfaces only pass through.
struct ImageDescription;
struct SoundDescription;
struct OpaqueICMCompressionFrameOptions;
typedef OpaqueICMCompressionFrameOptions* ICMCompressionFrameOptionsRef;

#endif
