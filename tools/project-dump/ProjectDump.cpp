/*
 * Prints a parsed project as indented text for reading or comparing. run() turns the arguments
 * into a parser and its file handlers, and dumpParse() parses, prints the model and then the
 * symbol table. The model is walked from the sources to the timeline and down through mixers,
 * tracks and medias, with groups leading back to mixers. One Labels object goes along and records
 * a name for each object by its address. The walk is made twice, first into a discarded string, so
 * that a reference can name an object printed further down.
 */
#include "tools/project-dump/ProjectDump.h"

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "NqMediaLib/src/model/XMLRepresentation.h"
#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/CaptionAttributes.h"
#include "libraries/nqmedialib/Effect.h"
#include "libraries/nqmedialib/MediaFileStats.h"
#include "libraries/nqmedialib/Medias.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/ScreenMetaData.h"
#include "libraries/nqmedialib/Source.h"
#include "libraries/nqmedialib/Timeline.h"
#include "libraries/nqmedialib/VMFile.h"
#include "libraries/nqmedialib/VectorParam.h"

#include <boost/rational.hpp>

#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <typeinfo>

namespace ProjectDump {

using namespace NqMediaLib;

namespace {

// Serves both parser callbacks from fixed answers and prints each call as it happens. Parsing
// precedes the dump, so these lines stand above the project. The stream is held by reference and
// must outlive the object.
class Handlers : public MissingFileHandler, public ChangedFileHandler {
public:
    Handlers(std::ostream& out, std::string missing, std::string changed)
        : m_out(out), m_missing(std::move(missing)), m_changed(std::move(changed))
    {
    }

    std::string handleMissingFile(std::string const& path) override
    {
        m_out << "handleMissingFile \"" << path << "\"\n";
        // One replacement path serves all missing files. The word "none" becomes an empty string.
        return m_missing == "none" ? std::string() : m_missing;
    }

    bool handleChangedFile(std::string const& path, MediaFileStats const* recorded,
                           MediaFileStats const* current) override
    {
        // Either set of statistics may be null and then counts as 0 tracks.
        m_out << "handleChangedFile \"" << path << "\" recorded tracks "
              << (recorded ? recorded->trackStats().size() : 0) << ", current tracks "
              << (current ? current->trackStats().size() : 0) << "\n";
        // "refuse" gives false. run() does not register this handler for "error", so that word
        // needs no case here.
        return m_changed == "accept";
    }

private:
    std::ostream& m_out;
    std::string m_missing;
    std::string m_changed;
};

// boost::rational keeps its values in lowest terms, so a rate built as 60/2 prints as "30/1".
std::string rationalText(boost::rational<std::uint32_t> const& value)
{
    return std::to_string(value.numerator()) + "/" + std::to_string(value.denominator());
}

std::string rectText(Rect<int> const& rect)
{
    std::ostringstream out;
    out << "(" << rect.x << "," << rect.y << "," << rect.width << "," << rect.height << ")";
    return out.str();
}

// The second number is the length, not the end: a range from 30 to 90 prints as "(30,60)".
std::string rangeText(Range<long long> const& range)
{
    return "(" + std::to_string(range.start) + "," + std::to_string(range.length) + ")";
}

void dumpMetaData(std::ostream& out, std::string const& indent, SubProject const& owner)
{
    // An owner without a map and one with an empty map both print nothing.
    MetaDataMap const* const map = owner.metaDataPtr();
    if (!map)
        return;
    for (auto const& entry : *map)
        out << indent << "meta \"" << entry.first << "\" = \"" << entry.second->value() << "\"\n";
}

// Names the model objects so that the symbol table can refer to them.
struct Labels {
    // Keyed by address, so the model must stay alive while the names are in use. With several base
    // classes, one object can have a different address for each base, so a lookup must use a
    // pointer that converts to the address that was registered.
    std::map<void const*, std::string> names;
    // Number of the last name given out. dumpParse() resets it together with the map below.
    int screenMetaDataCount = 0;
    // Screen metadata is named where it is first printed, with its files.
    std::map<void const*, std::string> screenMetaData;

