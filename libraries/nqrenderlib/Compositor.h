// Draws a scene's pictures at one time into an output frame: the visual
// tracks bottom first, each item placed by its transform, crops and opacity
// (cairo draws, libswscale scales plain enlargements and reductions), image
// transitions as cross-fades, text boxes and captions with Pango.
#pragma once

#include "libraries/nqrenderlib/MediaReaders.h"
#include "libraries/nqrenderlib/Scene.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NqRenderLib {

class Compositor {
public:
    using ProblemSink = std::function<void(std::string const&)>;

    // Frames of width x height; the scene's canvas is scaled to that size.
    Compositor(Scene const& scene, int width, int height, ProblemSink problems);
    ~Compositor();
    Compositor(Compositor const&) = delete;
    Compositor& operator=(Compositor const&) = delete;

    // Draws the frame at the time (seconds) into rows of 4-byte pixels (blue,
    // green, red, unused), top row first, `stride` bytes apart. Readers of
    // items that this frame did not show are closed, so that only the media
    // in view hold memory.
    void render(double time, uint8_t* pixels, int stride);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace NqRenderLib
