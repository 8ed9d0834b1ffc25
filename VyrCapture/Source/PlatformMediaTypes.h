// The movie-layer types that the handler interfaces only pass through.
#pragma once
struct ImageDescription;
struct SoundDescription;
struct OpaqueICMCompressionFrameOptions;
typedef OpaqueICMCompressionFrameOptions* ICMCompressionFrameOptionsRef;