    std::string of(void const* object) const
    {
        // Uses find() because operator[] would add an empty name for an unknown object, and could
        // not be called from a const method.
        auto const found = names.find(object);
        return found == names.end() ? std::string("(not in the model)") : found->second;
    }
};

void dumpScreenMetaData(std::ostream& out, std::string const& indent, ScreenMetaData const& metaData)
{
    // StreamCount is the end mark of the enum and not a stream. Streams without a file are left
    // out.
    for (int stream = 0; stream < ScreenMetaData::StreamCount; ++stream) {
        ScreenMetaData::Stream const s = static_cast<ScreenMetaData::Stream>(stream);
        if (metaData.hasFile(s))
            out << indent << ScreenMetaData::streamName(s) << " \"" << metaData.file(s) << "\"\n";
    }
}

// The name of a screen metadata object, and its files where it is named first.
void dumpScreenMetaDataOf(std::ostream& out, std::string const& indent, ScreenMetaData const& metaData, Labels& labels)
{
    // The same object can be reached from a source's file and again from medias on the timeline.
    // Its files are listed at the first place, and later places show the name alone.
    auto const known = labels.screenMetaData.find(&metaData);
    if (known != labels.screenMetaData.end()) {
        out << indent << known->second << "\n";
        return;
    }
    // The counter is raised before use, so the first object is "ScreenMetaData#1".
    std::string const metaLabel = "ScreenMetaData#" + std::to_string(++labels.screenMetaDataCount);
    // Two maps are needed: this one says what the current pass has printed and is cleared between
    // the passes, while names keeps its entries for references.
    labels.screenMetaData[&metaData] = metaLabel;
    labels.names[&metaData] = metaLabel;
    out << indent << metaLabel << "\n";
    dumpScreenMetaData(out, indent + "  ", metaData);
}

// The general case. Strings and interpolators have overloads below, which the compiler prefers,
// and all three must be declared ahead of keyframesText().
template <class T> std::string valueText(T const& value)
{
    return xml_representation(value);
}

std::string valueText(std::string const& value)
{
    return "\"" + value + "\"";
}

// A keyframe may hold no interpolator, which prints as "none".
template <class T> std::string valueText(boost::shared_ptr<Interpolater<T>> const& interpolater)
{
    return interpolater ? interpolater->code() : std::string("none");
}

// "{time: value, ...}" of a parameter's keyframes, values in their XML text
// (strings quoted); for an interpolating parameter whose interpolators are
// not the untouched "{0: linr}", " interpolater {time: code, ...}" follows.
template <class T> std::string keyframesText(Parameter<T> const& parameter)
{
    std::string text = "{";
    // The times drive the loop, and each is looked up again for its value. String keyframes "a" at
    // 0 and "b" at 30 give {0: "a", 30: "b"}.
    boost::shared_ptr<std::vector<long long>> const times = parameter.keyframeTimes();
    for (std::size_t i = 0; i < times->size(); ++i)
        text += (i ? ", " : "") + std::to_string((*times)[i]) + ": " +
                valueText(parameter.keyframeAtTime((*times)[i])->value);
    text += "}";
    // Decided at compile time, so types that cannot be blended have no interpolator part. For the
    // others the function calls itself on the parameter that holds the interpolators.
    if constexpr (Blendable<T>::value) {
        if (auto const interpolaters = parameter.interpolaterParam()) {
            std::string const codes = keyframesText(*interpolaters);
            // The comparison is exact: a second keyframe, another time or another code makes the
            // interpolators appear.
            if (codes != "{0: linr}")
                text += " interpolater " + codes;
        }
    }
    return text;
}

template <class T>
void dumpParameter(std::ostream& out, std::string const& indent, std::string const& owner,
                   Parameter<T> const& parameter, Labels& labels)
{
    // Names the parameter before printing it, as the symbol table and edge modifications refer to
    // parameters by address. A name reads like its owner's label, a dot and the ident.
    labels.names[&parameter] = owner + "." + parameter.ident();
    out << indent << parameter.ident() << " " << keyframesText(parameter) << "\n";
}

// One line: the dimensions' keyframes separated by " | ".
void dumpVector(std::ostream& out, std::string const& indent, std::string const& owner, VectorParam const& vector,
                Labels& labels)
{
    out << indent << vector.name();
    for (int i = 0; i < vector.numDimensions(); ++i) {
        // The dimensions are named one by one. The vector itself gets no name, so a reference has
        // to point to a dimension.
        labels.names[vector.at(i).get()] = owner + "." + vector.at(i)->ident();
        out << (i ? " | " : " ") << keyframesText(*vector.at(i));
    }
    out << "\n";
}

// A vector whose dimensions still hold only their default at time 0 with the
// linear interpolator.
bool untouched(VectorParam const& vector)
{
    // Compares the printed form, so one test covers values, times, extra keyframes and
    // interpolators, as a changed interpolator adds text after the brace. A default value written
    // out explicitly in the project file still counts as untouched.
    for (int i = 0; i < vector.numDimensions(); ++i)
        if (keyframesText(*vector.at(i)) != "{0: " + xml_representation(vector.defaultAt(i)) + "}")
            return false;
    return true;
}

// The crops and the transform of a picture, each only when a file changed it.
void dumpVectorsIfTouched(std::ostream& out, std::string const& indent, std::string const& owner,
                          std::vector<boost::shared_ptr<VectorParam const>> const& vectors, Labels& labels)
{
    // Untouched vectors print nothing but still have their dimensions named. Without that, an edge
    // modification or symbol pointing to one would show as "(not in the model)".
    for (auto const& vector : vectors)
        if (!untouched(*vector))
            dumpVector(out, indent, owner, *vector, labels);
        else
            for (int i = 0; i < vector->numDimensions(); ++i)
                labels.names[vector->at(i).get()] = owner + "." + vector->at(i)->ident();
}

// The order of this list is the order of the printed lines.
std::vector<boost::shared_ptr<VectorParam const>> transformVectors(Transformer const& transformer)
{
    return {transformer.translation(), transformer.rotation(), transformer.shear(), transformer.scale(),
            transformer.anchor()};
}

void dumpCamera(std::ostream& out, std::string const& indent, std::string const& owner, CameraParameters const& camera,
                Labels& labels)
{
    // Unlike a transform, the camera is printed in full even when it holds nothing but defaults.
    dumpVector(out, indent, owner, *camera.eyePositionParam(), labels);
    dumpVector(out, indent, owner, *camera.eyeLookAtPositionParam(), labels);
    dumpVector(out, indent, owner, *camera.eyeUpVectorParam(), labels);
    dumpParameter<float>(out, indent, owner, *camera.fovParam(), labels);
    dumpParameter<float>(out, indent, owner, *camera.nearClipDistanceParam(), labels);
    dumpParameter<float>(out, indent, owner, *camera.farClipDistanceParam(), labels);
}

// Declared ahead because the calls form a circle: a mixer prints its tracks, a track its medias,
// and a group media its own mixer.
void dumpMixer(std::ostream& out, std::string const& indent, Mixer const& mixer, std::string const& label,
               Labels& labels);

void dumpTimeline(std::ostream& out, Timeline const& timeline, Labels& labels)
{
    out << "Timeline width " << xml_representation(timeline.attributeWidth()->value()) << " height "
        << xml_representation(timeline.attributeHeight()->value()) << "\n";
    CaptionAttributes const& captions = *timeline.captionAttributes();
    out << "  CaptionAttributes enabled " << captions.enabledAttr()->value() << " fontName \""
        << captions.fontNameAttr()->value() << "\" fontSize " << captions.fontSizeAttr()->value() << " background "
        << captions.backgroundColorAttr()->value() << " foreground " << captions.foregroundColorAttr()->value()
        << " lang " << captions.languageAttr()->value() << "\n";
    dumpMetaData(out, "  ", timeline);
    dumpCamera(out, "  ", "Timeline", timeline.camera(), labels);
    dumpParameter<std::string>(out, "  ", "Timeline", *timeline.tocParam(), labels);
    std::vector<boost::shared_ptr<Mixer const>> const mixers = timeline.mixers();
    // Labels grow by one part at each level from here, for example "Mixer[0].Track[1].Media[2]".
    // The indices count from 0 in the order the model returns the objects.
    for (std::size_t i = 0; i < mixers.size(); ++i)
        dumpMixer(out, "  ", *mixers[i], "Mixer[" + std::to_string(i) + "]", labels);
}

void dumpMedia(std::ostream& out, std::string const& indent, Media const& media, std::string const& label,
               Labels& labels);

void dumpVectorNode(std::ostream& out, std::string const& indent, VectorNode const& node, std::string const& label,
                    Labels& labels)
{
    out << indent << "vectorNode \"" << node.kind() << "\"\n";
    for (auto const& parameter : node.stringParameters())
        dumpParameter<std::string>(out, indent + "  ", label, *parameter, labels);
    for (auto const& parameter : node.doubleParameters())
        dumpParameter<double>(out, indent + "  ", label, *parameter, labels);
    // Children extend the label, so the second child of the first child ends in
    // ".child[0].child[1]". The nodes themselves are not named, only their parameters.
    for (std::size_t i = 0; i < node.children().size(); ++i)
        dumpVectorNode(out, indent + "  ", *node.children()[i], label + ".child[" + std::to_string(i) + "]", labels);
}

// The parameters of an effect, by value type.
void dumpEffectParameters(std::ostream& out, std::string const& indent, std::string const& label, Effect const& effect,
                          Labels& labels)
{
    // The value type is known only at run time, so each one is tried in turn. A parameter of
    // another type shows its ident and keyframe count and gets no name. To print the values of a
    // further type, add a branch here.
    for (auto const& parameter : effect.parameters()) {
        if (auto const d = boost::dynamic_pointer_cast<Parameter<double> const>(parameter))
            dumpParameter<double>(out, indent, label, *d, labels);
        else if (auto const c = boost::dynamic_pointer_cast<Parameter<Color> const>(parameter))
            dumpParameter<Color>(out, indent, label, *c, labels);
        else if (auto const p = boost::dynamic_pointer_cast<Parameter<Point> const>(parameter))
            dumpParameter<Point>(out, indent, label, *p, labels);
        else if (auto const f = boost::dynamic_pointer_cast<Parameter<float> const>(parameter))
            dumpParameter<float>(out, indent, label, *f, labels);
        else if (auto const t = boost::dynamic_pointer_cast<Parameter<std::string> const>(parameter))
            dumpParameter<std::string>(out, indent, label, *t, labels);
        else
            out << indent << parameter->ident() << " (" << parameter->numKeyFrames() << " keyframes)\n";
    }
}

void dumpTrack(std::ostream& out, std::string const& indent, Track const& track, std::string const& label,
               Labels& labels)
{
    labels.names[&track] = label;
    // An audio track prints its position in any case, while a visual track prints its transform
    // vectors only where they were changed. A track that is neither gets a single generic line.
    if (auto const audio = dynamic_cast<AudioTrack const*>(&track)) {
        out << indent << label << " AudioTrack ident \"" << audio->identAttribute()->value() << "\"\n";
        dumpParameter<AudioPosition>(out, indent + "  ", label, *audio->positionParam(), labels);
    } else if (auto const visual = dynamic_cast<VisualTrack const*>(&track)) {
        out << indent << label << " VisualTrack ident \"" << visual->identAttribute()->value() << "\"\n";
        dumpVectorsIfTouched(out, indent + "  ", label, transformVectors(*visual), labels);
    } else {
        out << indent << label << " GenericTrack\n";
    }
    dumpMetaData(out, indent + "  ", track);
    // The medias come after the track's own parameters and metadata and are indented one step
    // further.
    std::vector<boost::shared_ptr<Media const>> const medias = track.medias();
    for (std::size_t i = 0; i < medias.size(); ++i)
        dumpMedia(out, indent + "  ", *medias[i], label + ".Media[" + std::to_string(i) + "]", labels);
}

void dumpMixer(std::ostream& out, std::string const& indent, Mixer const& mixer, std::string const& label,
               Labels& labels)
{
    labels.names[&mixer] = label;
    // The visual and audio kinds have attributes of their own to show. Any other mixer is
    // identified by its name.
    if (auto const visual = dynamic_cast<VisualMixer const*>(&mixer)) {
        out << indent << label << " VisualMixer width " << xml_representation(visual->attributeWidth()->value())
            << " height " << xml_representation(visual->attributeHeight()->value()) << "\n";
        dumpCamera(out, indent + "  ", label, visual->camera(), labels);
        dumpVectorsIfTouched(out, indent + "  ", label, transformVectors(*visual), labels);
    } else if (auto const audio = dynamic_cast<AudioMixer const*>(&mixer)) {
        out << indent << label << " AudioMixer sampleRate " << audio->sampleRateAttr()->value() << " bitDepth "
            << audio->bitDepthAttr()->value() << " numChannels " << audio->numChannelsAttr()->value() << "\n";
    } else {
        out << indent << label << " GenericMixer \"" << mixer.name() << "\"\n";
    }
    dumpMetaData(out, indent + "  ", mixer);
    std::vector<boost::shared_ptr<Track>> const tracks = mixer.tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i)
        dumpTrack(out, indent + "  ", *tracks[i], label + ".Track[" + std::to_string(i) + "]", labels);
}

void dumpMedia(std::ostream& out, std::string const& indent, Media const& media, std::string const& label,
               Labels& labels)
{
    labels.names[&media] = label;
    // Everything that belongs to this media is indented by this, including the mixer of a group
    // and the parts of a unified media.
    std::string const inner = indent + "  ";
    out << indent << label << " " << media.kind() << " range " << rangeText(media.range()) << " mediaRange "
        << rangeText(media.mediaRange()) << " scalar " << xml_representation(media.scalar()) << " ident \""
        << media.identAttribute()->value() << "\"\n";
    // This chain picks one branch for the details of a particular kind. The tests further down
    // stand alone, because one media can match several of them: an AMFile is tested there for its
    // volume and again for its captions.
    if (auto const file = dynamic_cast<AMFile const*>(&media)) {
        // The source's name is known even in the first pass, since dumpProject() handles the
        // source bin before the timeline.
        out << inner << "source " << labels.of(file->source().get()) << " track " << file->trackNumber()
            << " channels \"" << AMFile::channelsText(file->channels()) << "\" sampleRate "
            << file->sampleRateAttr()->value() << " bitDepth " << file->bitDepthAttr()->value() << " gain "
            << xml_representation(file->gainAttr()->value()) << "\n";
    } else if (auto const video = dynamic_cast<VMFile const*>(&media)) {
        out << inner << "source " << labels.of(video->source().get()) << " track " << video->trackNumber() << "\n";
        // If the source's own file already showed this object, just its name appears here.
        if (boost::shared_ptr<ScreenMetaData const> const metaData = video->screenMetaDataAttribute()->value())
            dumpScreenMetaDataOf(out, inner, *metaData, labels);
    } else if (auto const image = dynamic_cast<IMFile const*>(&media)) {
        out << inner << "source " << labels.of(image->source().get()) << " track " << image->trackNumber() << "\n";
    } else if (auto const callout = dynamic_cast<Callout const*>(&media)) {
        // A callout may have no vector node, which is stated in the output so that it differs from
        // a node without parameters.
        refcount_ptr<VectorNode const> const node = callout->vectorNode()->value();
        if (node)
            dumpVectorNode(out, inner, *node, label + ".vectorNode", labels);
        else
            out << inner << "vectorNode none\n";
    } else if (auto const box = dynamic_cast<TextBox const*>(&media)) {
        out << inner << "width " << xml_representation(box->width()) << " height " << xml_representation(box->height())
            << "\n";
    }
    dumpParameter<std::string>(out, inner, label, *media.tocParam(), labels);
    if (auto const sound = dynamic_cast<AudioMedia const*>(&media))
        dumpParameter<double>(out, inner, label, *sound->volumeParam(), labels);
    if (auto const file = dynamic_cast<AMFile const*>(&media))
        dumpParameter<CaptionData>(out, inner, label, *file->captionsParam(), labels);
    if (auto const picture = dynamic_cast<VisualMedia const*>(&media)) {
        dumpParameter<double>(out, inner, label, *picture->opacityParam(), labels);
        // A copy that can be changed: the two crops are put in front so that they print before the
        // transform.
        std::vector<boost::shared_ptr<VectorParam const>> vectors = transformVectors(*picture);
        vectors.insert(vectors.begin(), {picture->sourceCropParam(), picture->geometryCropParam()});
        dumpVectorsIfTouched(out, inner, label, vectors, labels);
    }
    if (auto const box = dynamic_cast<TextBox const*>(&media))
        dumpParameter<std::string>(out, inner, label, *box->text(), labels);
    if (auto const caption = dynamic_cast<Caption const*>(&media))
        dumpParameter<CaptionData>(out, inner, label, *caption->captionData(), labels);
    dumpMetaData(out, inner, media);
    // A linked media may stand later in the walk. Its name is then known only because the first
    // pass has recorded it.
    for (auto const& linked : media.linkedMedia())
        out << inner << "linked " << labels.of(linked.get()) << "\n";
    // Left groups come before right ones, whatever order the project file gave them.
    for (EdgeModifiable::Edge const edge : {EdgeModifiable::Left, EdgeModifiable::Right}) {
        for (EdgeModifiable::EdgeGroup const& group : media.edgeGroups(edge)) {
            out << inner << (edge == EdgeModifiable::Left ? "leftEdge" : "rightEdge") << " \"" << group.name
                << "\" length " << group.length << "\n";
            for (EdgeModification const& modification : group.modifications) {
                // The separating space is printed only along with settings, so a function without
                // any leaves no double space.
                std::string const settings = modification.function().settings();
                out << inner << "  " << modification.function().name() << (settings.empty() ? "" : " ") << settings
                    << " parameter " << labels.of(modification.parameter().get()) << "\n";
            }
        }
    }
    std::vector<boost::shared_ptr<Effect const>> const effects = media.effects();
    for (std::size_t i = 0; i < effects.size(); ++i) {
        std::string const effectLabel = label + ".Effect[" + std::to_string(i) + "]";
        // Named before its parameters are printed, which take this label as their owner's part.
        labels.names[effects[i].get()] = effectLabel;
        out << inner << "Effect \"" << effects[i]->name() << "\"\n";
        dumpEffectParameters(out, inner + "  ", effectLabel, *effects[i], labels);
        dumpMetaData(out, inner + "  ", *effects[i]);
    }
    // Closes the circle from mixer to media. The recursion ends at medias that are neither a group
    // nor a unified media.
    if (auto const group = dynamic_cast<Group const*>(&media))
        dumpMixer(out, inner, *group->mixer(), label + ".Mixer", labels);
    // Both parts are printed as full medias with labels of their own, so they can be the target of
    // links and symbols.
    if (auto const unified = dynamic_cast<UnifiedMedia const*>(&media)) {
        dumpMedia(out, inner, *unified->audio(), label + ".Audio", labels);
        dumpMedia(out, inner, *unified->visual(), label + ".Visual", labels);
    }
}

void dumpProject(std::ostream& out, Project const& project, Labels& labels)
{
    out << "Project editRate " << rationalText(project.editRate()) << "\n";
    // The bin comes first because medias on the timeline refer to its sources by name.
    boost::shared_ptr<SourceBin const> const bin = project.sourceBin();
    out << "SourceBin\n";
    dumpMetaData(out, "  ", *bin);
    std::vector<boost::shared_ptr<Source const>> const sources = bin->sources();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        Source const& source = *sources[i];
        std::string const label = "Source[" + std::to_string(i) + "]";
        labels.names[&source] = label;
        // The statistics are used without a test, so each source in the bin must have them.
        boost::shared_ptr<MediaFileStats const> const stats = source.stats();
        out << "  " << label << " " << (source.isOnline() ? "online" : "null") << " \"" << source.fileName()
            << "\" rect " << rectText(stats->rect()) << "\n";
        for (MediaFileStats::TrackStats const& track : stats->trackStats()) {
            out << "    track type " << static_cast<int>(track.type) << " range " << rangeText(track.range)
                << " editRate " << rationalText(track.editRate) << " trackRect " << rectText(track.trackRect)
                << " sampleRate " << rationalText(track.sampleRate) << " bitDepth " << track.bitDepth << " numChannels "
                << track.numChannels << " filename \"" << track.filename << "\" metaData [";
            // Joins the entries with "|" and puts none before the first: two entries "a" and "b"
            // give [a|b].
            for (std::size_t m = 0; m < track.metaData.size(); ++m)
                out << (m ? "|" : "") << track.metaData[m];
            out << "]\n";
        }
        dumpMetaData(out, "    ", source);
        for (auto const& file : source.medias<VMFile>()) {
            // Labelled by track number, not by position in the list, so the name matches the track
            // shown in the same line.
            std::string const fileLabel = label + ".VMFile[" + std::to_string(file->trackNumber()) + "]";
            labels.names[file.get()] = fileLabel;
            out << "    VMFile track " << file->trackNumber() << " range " << rangeText(file->mediaRange()) << "\n";
            // The walk reaches the sources first, so the files of shared screen metadata are
            // listed here and not under the timeline.
            if (boost::shared_ptr<ScreenMetaData const> const metaData = file->screenMetaDataAttribute()->value())
                dumpScreenMetaDataOf(out, "      ", *metaData, labels);
        }
    }
    dumpTimeline(out, *project.timeline(), labels);
}

