/*
 * Draws one frame of a scene into the caller's pixels. render() wraps them in a cairo surface,
 * builds one matrix per track and lets drawTrack() choose the items due at that time; drawItem()
 * then copies, scales or transforms each picture, and captions go on top. Readers and scaled
 * copies are kept from frame to frame in a map keyed by item address, and an entry that a frame
 * did not use is erased at its end. The cairo context and target that the drawing methods share
 * are set by render() and serve only while it runs.
 */
#include "libraries/nqrenderlib/Compositor.h"

#include <cairo.h>
#include <pango/pangocairo.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace NqRenderLib {

namespace {

constexpr double kPi = 3.14159265358979323846;

double radians(double degrees)
{
    return degrees * kPi / 180.0;
}

// The tolerance absorbs rounding left by products of matrices: a rotation by 360 degrees leaves a
// sine of about 1e-16 rather than 0, and still counts as none.
bool near(double a, double b)
{
    return std::fabs(a - b) < 1e-6;
}

bool nearInteger(double v)
{
    return near(v, std::round(v));
}

// The matrix that places a picture of natural size w x h: the anchor lands
// at the centre of the space around it moved by the translation.
cairo_matrix_t placement(Transform const& transform, double time, EdgeContext const& edges, double w, double h,
                         double spaceWidth, double spaceHeight)
{
    // cairo applies the step added last to a point first, so the calls below read backwards: a
    // point is moved by the anchor, scaled, sheared, rotated and then translated. With neutral
    // values, the centre (50, 25) of a 100 x 50 picture goes to (0, 0) and then to (960, 540) in a
    // 1920 x 1080 space.
    auto value = [&](EdgedValue const& v) { return v.at(time, edges); };
    cairo_matrix_t m;
    cairo_matrix_init_translate(&m, spaceWidth / 2 + value(transform.translation[0]),
                                spaceHeight / 2 + value(transform.translation[1]));
    cairo_matrix_rotate(&m, radians(value(transform.rotation[2])));
    cairo_matrix_t shear;
    cairo_matrix_init(&shear, 1.0, value(transform.shear[1]), value(transform.shear[0]), 1.0, 0.0, 0.0);
    // cairo_matrix_multiply applies its first operand first, so the shear acts before the rotation
    // and translation already in m.
    cairo_matrix_multiply(&m, &shear, &m);
    // Turns about the x and y axes have no perspective here, only foreshortening: 60 degrees about
    // y halves the width, and 180 degrees gives a factor of -1, a mirrored picture.
    cairo_matrix_scale(&m, value(transform.scale[0]) * std::cos(radians(value(transform.rotation[1]))),
                       value(transform.scale[1]) * std::cos(radians(value(transform.rotation[0]))));
    cairo_matrix_translate(&m, -(w / 2 + value(transform.anchor[0])), -(h / 2 + value(transform.anchor[1])));
    return m;
}

// A transform applied to the whole canvas (the mixer's or a track's).
cairo_matrix_t canvasPlacement(Transform const& transform, double time, double w, double h)
{
    EdgeContext none;
    none.canvasWidth = w;
    none.canvasHeight = h;
    // A canvas transform belongs to no item, so its end is put far beyond any time in the scene.
    none.duration = 1e300;
    return placement(transform, time, none, w, h, w, h);
}

void setColor(cairo_t* cr, Rgba const& c, double alpha = 1.0)
{
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * alpha);
}

