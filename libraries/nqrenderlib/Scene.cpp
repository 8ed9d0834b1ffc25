/*
 * Computes values that change near the edges of a media item, and the length of a scene. An
 * EdgedValue takes its plain value at a time and lets each edge function alter it in turn.
 */
#include "libraries/nqrenderlib/Scene.h"

#include <algorithm>

namespace NqRenderLib {

namespace {

// How far the time is through the function's stretch: 0 at the media's outer
// edge, 1 at the inner end of the stretch and beyond.
double edgeProgress(EdgeFunction const& edge, double time, EdgeContext const& context)
{
    // A stretch without length counts as finished, which also avoids dividing by zero.
    if (!(edge.length > 0.0))
        return 1.0;
    const double fromEdge =
        edge.side == EdgeFunction::Left ? time - context.start : context.start + context.duration - time;
    return std::clamp(fromEdge / edge.length, 0.0, 1.0);
}

}  // namespace

// Edges apply in list order, so a fade scales the slides before it but not those after. With start
// 10, length 2 and time 10.5, a left edge has p = 0.25: a fade leaves a quarter, and XSlideIn on a
// 1920 canvas subtracts 0.75 * 1920 = 1440.
double EdgedValue::at(double time, EdgeContext const& context) const
{
    double v = value.at(time);
    for (EdgeFunction const& edge : edges) {
        const double p = edgeProgress(edge, time, context);
        const double away = 1.0 - p;
        switch (edge.kind) {
        case EdgeFunction::FadeIn:
        case EdgeFunction::FadeOut:
            v *= p;
            break;
        case EdgeFunction::XSlideIn:
            v -= away * context.canvasWidth;
            break;
        case EdgeFunction::XSlideOut:
            v += away * context.canvasWidth;
            break;
        case EdgeFunction::YSlideIn:
            v -= away * context.canvasHeight;
            break;
        case EdgeFunction::YSlideOut:
            v += away * context.canvasHeight;
            break;
        case EdgeFunction::Rotate:
            v += away * 360.0 * edge.rotations;
            break;
        }
    }
    return v;
}

// The latest end among visuals, captions and sound, measured from time 0; an empty scene gives 0.
double Scene::duration() const
{
    double end = 0.0;
    for (VisualTrack const& track : tracks)
        for (VisualItem const& item : track.items)
            end = std::max(end, item.start + item.duration);
    for (CaptionItem const& caption : captions)
        end = std::max(end, caption.start + caption.duration);
    for (AudioItem const& item : audio)
        end = std::max(end, item.start + item.duration);
    return end;
}

}  // namespace NqRenderLib