// A template because the tables hold pointers to different types. An entry whose object the walk
// did not name is still printed, as "(not in the model)".
template <class Table> void dumpTable(std::ostream& out, char const* kind, Table const& table, Labels const& labels)
{
    for (auto const& entry : table)
        out << "  " << kind << " " << entry.first << " -> " << labels.of(entry.second.get()) << "\n";
}

void dumpSymbols(std::ostream& out, SymbolTable const& symbols, Labels const& labels)
{
    out << "Symbols\n";
    dumpTable(out, "source", symbols.sources(), labels);
    dumpTable(out, "media", symbols.media(), labels);
    dumpTable(out, "track", symbols.tracks(), labels);
    dumpTable(out, "parameter", symbols.parameters(), labels);
    dumpTable(out, "effect", symbols.effects(), labels);
    dumpTable(out, "screenMetaData", symbols.screenMetaData(), labels);
}

// Returns the exit code, so that run() can print the text and leave in one statement.
int usage(std::ostream& out)
{
    out << "usage: project-dump [--prefix DIR] [--missing none|error|PATH] [--changed accept|refuse|error] FILE\n";
    return 2;
}

}  // namespace

int run(std::vector<std::string> const& args, std::ostream& out)
{
    // Optional, so that an empty prefix given on purpose differs from no prefix at all.
    std::optional<std::string> prefix;
    std::string missing = "none";
    std::string changed = "accept";
    std::string file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const& arg = args[i];
        // An option in last place has no value, fails this test and then the next one because of
        // its leading dash, and so ends in the usage text. A second file name ends there too.
        if ((arg == "--prefix" || arg == "--missing" || arg == "--changed") && i + 1 < args.size()) {
            std::string const& value = args[++i];
            if (arg == "--prefix")
                prefix = value;
            else
                (arg == "--missing" ? missing : changed) = value;
        } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
            file = arg;
        } else {
            return usage(out);
        }
    }
    // The word for changed files must be one of three. For missing files, text other than "none"
    // and "error" is taken as a replacement path, so it only has to be non-empty.
    if (file.empty() || (changed != "accept" && changed != "refuse" && changed != "error") || missing.empty())
        return usage(out);

    // Declared before the parser, which is given its address, so that it is destroyed after it.
    Handlers handlers(out, missing, changed);
    // For "error" the parser gets a null handler, and no handler line is printed for that case.
    Parser parser(missing == "error" ? nullptr : &handlers, changed == "error" ? nullptr : &handlers);
    if (prefix)
        parser.setPathPrefix(*prefix);
    else
        parser.setPathPrefixesFor(file);
    return dumpParse(
        parser, [&file](Parser& p) { return p.parseProject(file); }, out);
}