// Returns a layout that the caller owns and releases with g_object_unref. A width of 0 or less
// sets no limit, so the text is then not wrapped.
PangoLayout* textLayout(cairo_t* cr, TextStyle const& style, std::string const& text, double width)
{
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(style.fontName.c_str());
    // Pango's sizes are ints in 1/1024 pixel: a project's size is refused
    // past 16384 pixels, and a scene built otherwise is held there too.
    pango_font_description_set_absolute_size(font, std::clamp(style.fontSize, 1, 16384) * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    if (width > 0)
        pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    // Lines break between words where they can, and inside a word that is too long for a line by
    // itself.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout, text.c_str(), -1);
    return layout;
}

// A scaled copy of part of a picture, made again only when the picture, the
// part or the size change.
struct ScaledCopy {
    // The context belongs to this object alone. The map builds its entries in place and they must
    // not be copied, as two destructors would then free the same context.
    ~ScaledCopy() { sws_freeContext(sws); }

    bool make(Picture const& picture, int x, int y, int w, int h, int outW, int outH)
    {
        // The key starts as zeros while drawItem() passes only sizes above zero, so a new copy
        // cannot be mistaken for one already made.
        if (serial == picture.serial && key == std::array<int, 6>{x, y, w, h, outW, outH})
            return true;
        // The context is reused while sizes and filter stay the same, otherwise replaced.
        // Shrinking on either side chooses area averaging, so 1920 x 1080 to 960 x 1080 does too;
        // plain enlargement is bilinear.
        sws = sws_getCachedContext(sws, w, h, AV_PIX_FMT_BGRA, outW, outH, AV_PIX_FMT_BGRA,
                                   outW < w || outH < h ? SWS_AREA : SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws)
            return false;
        stride = outW * 4;
        pixels.resize(static_cast<size_t>(stride) * outH);
        // Only the first plane is used, as the pixels are packed four bytes each. The offset is
        // signed because the stride is negative for a picture stored bottom row first, whose
        // pixels pointer is at its top row.
        uint8_t const* src[4] = {picture.pixels + static_cast<std::ptrdiff_t>(y) * picture.stride +
                                     static_cast<std::ptrdiff_t>(x) * 4,
                                 nullptr, nullptr, nullptr};
        int srcStride[4] = {picture.stride, 0, 0, 0};
        uint8_t* dst[4] = {pixels.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {stride, 0, 0, 0};
        if (sws_scale(sws, src, srcStride, 0, h, dst, dstStride) != outH)
            return false;
        serial = picture.serial;
        key = {x, y, w, h, outW, outH};
        return true;
    }

    SwsContext* sws = nullptr;
    std::vector<uint8_t> pixels;
    int stride = 0;
    uint64_t serial = 0;
    std::array<int, 6> key{};
};

struct ItemState {
    std::unique_ptr<VideoReader> reader;
    // Records that opening was tried, not that it worked: an item without a reader is neither
    // opened nor reported again in each frame while its entry lasts.
    bool opened = false;
    bool used = false;
    ScaledCopy scaled;
    std::vector<uint8_t> uprightPixels;
    Picture upright;

    // A picture stored bottom row first, copied top row first for cairo.
    Picture const& uprightOf(Picture const& picture)
    {
        // The pixels test keeps a fresh entry, which has no copy yet, from matching by serial
        // alone.
        if (upright.serial == picture.serial && upright.pixels)
            return upright;
        const size_t row = static_cast<size_t>(picture.width) * 4;
        uprightPixels.resize(row * static_cast<size_t>(picture.height));
        for (int y = 0; y < picture.height; ++y)
            std::memcpy(uprightPixels.data() + row * static_cast<size_t>(y),
                        picture.pixels + static_cast<std::ptrdiff_t>(y) * picture.stride, row);
        // Everything but the pixels and stride is taken over, the serial included, which is what
        // the test above compares next time.
        upright = picture;
        upright.pixels = uprightPixels.data();
        upright.stride = static_cast<int>(row);
        return upright;
    }
};

}  // namespace

// The constructor fills the first five members by position, so their order matters. The drawing
// state after them is set anew by each render().
struct Compositor::Impl {
    Scene const& scene;
    int width, height;
    ProblemSink problems;
    // Keyed by address: the scene's items must stay where they are in memory for as long as the
    // compositor lives.
    std::map<VisualItem const*, ItemState> states;

    cairo_t* cr = nullptr;
    cairo_surface_t* target = nullptr;
    uint8_t* targetPixels = nullptr;
    int targetStride = 0;
    double time = 0.0;

    // Copies part of an opaque picture unchanged onto the frame at (dx, dy).
    void copyInto(Picture const& picture, int sx, int sy, int w, int h, int dx, int dy)
    {
        // The rectangle is cut to the frame, and the source start moves along with it. With dx =
        // -10 and w = 100, x0 is 0 and x1 is 90, and copying starts 10 pixels further into the
        // picture.
        const int x0 = std::max(dx, 0), y0 = std::max(dy, 0);
        const int x1 = std::min(dx + w, width), y1 = std::min(dy + h, height);
        if (x0 >= x1 || y0 >= y1)
            return;
        // The rows are written behind cairo's back, so its pending drawing must be flushed before
        // and the changed area marked dirty after, or cairo could work from stale pixels.
        cairo_surface_flush(target);
        for (int y = y0; y < y1; ++y) {
            uint8_t const* src = picture.pixels + static_cast<std::ptrdiff_t>(sy + y - dy) * picture.stride +
                                 static_cast<std::ptrdiff_t>(sx + x0 - dx) * 4;
            std::memcpy(targetPixels + static_cast<size_t>(y) * targetStride + static_cast<size_t>(x0) * 4, src,
                        static_cast<size_t>(x1 - x0) * 4);
        }
        cairo_surface_mark_dirty_rectangle(target, x0, y0, x1 - x0, y1 - y0);
    }

    EdgeContext edgesOf(VisualItem const& item) const
    {
        EdgeContext c;
        c.start = item.start;
        c.duration = item.duration;
        c.canvasWidth = scene.canvasWidth;
        c.canvasHeight = scene.canvasHeight;
        return c;
    }

    void tell(std::vector<std::string> const& texts)
    {
        for (std::string const& text : texts)
            problems(text);
    }

    // Asking for the state is what opens the reader and marks the entry as used, which keeps it
    // through the sweep at the end of render().
    ItemState& stateOf(VisualItem const& item)
    {
        ItemState& state = states[&item];
        state.used = true;
        if (!state.opened) {
            state.opened = true;
            std::string problem;
            state.reader = openVideoReader(item.source, &problem);
            if (!problem.empty())
                problems(problem + "; shown as black");
        }
        return state;
    }

    // Draws one item as it is at `itemTime` (which a transition may hold at
    // one of the item's ends), with its opacity multiplied by `alpha`.
    void drawItem(VisualItem const& item, double itemTime, double alpha, cairo_matrix_t const& outer)
    {
        const EdgeContext edges = edgesOf(item);
        const double opacity = std::clamp(item.opacity.at(itemTime, edges), 0.0, 1.0) * alpha;
        // Leaving before stateOf() means an invisible item opens no reader, and one it already had
        // is closed after this frame.
        if (opacity <= 0.0)
            return;
        if (item.kind == VisualItem::TextBox) {
            drawTextBox(item, itemTime, opacity, outer, edges);
            return;
        }
        ItemState& state = stateOf(item);
        Picture const* picture = nullptr;
        if (state.reader) {
            // An item that starts at 10 with mediaStart 4 and speed 2 shows, at time 13, its
            // source at 4 + 3 * 2 = 10 seconds. A still is always read at 0.
            const double sourceTime = item.still ? 0.0 : item.mediaStart + (itemTime - item.start) * item.speed;
            picture = state.reader->pictureAt(std::max(sourceTime, 0.0));
            tell(state.reader->takeProblems());
        }
        if (!picture || picture->width <= 0 || picture->height <= 0)
            return;

        // Crop sides are fractions of the size, in the order left, top, right, bottom.
        auto side = [&](Crop const& crop, int i) { return std::clamp(crop.sides[i].at(itemTime, edges), 0.0, 1.0); };
        auto pixels = [](double fraction, int size) { return static_cast<int>(std::lround(fraction * size)); };
        // The source crop, rounded to whole pixels, changes the size that is placed, so the part
        // left over is centred anew. The geometry crop further down only hides edges: the rest
        // stays where the whole picture would have put it.
        const int cropLeft = pixels(side(item.sourceCrop, 0), picture->width);
        const int cropTop = pixels(side(item.sourceCrop, 1), picture->height);
        const int w = picture->width - cropLeft - pixels(side(item.sourceCrop, 2), picture->width);
        const int h = picture->height - cropTop - pixels(side(item.sourceCrop, 3), picture->height);
        if (w <= 0 || h <= 0)
            return;

        cairo_matrix_t m = placement(item.transform, itemTime, edges, w, h, scene.canvasWidth, scene.canvasHeight);
        // The item's own placement acts first, then the track's, the mixer's and the scaling to
        // the frame, all held in outer.
        cairo_matrix_multiply(&m, &m, &outer);
        const double gl = side(item.geometryCrop, 0) * w, gt = side(item.geometryCrop, 1) * h;
        const double gr = side(item.geometryCrop, 2) * w, gb = side(item.geometryCrop, 3) * h;
        if (gl + gr >= w || gt + gb >= h)
            return;
        // Mirrored pictures have a negative xx or yy and so do not count as aligned; they are left
        // to cairo, as rotated and sheared ones are.
        const bool axisAligned = near(m.yx, 0.0) && near(m.xy, 0.0) && m.xx > 0 && m.yy > 0;
        // Whole-pixel offsets are required too. A picture at scale 1 but at x = 10.5 goes through
        // the scaling branch, which puts it on whole pixels.
        const bool unscaled =
            axisAligned && near(m.xx, 1.0) && near(m.yy, 1.0) && nearInteger(m.x0) && nearInteger(m.y0);
        if (unscaled && picture->opaque && opacity >= 1.0 && gl == 0 && gt == 0 && gr == 0 && gb == 0) {
            // The picture as it is (a screen recording at its own size): one copy.
            copyInto(*picture, cropLeft, cropTop, w, h, static_cast<int>(std::lround(m.x0)),
                     static_cast<int>(std::lround(m.y0)));
            return;
        }

        cairo_save(cr);
        cairo_set_matrix(cr, &m);
        // The clip is set in the item's coordinates and keeps its place on the frame when the
        // matrix is reset to identity below.
        cairo_rectangle(cr, gl, gt, w - gl - gr, h - gt - gb);
        cairo_clip(cr);

        // RGB24 makes cairo ignore the fourth byte. ARGB32 is read as premultiplied alpha, so
        // pictures that are not opaque must come in that form.
        const cairo_format_t format = picture->opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
        cairo_surface_t* surface = nullptr;
        if (axisAligned && !unscaled) {
            // A plain enlargement or reduction: libswscale makes the picture
            // at its size on the frame, which is then copied into place.
            const double x0 = m.x0, y0 = m.y0, x1 = m.x0 + m.xx * w, y1 = m.y0 + m.yy * h;
            // The size comes from the rounded edges, not from a rounded width: edges at 0.4 and
            // 100.7 give 101 - 0 = 101 pixels, although the width is 100.3. Pictures that share an
            // edge thus round it to the same pixel.
            const int outW = static_cast<int>(std::lround(x1) - std::lround(x0));
            const int outH = static_cast<int>(std::lround(y1) - std::lround(y0));
            if (outW > 0 && outH > 0 && outW <= 16384 && outH <= 16384 &&
                state.scaled.make(*picture, cropLeft, cropTop, w, h, outW, outH)) {
                // The surface borrows the pixels of state.scaled without copying them, so that
                // buffer must not change until the surface is destroyed.
                surface = cairo_image_surface_create_for_data(state.scaled.pixels.data(), format, outW, outH,
                                                              state.scaled.stride);
                cairo_identity_matrix(cr);
                cairo_set_source_surface(cr, surface, std::round(x0), std::round(y0));
            }
        }
        // Reached by rotated, sheared or mirrored pictures, by unscaled ones that are translucent
        // or cropped, and when the scaled copy is too large or cannot be made.
        if (!surface) {
            if (picture->stride < 0)
                picture = &state.uprightOf(*picture);
            surface = cairo_image_surface_create_for_data(const_cast<uint8_t*>(picture->pixels), format, picture->width,
                                                          picture->height, picture->stride);
            // The whole picture is the source, shifted so that the first pixel kept by the source
            // crop lies at (0, 0); the clip hides the rest.
            cairo_set_source_surface(cr, surface, -cropLeft, -cropTop);
            // The filter belongs to the pattern that setting the source has just created, so it
            // must be set after it. Unscaled pixels need no interpolation.
            cairo_pattern_set_filter(cairo_get_source(cr), unscaled ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
        }
        if (opacity >= 1.0)
            cairo_paint(cr);
        else
            cairo_paint_with_alpha(cr, opacity);
        // Restoring first drops the context's hold on the surface, so the destroy that follows
        // releases it while its pixels still exist.
        cairo_restore(cr);
        cairo_surface_destroy(surface);
    }

    void drawTextBox(VisualItem const& item, double itemTime, double opacity, cairo_matrix_t const& outer,
                     EdgeContext const& edges)
    {
        const double w = item.boxWidth, h = item.boxHeight;
        if (w <= 0 || h <= 0)
            return;
        cairo_matrix_t m = placement(item.transform, itemTime, edges, w, h, scene.canvasWidth, scene.canvasHeight);
        cairo_matrix_multiply(&m, &m, &outer);
        auto side = [&](int i) { return std::clamp(item.geometryCrop.sides[i].at(itemTime, edges), 0.0, 1.0); };
        const double gl = side(0) * w, gt = side(1) * h, gr = side(2) * w, gb = side(3) * h;
        if (gl + gr >= w || gt + gb >= h)
            return;
        cairo_save(cr);
        cairo_set_matrix(cr, &m);
        cairo_rectangle(cr, gl, gt, w - gl - gr, h - gt - gb);
        cairo_clip(cr);
        // Background and text are put together in a group and faded once as a whole. Fading them
        // one by one would let the background show through the letters.
        cairo_push_group(cr);
        setColor(cr, scene.style.background);
        cairo_paint(cr);
        // A quarter of the font size, but at least 2: a size of 48 gives 12.
        const double pad = std::max(2.0, scene.style.fontSize / 4.0);
        PangoLayout* layout = textLayout(cr, scene.style, item.text.at(itemTime), w - 2 * pad);
        setColor(cr, scene.style.foreground);
        cairo_move_to(cr, pad, pad);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, opacity);
        cairo_restore(cr);
    }

    void drawTrack(VisualTrack const& track, cairo_matrix_t const& outer)
    {
        VisualItem const* transition = nullptr;
        // Times are half open, start included and end excluded, so of two items that meet at 5
        // seconds only the second is due at 5.
        for (VisualItem const& item : track.items)
            if (item.kind == VisualItem::Transition && time >= item.start && time < item.start + item.duration) {
                transition = &item;
                break;
            }
        // With a transition from 9 to 11, an item from 0 to 10 is outgoing and one that begins at
        // 10 is incoming. Either may be missing, and the other is then drawn without it.
        VisualItem const* outgoing = nullptr;
        VisualItem const* incoming = nullptr;
        if (transition) {
            // The picture that ends last among those begun before the
            // transition fades into the first that begins at or after it.
            for (VisualItem const& item : track.items) {
                if (item.kind == VisualItem::Transition)
                    continue;
                if (item.start < transition->start) {
                    if (!outgoing || item.start + item.duration > outgoing->start + outgoing->duration)
                        outgoing = &item;
                } else if (!incoming || item.start < incoming->start) {
                    incoming = &item;
                }
            }
        }
        for (VisualItem const& item : track.items) {
            // The pair is left out here because it is drawn below, even at times outside its own
            // span; the track's other items lie under it.
            if (item.kind == VisualItem::Transition || &item == outgoing || &item == incoming)
                continue;
            if (time >= item.start && time < item.start + item.duration)
                drawItem(item, time, 1.0, outer);
        }
        if (!transition)
            return;
        // The duration is above zero here, since the current time lies inside the transition.
        const double progress = std::clamp((time - transition->start) / transition->duration, 0.0, 1.0);
        // Outside its span an item stands still at its nearer end. In a transition from 9 to 11
        // between items that meet at 10, the incoming one shows its first picture at 9.5, and the
        // outgoing one is held just before 10 at 10.5. The inner max keeps the clamp's bounds in
        // order for an item without duration.
        auto heldTime = [&](VisualItem const& item) {
            const double lastFrame = item.start + std::max(0.0, item.duration - 1e-6);
            return std::clamp(time, item.start, lastFrame);
        };
        if (outgoing)
            drawItem(*outgoing, heldTime(*outgoing), 1.0, outer);
        // The incoming picture is laid at the fraction reached over the outgoing one at full
        // strength: for opaque pictures a quarter of the way gives 25% new and 75% old.
        if (incoming)
            drawItem(*incoming, heldTime(*incoming), progress, outer);
    }

    // Captions take only the scaling from canvas to frame, so the mixer's and tracks' transforms
    // do not move them.
    void drawCaptions(cairo_matrix_t const& canvas)
    {
        if (!scene.style.captionsEnabled)
            return;
        for (CaptionItem const& caption : scene.captions) {
            if (time < caption.start || time >= caption.start + caption.duration)
                continue;
            const CaptionText content = caption.content.at(time);
            if (content.text.empty())
                continue;
            EdgeContext edges;
            edges.start = caption.start;
            edges.duration = caption.duration;
            edges.canvasWidth = scene.canvasWidth;
            edges.canvasHeight = scene.canvasHeight;
            const double opacity = std::clamp(caption.opacity.at(time, edges), 0.0, 1.0);
            if (opacity <= 0.0)
                continue;
            cairo_save(cr);
            cairo_set_matrix(cr, &canvas);
            const double margin = scene.canvasHeight * 0.05;
            const double pad = std::max(2.0, scene.style.fontSize / 4.0);
            // The box, padding included, takes at most 90% of the canvas width: 1920 with a pad of
            // 12 leaves 1728 - 24 = 1704 for the text.
            PangoLayout* layout = textLayout(cr, scene.style, content.text, scene.canvasWidth * 0.9 - 2 * pad);
            pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
            PangoRectangle ink, logical;
            pango_layout_get_pixel_extents(layout, &ink, &logical);
            // The box fits the text as laid out. On a 1920 x 1080 canvas, text of 600 x 58 with a
            // pad of 12 gives a box of 624 x 82 at x = 648, and at the bottom y = 1080 - 54 - 82 =
            // 944.
            const double boxW = logical.width + 2 * pad, boxH = logical.height + 2 * pad;
            const double x = (scene.canvasWidth - boxW) / 2;
            const double y = content.position == CaptionText::Top ? margin : scene.canvasHeight - margin - boxH;
            cairo_push_group(cr);
            setColor(cr, scene.style.background);
            cairo_rectangle(cr, x, y, boxW, boxH);
            cairo_fill(cr);
            setColor(cr, scene.style.foreground);
            // Centred text begins inside the layout, not at its left edge: 600 wide in 1704 starts
            // at logical.x = 552. Without taking that off, it would stand 552 to the right of its
            // box.
            cairo_move_to(cr, x + pad - logical.x, y + pad);
            pango_cairo_show_layout(cr, layout);
            g_object_unref(layout);
            cairo_pop_group_to_source(cr);
            cairo_paint_with_alpha(cr, opacity);
            cairo_restore(cr);
        }
    }
};

// The scene is held by reference and must outlive the compositor.
Compositor::Compositor(Scene const& scene, int width, int height, ProblemSink problems)
    : m_impl(new Impl{scene, width, height, std::move(problems), {}})
{
}

Compositor::~Compositor() = default;

void Compositor::render(double time, uint8_t* pixels, int stride)
{
    Impl& d = *m_impl;
    d.time = time;
    // The marks are cleared first, so that at the end only the items drawn in this frame carry
    // one.
    for (auto& entry : d.states)
        entry.second.used = false;

    // cairo draws straight into the caller's memory, so the stride must be one it accepts: a
    // multiple of 4, at least four bytes per pixel of width.
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_RGB24, d.width, d.height, stride);
    d.cr = cairo_create(surface);
    d.target = surface;
    d.targetPixels = pixels;
    d.targetStride = stride;
    cairo_set_source_rgb(d.cr, 0, 0, 0);
    cairo_paint(d.cr);

    // At least 1, as the frame size is divided by these. Width and height scale separately, so a
    // frame of another shape stretches the canvas.
    const double cw = std::max(d.scene.canvasWidth, 1), ch = std::max(d.scene.canvasHeight, 1);
    cairo_matrix_t canvas;
    cairo_matrix_init_scale(&canvas, d.width / cw, d.height / ch);
    cairo_matrix_t mixer = canvasPlacement(d.scene.transform, time, cw, ch);
    cairo_matrix_multiply(&mixer, &mixer, &canvas);
    for (VisualTrack const& track : d.scene.tracks) {
        cairo_matrix_t outer = canvasPlacement(track.transform, time, cw, ch);
        // The track's transform acts first, then the mixer's, then the scaling to the frame.
        cairo_matrix_multiply(&outer, &outer, &mixer);
        d.drawTrack(track, outer);
    }
    d.drawCaptions(canvas);

    // The context goes before the surface is flushed and released, after which the caller's pixels
    // hold the finished frame.
    cairo_destroy(d.cr);
    d.cr = nullptr;
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);

    // Erasing an entry closes its reader and frees its scaled and upright copies; an item that
    // comes back into view is opened afresh.
    for (auto it = d.states.begin(); it != d.states.end();) {
        if (it->second.used)
            ++it;
        else
            it = d.states.erase(it);
    }
}

}  // namespace NqRenderLib
