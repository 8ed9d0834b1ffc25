/*
 * Turns a project's timeline into a Scene: tracks of pictures, sounds, captions, style, and the
 * name and inputs of an export. sceneFromProject drives the walk, reading size and style first and
 * then the visual, audio and generic mixers, and hands their media to a SceneBuilder that appends
 * to the scene. Keyframed values are not sampled here: they become functions that hold the model's
 * parameters and evaluate them at the time asked for. While an item is built, the builder maps
 * model parameters to the scene values they drive, so that edge modifications can find the value
 * they act on.
 */
#include "libraries/nqrenderlib/TimelineScene.h"

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/WholePixels.h"
#include "libraries/nqmedialib/CaptionAttributes.h"
#include "libraries/nqmedialib/EdgeModification.h"
#include "libraries/nqmedialib/Effect.h"
#include "libraries/nqmedialib/Media.h"
#include "libraries/nqmedialib/Medias.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Source.h"
#include "libraries/nqmedialib/Timeline.h"
#include "libraries/nqmedialib/Transformer.h"
#include "libraries/nqmedialib/VMFile.h"
#include "libraries/nqmedialib/VectorParam.h"

#include <boost/rational.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>

namespace NqRenderLib {

namespace {

namespace fs = std::filesystem;
using namespace NqMediaLib;

// Pointers to const: the builder reads the model and cannot change it through them.
template <class T> using Ptr = boost::shared_ptr<T const>;

// A symbolic link to a folder counts as a folder, since stat follows links. A path stat fails on
// is neither a folder nor a file.
bool isFolder(std::string const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whatever exists and is no folder passes, so a pipe or device does too; a dangling link does not.
bool isFile(std::string const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The name an export into a folder takes: the recording the project was made
// from, that is the folder of its first source (or the source itself when it
// is a recording folder), by its real name: a source beside the project in
// the current folder ("screen.mov") or named through "." or a symbolic link
// gives the name of the folder it lies in.
std::string projectName(Project const& project)
{
    auto bin = project.sourceBin();
    if (!bin)
        return "Untitled";
    // The first source that gives a usable name wins. One without a file name, or whose folder has
    // no name of its own, such as the root, is passed over for the next.
    for (auto const& source : bin->sources()) {
        const std::string file = source->fileName();
        if (file.empty())
            continue;
        fs::path path(file);
        if (!isFolder(file))
            path = path.parent_path();
        std::error_code error;
        // A bare "screen.mov" has an empty parent path, which is read as the current folder: in
        // /home/talk this gives /home/talk/. here, /home/talk after the next step, and "talk" as
        // the name.
        const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, error);
        // If either step fails, error is set and the path stays as the project wrote it; the
        // checks on the name below then reject "." and "..".
        const fs::path real = error ? fs::path() : fs::weakly_canonical(absolute, error);
        if (!error)
            path = real;
        const std::string name = path.filename().string();
        if (!name.empty() && name != "." && name != "..")
            return name;
    }
    return "Untitled";
}

// The file a track of the source reads. Every track of a media file is in
// that file, whose path is already resolved against the project's folder. A
// recording folder's track names its file absolutely, or relative to the
// folder when the folder's own project could not find it.
std::string trackFile(std::string const& sourceFile, MediaFileStats::TrackStats const& track)
{
    // The folder test looks at the disk, so a recording folder that is gone is handled like a
    // media file: its own path comes back, and the track's file name is not used.
    if (track.filename.empty() || !isFolder(sourceFile))
        return sourceFile;
    fs::path named(track.filename);
    if (named.is_relative())
        named = fs::path(sourceFile) / named;
    return named.string();
}

// Every file the project's sources name: source files, a recording folder's
// project file, media files and metadata streams.
std::vector<std::string> sourceFiles(Project const& project)
{
    std::vector<std::string> files;
    auto bin = project.sourceBin();
    if (!bin)
        return files;
    for (auto const& source : bin->sources()) {
        const std::string file = source->fileName();
        if (file.empty())
            continue;
        if (isFolder(file))
            files.push_back((fs::path(file) / "project.xml").string());
        else
            files.push_back(file);
        // Sources are listed whether they are online or not, and repeats stay in: a movie with two
        // tracks appears three times, once for itself and once for each track.
        if (auto const stats = source->stats()) {
            for (auto const& track : stats->trackStats()) {
                files.push_back(trackFile(file, track));
                files.insert(files.end(), track.metaData.begin(), track.metaData.end());
            }
        }
    }
    return files;
}

// Reads the model while the scene is made: the project's edit rate, the
// values of parameters at a time, the files behind sources.
class SceneBuilder {
public:
    // Keeps a reference to the scene and appends to it, so the scene must stay in place for as
    // long as the builder is used.
    SceneBuilder(Project const& project, Scene& scene) : m_project(project), m_scene(scene)
    {
        const auto rate = project.editRate();
        // A tick is one frame of the edit rate: 30000/1001 gives 1001/30000, about 0.0334 seconds.
        // A zero rate would make this a division by zero, so the default of 1/30 stays.
        if (rate.numerator() != 0)
            m_secondsPerTick = static_cast<double>(rate.denominator()) / static_cast<double>(rate.numerator());
        (void)m_project;
    }

    double seconds(long long ticks) const { return static_cast<double>(ticks) * m_secondsPerTick; }
    double ticks(double seconds) const { return seconds / m_secondsPerTick; }

    void note(std::string const& text)
    {
        // The same problem can turn up in many media; comparing the whole text keeps one copy of
        // each message.
        if (std::find(m_scene.notes.begin(), m_scene.notes.end(), text) == m_scene.notes.end())
            m_scene.notes.push_back(text);
    }

    // A double parameter keyed in its owner's time, read at timeline time
    // (seconds). `local` turns timeline ticks into the owner's time base.
    template <class P>
    Animated<double> animated(boost::shared_ptr<P const> parameter, std::function<double(double)> local,
                              double fallback)
    {
        // Without a parameter the value is a plain constant and no function is set.
        if (!parameter)
            return Animated<double>(fallback);
        // The function lives on in the scene after the builder is gone, so it captures the tick
        // length by value and the parameter by shared pointer, but not the builder itself.
        const double secondsPerTick = m_secondsPerTick;
        auto function = [parameter, local, fallback, secondsPerTick](double time) {
            try {
                // Time passes through two conversions: seconds to timeline ticks, then through
                // local to the owner's time. At 30 ticks a second, 2.0 seconds is tick 60 before
                // local is applied.
                return static_cast<double>(parameter->valueAtTime(local(time / secondsPerTick)));
            } catch (...) {
                // A parameter that throws while it is evaluated gives its neutral value for that
                // moment, so one bad keyframe does not end a render.
                return fallback;
            }
        };
        return Animated<double>(std::function<double(double)>(function), fallback);
    }

    // Fills a row of scene values from the dimensions of a vector parameter and registers each
    // dimension in m_channels for edges(). The defaults must be at least as long as into. The
    // values pointed to must not move until the map is cleared, because the map keeps their
    // addresses.
    void vector(Ptr<VectorParam> const& param, std::function<double(double)> const& local,
                std::vector<EdgedValue*> const& into, std::vector<double> const& defaults)
    {
        for (size_t i = 0; i < into.size(); ++i) {
            Ptr<VectorParam::Dimension> dimension;
            // A parameter with fewer dimensions than the scene wants leaves the rest at their
            // defaults: a scale of two dimensions gets 1 for z.
            if (param && static_cast<int>(i) < param->numDimensions())
                dimension = param->at(static_cast<int>(i));
            into[i]->value = animated(dimension, local, defaults[i]);
            if (dimension)
                m_channels[dimension.get()] = into[i];
        }
    }

    // Used alike for the mixer, a track and a media; they differ in local, which is the identity
    // for the first two and the media's own time for the last.
    void transform(Transformer const& transformer, std::function<double(double)> const& local, Transform& out)
    {
        vector(transformer.translation(), local, {&out.translation[0], &out.translation[1], &out.translation[2]},
               {0, 0, 0});
        vector(transformer.rotation(), local, {&out.rotation[0], &out.rotation[1], &out.rotation[2]}, {0, 0, 0});
        vector(transformer.shear(), local, {&out.shear[0], &out.shear[1], &out.shear[2]}, {0, 0, 0});
        // Scale falls back to 1, the natural size; a default of 0 as in the other rows would make
        // the picture vanish.
        vector(transformer.scale(), local, {&out.scale[0], &out.scale[1], &out.scale[2]}, {1, 1, 1});
        vector(transformer.anchor(), local, {&out.anchor[0], &out.anchor[1], &out.anchor[2]}, {0, 0, 0});
    }

    // The file and stream behind one track of a source, or a null source of
    // the track's recorded size and length when the file is not there.
    MediaSource mediaSource(Ptr<Source> const& source, int trackNumber)
    {
        MediaSource out;
        // Starts out as missing and turns into a file only after the checks below, so an early
        // return still carries the size and length found so far.
        out.kind = MediaSource::Null;
        if (!source)
            return out;
        auto stats = source->stats();
        MediaFileStats::TrackStats const* track = nullptr;
        // The track number comes from the project and may not fit the source's stats, so both ends
        // are checked before it is used as an index.
        if (stats && trackNumber >= 0 && static_cast<size_t>(trackNumber) < stats->trackStats().size())
            track = &stats->trackStats()[static_cast<size_t>(trackNumber)];
        if (track) {
            out.width = track->trackRect.width;
            out.height = track->trackRect.height;
            // The length is in the track's own edit rate, not the project's: 900 units at 30/1 are
            // 30 seconds. With a zero rate the duration stays 0.
            if (track->editRate.numerator() != 0)
                out.duration = static_cast<double>(track->range.length) *
                               static_cast<double>(track->editRate.denominator()) /
                               static_cast<double>(track->editRate.numerator());
        } else if (stats) {
            // No such track: the size of the whole source is used, and the length stays 0.
            out.width = stats->rect().width;
            out.height = stats->rect().height;
        }
        const std::string sourceFile = source->fileName();
        const std::string file = track ? trackFile(sourceFile, *track) : sourceFile;
        // A source marked offline counts as missing even if its file exists, and a path that names
        // a folder is not accepted as media.
        if (!source->isOnline() || file.empty() || !isFile(file)) {
            // An offline source that names no file stays silent, since there is no name to report.
            if (source->isOnline() || !file.empty())
                note("the media file " + (file.empty() ? sourceFile : file) +
                     " is missing; it is rendered as black or silence of its recorded size and length");
            return out;
        }
        out.kind = MediaSource::File;
        out.path = file;
        // The track number counts streams only within the source's own file. A recording folder's
        // track has a file to itself, so -1 asks for the first stream of the needed kind there.
        out.stream = file == sourceFile ? trackNumber : -1;
        return out;
    }

    // The channel of an item that a model parameter drives, for edge functions.
    EdgedValue* channelOf(Parameter<double> const* parameter) const
    {
        // Parameters are matched by address, not by name or value, so an edge modification must
        // refer to the very object that was registered.
        auto found = m_channels.find(parameter);
        return found == m_channels.end() ? nullptr : found->second;
    }

    // Attaches the media's edge modifications to the scene values they change. It relies on
    // m_channels, so it must run after the item's parameters are registered and before the map is
    // cleared.
    void edges(Media const& media)
    {
        for (int side = 0; side < 2; ++side) {
            for (auto const& group : media.edgeGroups(side == 0 ? EdgeModifiable::Left : EdgeModifiable::Right)) {
                for (auto const& modification : group.modifications) {
                    EdgedValue* channel = channelOf(modification.parameter().get());
                    if (!channel) {
                        note("an edge modification of a parameter that is not drawn is left out");
                        continue;
                    }
                    EdgeFunction edge;
                    edge.side = side == 0 ? EdgeFunction::Left : EdgeFunction::Right;
                    // Group lengths are in project ticks: 15 ticks at 30 a second become 0.5
                    // seconds.
                    edge.length = seconds(group.length);
                    EdgeModFunc const& function = modification.function();
                    const std::string name = function.name();
                    // The kind is chosen by the function's name. A name not in this chain is
                    // skipped without a note, and its value keeps its keyframes alone.
                    if (name == "FadeInFunc")
                        edge.kind = EdgeFunction::FadeIn;
                    else if (name == "FadeOutFunc")
                        edge.kind = EdgeFunction::FadeOut;
                    else if (name == "MixerXSlideIn")
                        edge.kind = EdgeFunction::XSlideIn;
                    else if (name == "MixerXSlideOut")
                        edge.kind = EdgeFunction::XSlideOut;
                    else if (name == "MixerYSlideIn")
                        edge.kind = EdgeFunction::YSlideIn;
                    else if (name == "MixerYSlideOut")
                        edge.kind = EdgeFunction::YSlideOut;
                    else if (name == "Rotate")
                        edge.kind = EdgeFunction::Rotate;
                    else
                        continue;
                    // Only this type carries an angle and only the next one a number of turns; for
                    // the other kinds both fields stay 0.
                    if (auto const* slide = dynamic_cast<MixerYSlideInFunc const*>(&function))
                        edge.angle = slide->angle();
                    if (auto const* rotate = dynamic_cast<RotateFunc const*>(&function))
                        edge.rotations = rotate->numRotations();
                    // The order is kept: left edges come before right ones, and within a side they
                    // follow the model.
                    channel->edges.push_back(edge);
                }
            }
        }
    }

    // The media's own time (parameter ticks) for a timeline time in ticks.
    static std::function<double(double)> mediaTime(Ptr<Media> const& media, double offsetTicks)
    {
        // With a start of 60, an offset of 30 and a scalar of 2, timeline tick 100 becomes (100 -
        // 90) * 2 = 20 in the media. Start and scalar are read once here, so later changes to the
        // media do not reach the function.
        const double start = static_cast<double>(media->range().start) + offsetTicks;
        const double scalar = media->scalar();
        return [start, scalar](double ticks) { return (ticks - start) * scalar; };
    }

    // Builds one item and appends it to the track. offsetTicks moves the media from the time of
    // its enclosing group or unified media to the timeline, and is 0 for media placed directly on
    // a visual track.
    void visualMedia(Ptr<VisualMedia> const& media, double offsetTicks, VisualTrack& track)
    {
        // Drops what the track's transform or an earlier item registered, so that an edge
        // modification can reach only this item's values.
        m_channels.clear();
        VisualItem item;
        const Range<long long> range = media->range();
        item.name = media->kind();
        item.start = seconds(range.start) + seconds(static_cast<long long>(offsetTicks));
        item.duration = seconds(range.length);
        item.mediaStart = seconds(media->mediaRange().start);
        item.speed = media->scalar();
        const auto local = mediaTime(media, offsetTicks);
        // The order of kinds matters only for which source fields are filled; time, speed,
        // opacity, crops and transform are shared by all of them.
        if (auto const file = boost::dynamic_pointer_cast<VMFile const>(media)) {
            item.source = mediaSource(file->source(), file->trackNumber());
        } else if (auto const image = boost::dynamic_pointer_cast<IMFile const>(media)) {
            item.source = mediaSource(image->source(), static_cast<int>(image->trackNumber()));
            item.still = true;
        } else if (auto const box = boost::dynamic_pointer_cast<TextBox const>(media)) {
            item.kind = VisualItem::TextBox;
            item.boxWidth = box->width();
            item.boxHeight = box->height();
            auto text = box->text();
            const double secondsPerTick = m_secondsPerTick;
            // Text cannot go through animated(), which handles numbers, so the same pattern is
            // repeated: captured by value, with an empty string when evaluation throws.
            item.text = Animated<std::string>(
                [text, local, secondsPerTick](double time) -> std::string {
                    try {
                        return text->valueAtTime(local(time / secondsPerTick));
                    } catch (...) {
                        return std::string();
                    }
                },
                std::string());
        } else if (boost::dynamic_pointer_cast<ImageTransition const>(media)) {
            // A transition has no source of its own; its place on the track says which pictures it
            // joins.
            item.kind = VisualItem::Transition;
        } else {
            // Returning here leaves the whole item out, so its effects and edge modifications are
            // not noted either.
            note("callouts are not drawn: nothing defines the look of their vector shapes");
            return;
        }
        item.opacity.value = animated(media->opacityParam(), local, 1.0);
        // animated() does not register what it builds, unlike vector(), so opacity is entered by
        // hand; without this, fades on it would be reported as not drawn.
        m_channels[media->opacityParam().get()] = &item.opacity;
        vector(media->sourceCropParam(), local,
               {&item.sourceCrop.sides[0], &item.sourceCrop.sides[1], &item.sourceCrop.sides[2],
                &item.sourceCrop.sides[3]},
               {0, 0, 0, 0});
        vector(media->geometryCropParam(), local,
               {&item.geometryCrop.sides[0], &item.geometryCrop.sides[1], &item.geometryCrop.sides[2],
                &item.geometryCrop.sides[3]},
               {0, 0, 0, 0});
        transform(*media, local, item.transform);
        if (!media->effects().empty())
            note("effects are not drawn: nothing defines their look");
        // Comes after opacity, crops and transform, because only values registered by then can be
        // found.
        edges(*media);
        // The map points into the local item, which is moved away next; clearing it first leaves
        // no stale addresses behind.
        m_channels.clear();
        track.items.push_back(std::move(item));
    }

    // Adds the sound of a media file, and its captions, to the scene. Other kinds of audio media
    // are left out without a note. The pan is passed in because it belongs to the track and runs
    // on timeline time, not on the media's.
    void audioMedia(Ptr<AudioMedia> const& media, double offsetTicks, Animated<double> const& pan)
    {
        auto const file = boost::dynamic_pointer_cast<AMFile const>(media);
        if (!file)
            return;
        m_channels.clear();
        AudioItem item;
        const Range<long long> range = file->range();
        item.name = file->kind();
        item.source = mediaSource(file->source(), static_cast<int>(file->trackNumber()));
        for (unsigned channel : file->channels())
            item.channels.push_back(static_cast<int>(channel));
        item.start = seconds(range.start) + seconds(static_cast<long long>(offsetTicks));
        item.duration = seconds(range.length);
        item.mediaStart = seconds(file->mediaRange().start);
        item.speed = file->scalar();
        item.gain = file->gainAttr() ? file->gainAttr()->value() : 1.0;
        const auto local = mediaTime(file, offsetTicks);
        item.volume.value = animated(file->volumeParam(), local, 1.0);
        item.pan = pan;
        // The item goes into the scene before its volume is registered, so the address is that of
        // its final place. It holds until the next push_back may move the vector, and the map is
        // cleared before that.
        m_scene.audio.push_back(std::move(item));
        m_channels[file->volumeParam().get()] = &m_scene.audio.back().volume;
        edges(*file);
        m_channels.clear();
        // Captions carried by a sound get the same place and the same local time as the sound
        // itself.
        captionsOf(file->captionsParam(), local, seconds(range.start) + seconds(static_cast<long long>(offsetTicks)),
                   seconds(range.length));
    }

    void captionsOf(Ptr<LeftParameter<CaptionData>> const& param, std::function<double(double)> const& local,
                    double start, double duration)
    {
        // Without keyframes there is no text to show, so no caption is added; this also keeps the
        // count in the final note to captions that have content.
        if (!param || param->keyframeTimes()->empty())
            return;
        CaptionItem caption;
        caption.start = start;
        caption.duration = duration;
        const double secondsPerTick = m_secondsPerTick;
        caption.content = Animated<CaptionText>(
            [param, local, secondsPerTick](double time) {
                CaptionText text;
                try {
                    // If this throws, the fields below are not touched and the caption is empty
                    // text at the bottom for that moment.
                    const CaptionData data = param->valueAtTime(local(time / secondsPerTick));
                    text.text = data.text;
                    text.position = data.position == CaptionData::Top ? CaptionText::Top : CaptionText::Bottom;
                } catch (...) {
                }
                return text;
            },
            CaptionText());
        m_scene.captions.push_back(std::move(caption));
    }

    // The media of a generic track (and of a group's mixer, at the group's
    // place): pictures on a track of their own, sound, captions.
    void genericTrack(Track const& track, double offsetTicks, int depth)
    {
        VisualTrack visual;
        visual.name = "generic";
        for (auto const& media : track.medias()) {
            // Each media takes the first branch its type matches, and a kind that matches none is
            // passed over.
            if (auto const v = boost::dynamic_pointer_cast<VisualMedia const>(media)) {
                visualMedia(v, offsetTicks, visual);
            } else if (auto const a = boost::dynamic_pointer_cast<AudioMedia const>(media)) {
                // A generic track has no pan of its own here, so its sound is centred.
                audioMedia(a, offsetTicks, Animated<double>(0.0));
            } else if (auto const caption = boost::dynamic_pointer_cast<Caption const>(media)) {
                const Range<long long> range = caption->range();
                captionsOf(caption->captionData(), mediaTime(caption, offsetTicks),
                           seconds(range.start) + seconds(static_cast<long long>(offsetTicks)), seconds(range.length));
            } else if (auto const unified = boost::dynamic_pointer_cast<UnifiedMedia const>(media)) {
                // The two parts keep their places relative to the unified media's start.
                long long first = unified->range().start;
                if (unified->audio())
                    first = std::min(first, unified->audio()->range().start);
                if (unified->visual())
                    first = std::min(first, unified->visual()->range().start);
                // If the unified media starts at 100 and its parts at 0 and 10, first is 0 and the
                // offset 100, which puts the parts at 100 and 110. If the parts already start at
                // 100, first is 100 and nothing is added.
                const double offset = offsetTicks + static_cast<double>(unified->range().start - first);
                if (unified->visual())
                    visualMedia(unified->visual(), offset, visual);
                if (unified->audio())
                    audioMedia(unified->audio(), offset, Animated<double>(0.0));
            } else if (auto const group = boost::dynamic_pointer_cast<Group const>(media)) {
                // The depth limit bounds the recursion: groups are opened at depths 0 to 15, and a
                // group nested deeper adds nothing.
                if (group->mixer() && depth < 16)
                    for (auto const& inner : group->mixer()->tracks())
                        genericTrack(*inner, offsetTicks + static_cast<double>(group->range().start), depth + 1);
            }
        }
        // Tracks from groups were added during the loop, so they come before this one in the scene
        // and lie beneath it. A track with only sound or captions adds no empty visual track.
        if (!visual.items.empty())
            m_scene.tracks.push_back(std::move(visual));
    }

    // Only the x of the track's position is used, read directly in timeline ticks since a track
    // has no local time. A missing or failing position means centre.
    Animated<double> trackPan(AudioTrack const& track)
    {
        auto const position = track.positionParam();
        if (!position)
            return Animated<double>(0.0);
        const double secondsPerTick = m_secondsPerTick;
        return Animated<double>(
            [position, secondsPerTick](double time) {
                try {
                    return position->valueAtTime(time / secondsPerTick).x;
                } catch (...) {
                    return 0.0;
                }
            },
            0.0);
    }

private:
    Project const& m_project;
    Scene& m_scene;
    double m_secondsPerTick = 1.0 / 30;
    // From a model parameter to the scene value it drives, filled while one item is built. It owns
    // neither side, and its entries are good only while that item stays where it is.
    std::map<Parameter<double> const*, EdgedValue*> m_channels;
};

// Replaces every default of TextStyle, so whether captions are drawn is then the project's choice.
TextStyle styleOf(CaptionAttributes const& attributes)
{
    TextStyle style;
    auto colour = [](Color const& c) { return Rgba{c.red, c.green, c.blue, c.alpha}; };
    style.captionsEnabled = attributes.enabledAttr()->value();
    style.fontName = attributes.fontNameAttr()->value();
    style.fontSize = attributes.fontSizeAttr()->value();
    style.background = colour(attributes.backgroundColorAttr()->value());
    style.foreground = colour(attributes.foregroundColorAttr()->value());
    return style;
}

}  // namespace

Scene sceneFromProject(boost::shared_ptr<NqMediaLib::Project const> const& project)
{
    Scene scene;
    // No project gives an empty scene with the default size and rates, not an error.
    if (!project)
        return scene;
    const auto rate = project->editRate();
    if (rate.denominator() != 0)
        scene.defaultFrameRate = boost::rational_cast<double>(rate);
    // Name and inputs are set before the timeline is looked at, so a project without one still has
    // them.
    scene.name = projectName(*project);
    scene.inputs = sourceFiles(*project);
    auto const timeline = project->timeline();
    if (!timeline)
        return scene;
    SceneBuilder builder(*project, scene);
    // The parameters of mixers and tracks are already keyed in timeline ticks, so nothing is
    // converted.
    auto const timelineTime = [](double ticks) { return ticks; };

    // The mixer's size takes precedence; the timeline's own is used only when there is no visual
    // mixer.
    auto const mixer = timeline->visualMixer();
    auto const width = mixer ? mixer->attributeWidth() : timeline->attributeWidth();
    auto const height = mixer ? mixer->attributeHeight() : timeline->attributeHeight();
    // Kept as the project has it, truncated: the exporter refuses a size it
    // cannot make into a movie.
    scene.canvasWidth = NqMediaLib::wholePixels(width->value(), "the project's width");
    scene.canvasHeight = NqMediaLib::wholePixels(height->value(), "the project's height");
    if (auto const attributes = timeline->captionAttributes())
        scene.style = styleOf(*attributes);
    if (mixer)
        builder.transform(*mixer, timelineTime, scene.transform);

    for (auto const& visualMixer : timeline->visualMixers()) {
        // The tracks of the other mixers are still added below; it is only their transform and
        // size that go unused.
        if (visualMixer != mixer)
            builder.note("only the last visual mixer's camera and transform are used");
        for (auto const& track : visualMixer->tracks()) {
            auto const visual = boost::dynamic_pointer_cast<NqMediaLib::VisualTrack const>(track);
            if (!visual)
                continue;
            VisualTrack sceneTrack;
            sceneTrack.name = visual->identAttribute()->value();
            builder.transform(*visual, timelineTime, sceneTrack.transform);
            for (auto const& media : visual->mediasOfKind<NqMediaLib::VisualMedia>())
                builder.visualMedia(media, 0.0, sceneTrack);
            // Added even when empty, in the model's order, which is the drawing order from the
            // bottom up.
            scene.tracks.push_back(std::move(sceneTrack));
        }
    }
    for (auto const& audioMixer : timeline->audioMixers()) {
        const unsigned rateValue = audioMixer->sampleRateAttr()->value();
        const unsigned channels = audioMixer->numChannelsAttr()->value();
        // Zero means not set and keeps the earlier value, at first 44100 Hz and two channels. With
        // several audio mixers the last one that sets a value decides it.
        if (rateValue > 0)
            scene.audioSampleRate = static_cast<int>(rateValue);
        if (channels > 0)
            scene.audioChannels = static_cast<int>(channels);
        for (auto const& track : audioMixer->tracks()) {
            auto const audio = boost::dynamic_pointer_cast<NqMediaLib::AudioTrack const>(track);
            if (!audio)
                continue;
            // Made once and copied into each item, so all sound on the track follows the same
            // position.
            const Animated<double> pan = builder.trackPan(*audio);
            for (auto const& media : audio->mediasOfKind<NqMediaLib::AudioMedia>())
                builder.audioMedia(media, 0.0, pan);
        }
    }
    // Comes after the visual mixers, so pictures from generic tracks are drawn above theirs.
    for (auto const& generic : timeline->genericMixers())
        for (auto const& track : generic->tracks())
            builder.genericTrack(*track, 0.0, 0);
    // Captions are off unless the project turns them on: a project with
    // captions that are off is told so, rather than look like captions that
    // failed to draw.
    if (!scene.style.captionsEnabled && !scene.captions.empty()) {
        // Counts caption items, not their keyframes: one item whose text changes five times is
        // reported as "1 caption is".
        const size_t count = scene.captions.size();
        builder.note(std::to_string(count) + (count == 1 ? " caption is" : " captions are") +
                     " not drawn: the timeline's captions are off (the entry \"captionsEnabled\" with the value "
                     "\"1\" in its CaptionAttributes turns them on)");
    }
    return scene;
}

}  // namespace NqRenderLib