// Returns 0 after a complete dump and 1 after an exception. The caller supplies the parsing step,
// and the parser must still be alive afterwards for its symbol table.
int dumpParse(Parser& parser, std::function<boost::shared_ptr<Project>(Parser&)> const& parse, std::ostream& out)
{
    try {
        boost::shared_ptr<Project> const project = parse(parser);
        Labels labels;
        if (project) {
            // A first pass names every object, so that links to objects
            // printed later name them too.
            std::ostringstream names;
            // The text of this pass is thrown away, and only the names it leaves in labels matter.
            dumpProject(names, *project, labels);
            // Without this, the second pass would take all screen metadata as printed and leave
            // out the files. The counter goes back as well: after two objects it stands at 2, and
            // the second pass would call them #3 and #4 instead of #1 and #2.
            labels.screenMetaData.clear();
            labels.screenMetaDataCount = 0;
            dumpProject(out, *project, labels);
        } else
            out << "no project\n";
        // Comes after the dump because it needs the names. Without a project the table is still
        // printed, with nothing to refer to, and the result is 0.
        dumpSymbols(out, *parser.symbolTable(), labels);
        return 0;
    } catch (ParserException const& error) {
        // Caught ahead of the general case so that the position in the project file is not lost.
        // Output written before the exception stays in the stream above this line.
        out << "error: " << error.what() << " (line " << error.line() << ", column " << error.column() << ")\n";
    } catch (std::exception const& error) {
        out << "error: " << error.what() << "\n";
    }
    return 1;
}

}  // namespace ProjectDump
