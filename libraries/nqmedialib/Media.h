#pragma once

#include "NqMediaLib/src/model/Identified.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "NqMediaLib/src/model/Range.h"
#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/Cloneable.h"
#include "libraries/nqmedialib/EdgeModification.h"
#include "libraries/nqmedialib/Effect.h"
#include "libraries/nqmedialib/LazyShared.h"
#include "libraries/nqmedialib/NqObject.h"
#include "libraries/nqmedialib/Parametric.h"
#include "libraries/nqmedialib/SubProject.h"
#include "libraries/nqmedialib/Subject.h"
#include "libraries/nqmedialib/Transformer.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>
#include <vector>

namespace NqMediaLib {

class Track;
template <class T> class InterpolatingParam;

// A cloneable object that is told about each copy of it once the copy is
// held by a shared pointer.
template <class T> class DecoratedCloneable : public Cloneable {
public:
    ~DecoratedCloneable() override = default;
    Cloneable* clone() const override = 0;
    virtual void setupSharedClone(boost::shared_ptr<T> clone) = 0;
};

// The base of everything a track holds.
//
// Times: a media uses a stretch of its content, its media range (start and
// length in ticks of the content, "mediaStart" and "mediaDuration" in a
// project file), and plays it at its scalar (a speed: 2 plays twice as fast).
// On its track it starts at start() and lasts the media range's length
// divided by the scalar, rounded to the nearest tick: range() gives both.
// Its parameters are keyed in the media's own time, ticks from its start on
// the track multiplied by the scalar (toParameterTime; fromParameterTime
// divides).
//
// Every media has an ident (a name shown to the user), a table of contents
// (a step string parameter, no keyframes at first), metadata, effects and
// edge groups. A new media has no parent; AddMediaCmd places it on a track.
class Media : public SubProject,
              public Subject,
              public Parametric,
              public Identified,
              public Effectable,
              public EdgeModifiable,
              public DecoratedCloneable<Media>,
              public boost::enable_shared_from_this<Media> {
public:
    ~Media() override;

    std::string description() const override;

    boost::shared_ptr<Attribute<std::string>> identAttribute() override { return m_ident; }
    boost::shared_ptr<Attribute<std::string> const> identAttribute() const override { return m_ident; }
    boost::shared_ptr<Parameter<std::string> const> tocParam() const { return m_toc; }

    Range<long long> mediaRange() const;
    double scalar() const;
    // (start on the parent track, length on the track).
    Range<long long> range() const;
    long long start() const;
    // The track holding the media; empty while it has none.
    boost::weak_ptr<Track const> parent() const;

    // Edits. setScalar returns the previous scalar; it refuses a scalar that is
    // not a positive number, or one that makes the length leave the tick range
    // (ValueException<double>). The trims take ticks off the front or the end
    // of the media range (a negative amount lengthens it); a trim that would
    // make the length negative or leave the tick range raises
    // ValueException<long long>. New media are edited through ParentlessMedia.
    double setScalar(double scalar);
    void trimLeft(long long amount);
    void trimRight(long long amount);
    // For the commands that place media on tracks.
    void setParent(boost::weak_ptr<Track const> parent, long long start);
    void clearParent();

    // The media this one is linked with (a link joins two media both ways:
    // they are edited together), in the order linked; media that no longer
    // exist are left out.
    std::vector<boost::shared_ptr<Media const>> linkedMedia() const;
    // For LinkCmd: adds or takes out one side of a link.
    void addLink(boost::shared_ptr<Media const> other);
    void removeLink(boost::shared_ptr<Media const> other);

    double toParameterTime(boost::shared_ptr<ParameterInterface const> parameter, double time) const override;
    double fromParameterTime(boost::shared_ptr<ParameterInterface const> parameter, double time) const override;
    std::unique_ptr<ParameterVector> parameterVector() const override;

    boost::weak_ptr<ThreadSafe const> projectMutex() const override { return m_handle; }
    void generateMetaDataMap() const override;
    MetaDataMap* metaDataPtr() const override { return m_metaData; }
    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions& options, int depth) const override;

    void setupSharedClone(boost::shared_ptr<Media>) override {}

    // The kind's element name ("VMFile", "AMFile", ...).
    virtual std::string kind() const { return "Media"; }

protected:
    Media(boost::weak_ptr<ThreadSafe const> handle, Range<long long> const& mediaRange);
    // A deep copy (own attributes, parameters, effects) without a parent.
    Media(Media const& other);
    // The parameters the media owns, for parameterVector.
    virtual void collectParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const;
    boost::weak_ptr<ThreadSafe const> handle() const { return m_handle; }

private:
    long long scaledLength(long long length, double scalar) const;

    boost::weak_ptr<ThreadSafe const> m_handle;
    boost::shared_ptr<Attribute<std::string>> m_ident;
    boost::shared_ptr<LeftParameter<std::string>> m_toc;
    Range<long long> m_mediaRange;
    double m_scalar = 1.0;
    long long m_start = 0;
    boost::weak_ptr<Track const> m_parent;
    std::vector<boost::weak_ptr<Media const>> m_links;
    mutable MetaDataMap* m_metaData = nullptr;
};

// A media that sounds: it has a volume (an interpolating factor, 1 at first).
class AudioMedia : public Media {
public:
    ~AudioMedia() override;
    boost::shared_ptr<InterpolatingParam<double> const> volumeParam() const;

protected:
    AudioMedia(boost::weak_ptr<ThreadSafe const> handle, Range<long long> const& mediaRange);
    AudioMedia(AudioMedia const& other);
    void collectParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const override;

private:
    LazyShared<InterpolatingParam<double>> m_volume;  // made when first asked for
};

// A media that is seen: its opacity (0 to 1, 1 at first), two crops (left,
// top, right, bottom, as fractions of the picture; 0 at first): the source
// crop cuts the picture before it is transformed, the geometry crop after;
// and its transform (the Transformer base).
class VisualMedia : public Media, public Transformer {
public:
    ~VisualMedia() override;
    boost::shared_ptr<InterpolatingParam<double> const> opacityParam() const;
    boost::shared_ptr<VectorParam const> sourceCropParam() const;
    boost::shared_ptr<VectorParam const> geometryCropParam() const;

protected:
    VisualMedia(boost::weak_ptr<ThreadSafe const> handle, Range<long long> const& mediaRange);
    VisualMedia(VisualMedia const& other);
    void collectParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const override;

private:
    // Each made when first asked for: most pictures keep the defaults.
    LazyShared<InterpolatingParam<double>> m_opacity;
    LazyShared<VectorParam> m_sourceCrop;
    LazyShared<VectorParam> m_geometryCrop;
};

// The check-and-edit view on a media that is not on a track yet: making it
// and every edit through it first check that the media has no parent, and
// raise ValueException<shared_ptr<Media>> "trying to edit parented media like
// a parentless media" when it has one.
class ParentlessMedia {
public:
    explicit ParentlessMedia(boost::shared_ptr<Media> media);

    void assertParentless() const;
    double setScalar(double scalar);
    void trimLeft(long long amount);
    void trimRight(long long amount);

private:
    boost::shared_ptr<Media> m_media;
};

}  // namespace NqMediaLib
