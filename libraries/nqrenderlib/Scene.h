// The renderer's own description of what to draw and play: visual tracks of
// placed media, captions, and audio media, all on one timeline measured in
// seconds. The exporter turns a project's timeline into a scene and renders
// the scene frame by frame; tests build scenes directly.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NqRenderLib {

// A value that may change over the timeline. Without a function it holds its
// constant; the function gets the time in seconds on the timeline.
template <class T> struct Animated {
    Animated() = default;
    Animated(T value) : constant(value) {}  // NOLINT: a constant reads naturally
    Animated(std::function<T(double)> function, T fallback = T()) : constant(fallback), function(std::move(function)) {}
    T at(double time) const { return function ? function(time) : constant; }

    T constant = T();
    std::function<T(double)> function;
};

// A change applied to one value over the first (left) or last (right) stretch
// of a media's time on its track. The progress through that stretch goes from
// 0 at the media's outer edge to 1 where the stretch ends inside the media.
struct EdgeFunction {
    enum Kind { FadeIn, FadeOut, XSlideIn, XSlideOut, YSlideIn, YSlideOut, Rotate };
    enum Side { Left, Right };

    Kind kind = FadeIn;
    Side side = Left;
    double length = 0.0;  // seconds
    double angle = 0.0;   // YSlideIn: kept; the slide comes straight from above
    int rotations = 0;    // Rotate: whole turns made over the stretch
};

// What an edge function needs to know about where it acts.
struct EdgeContext {
    double start = 0.0;     // the media's place on the timeline, seconds
    double duration = 0.0;  // its length there
    double canvasWidth = 0.0;
    double canvasHeight = 0.0;
};

// A number with its edge functions.
struct EdgedValue {
    EdgedValue() = default;
    EdgedValue(double value) : value(value) {}                       // NOLINT
    EdgedValue(Animated<double> value) : value(std::move(value)) {}  // NOLINT

    // The value at the time, changed by the edge functions active then.
    double at(double time, EdgeContext const& context) const;

    Animated<double> value;
    std::vector<EdgeFunction> edges;
};

// Geometry of a placed picture. Coordinates are canvas pixels with x to the
// right and y downwards; a translation of (0,0) puts the anchor at the centre
// of the canvas (or of the enclosing track). The anchor is given in the
// picture's own pixels relative to its centre. Rotations are degrees: z turns
// clockwise on the screen, x and y tilt the picture away (it is seen without
// perspective, so a tilt narrows it by the cosine). Shear x slants columns
// (x += shear.x * y), shear y slants rows. Scale 1 is the natural size.
struct Transform {
    std::array<EdgedValue, 3> translation{0.0, 0.0, 0.0};
    std::array<EdgedValue, 3> rotation{0.0, 0.0, 0.0};
    std::array<EdgedValue, 3> shear{0.0, 0.0, 0.0};
    std::array<EdgedValue, 3> anchor{0.0, 0.0, 0.0};
    std::array<EdgedValue, 3> scale{1.0, 1.0, 1.0};
};

// A crop: how much is taken off each side (left, top, right, bottom), as a
// fraction of the picture's width or height.
struct Crop {
    std::array<EdgedValue, 4> sides{0.0, 0.0, 0.0, 0.0};
};

struct Rgba {
    double red = 0.0, green = 0.0, blue = 0.0, alpha = 1.0;
};

// A file that media are cut from, or what stands for a file that is missing.
struct MediaSource {
    enum Kind {
        File,  // a movie, a sound file or a still image, found by its contents
        Null,  // missing: black of width x height, or silence
    };
    Kind kind = File;
    std::string path;
    int stream = -1;  // the file's stream (track) number; -1: the first of the kind needed
    int width = 0;    // Null: the size of its picture
    int height = 0;
    double duration = 0;  // Null: its length, seconds
};

// One item of a visual track.
struct VisualItem {
    enum Kind {
        Picture,     // a movie, a screen recording or a still image
        TextBox,     // a keyframed text in a box
        Transition,  // cross-fades the picture before it on the track into the one after it
    };
    Kind kind = Picture;
    std::string name;  // for messages

    double start = 0.0;       // place on the timeline, seconds
    double duration = 0.0;    // length there
    double mediaStart = 0.0;  // Picture: where in the source its first frame is, seconds
    double speed = 1.0;       // Picture: source seconds per timeline second
    bool still = false;       // Picture: the source is a still image
    MediaSource source;

    Animated<std::string> text;  // TextBox
    double boxWidth = 0.0, boxHeight = 0.0;

    Crop sourceCrop;    // parts of the source removed before placing
    Crop geometryCrop;  // parts of the placed picture hidden
    Transform transform;
    EdgedValue opacity{1.0};
};

struct VisualTrack {
    std::string name;
    Transform transform;  // applied to every item of the track
    std::vector<VisualItem> items;
};

// The look of captions and text boxes.
struct TextStyle {
    bool captionsEnabled = true;
    std::string fontName = "Sans";
    int fontSize = 24;  // pixels
    Rgba background{0.0, 0.0, 0.0, 0.6};
    Rgba foreground{1.0, 1.0, 1.0, 1.0};
};

struct CaptionText {
    enum Position { Bottom = 0, Top = 1 };
    std::string text;
    Position position = Bottom;
};

struct CaptionItem {
    double start = 0.0;
    double duration = 0.0;
    Animated<CaptionText> content;
    EdgedValue opacity{1.0};
};

struct AudioItem {
    std::string name;
    MediaSource source;
    std::vector<int> channels;  // source channels used, in order; empty: all
    double start = 0.0;
    double duration = 0.0;
    double mediaStart = 0.0;
    double speed = 1.0;
    double gain = 1.0;          // linear factor
    EdgedValue volume{1.0};     // linear factor, keyframed
    Animated<double> pan{0.0};  // -1 left, 0 centre, 1 right
};

struct Scene {
    int canvasWidth = 640;  // the composition's own size; scaled to the output size
    int canvasHeight = 480;
    double defaultFrameRate = 30.0;  // used when the settings name none
    int audioSampleRate = 44100;     // the mix's format
    int audioChannels = 2;
    Transform transform;              // applied to every track
    std::vector<VisualTrack> tracks;  // first track at the bottom
    TextStyle style;
    std::vector<CaptionItem> captions;
    std::vector<AudioItem> audio;
    std::string name = "Untitled";    // file name of an export into a folder
    std::vector<std::string> notes;   // what could not be rendered as asked, told once per export
    std::vector<std::string> inputs;  // every file the project's sources name; an export never writes one

    // The end of the last item, seconds.
    double duration() const;
};

}  // namespace NqRenderLib
