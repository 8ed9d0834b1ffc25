#pragma once

#include "NqMediaLib/src/model/Identified.h"
#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/Camera.h"
#include "libraries/nqmedialib/Parametric.h"
#include "libraries/nqmedialib/SubProject.h"
#include "libraries/nqmedialib/Subject.h"
#include "libraries/nqmedialib/Transformer.h"
#include "libraries/nqmedialib/Values.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>
#include <vector>

namespace NqMediaLib {

class Media;

// A track: its media ordered by their start on the track (media that start
// at the same time in the order added), with metadata. A generic mixer's
// tracks hold media of several kinds; audio and visual tracks below.
class Track : public SubProject, public Subject, public boost::enable_shared_from_this<Track> {
public:
    static boost::shared_ptr<Track> create(boost::weak_ptr<ThreadSafe const> threadSafe);
    ~Track() override;

    std::vector<boost::shared_ptr<Media const>> medias() const;
    int numMedias() const;
    // The media of kind T, in track order.
    template <class T> std::vector<boost::shared_ptr<T const>> mediasOfKind() const
    {
        std::vector<boost::shared_ptr<T const>> found;
        for (auto const& media : medias())
            if (auto const typed = boost::dynamic_pointer_cast<T const>(media))
                found.push_back(typed);
        return found;
    }

    // Edits, for AddMediaCmd: addMedia gives the media this track as parent and
    // its start (raises NqMediaLibException for a media that has a parent);
    // removeMedia takes it out and clears its parent.
    void addMedia(boost::shared_ptr<Media const> media, long long start);
    void removeMedia(boost::shared_ptr<Media const> media);

    boost::weak_ptr<ThreadSafe const> projectMutex() const override { return m_threadSafe; }
    void generateMetaDataMap() const override;
    MetaDataMap* metaDataPtr() const override { return m_metaData; }

    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions& options, int depth) const override;

protected:
    explicit Track(boost::weak_ptr<ThreadSafe const> threadSafe);

private:
    boost::weak_ptr<ThreadSafe const> m_threadSafe;
    mutable MetaDataMap* m_metaData = nullptr;
    std::vector<boost::shared_ptr<Media const>> m_medias;
};

// A track of an audio mixer: its ident (the name shown), and the position of
// its sound in space (an interpolating AudioPosition, (0,0,0) at first, keyed
// in timeline time). It holds audio media.
class AudioTrack : public Track, public Parametric, public Identified {
public:
    static boost::shared_ptr<AudioTrack> create(boost::weak_ptr<ThreadSafe const> handle);
    ~AudioTrack() override;

    boost::shared_ptr<Attribute<std::string>> identAttribute() override { return m_ident; }
    boost::shared_ptr<Attribute<std::string> const> identAttribute() const override { return m_ident; }
    boost::shared_ptr<InterpolatingParam<AudioPosition> const> positionParam() const;

    std::unique_ptr<ParameterVector> parameterVector() const override;
    void xmlName(XMLOptions& options) const override;

private:
    explicit AudioTrack(boost::weak_ptr<ThreadSafe const> handle);

    boost::shared_ptr<Attribute<std::string>> m_ident;
    boost::shared_ptr<InterpolatingParam<AudioPosition>> m_position;
};

// A track of a visual mixer: its ident and its transform (keyed in timeline
// time). It holds visual media; the first track is drawn at the back.
class VisualTrack : public Track, public Parametric, public Identified, public Transformer {
public:
    static boost::shared_ptr<VisualTrack> create(boost::weak_ptr<ThreadSafe const> handle);
    ~VisualTrack() override;

    boost::shared_ptr<Attribute<std::string>> identAttribute() override { return m_ident; }
    boost::shared_ptr<Attribute<std::string> const> identAttribute() const override { return m_ident; }

    std::unique_ptr<ParameterVector> parameterVector() const override;
    void xmlName(XMLOptions& options) const override;

private:
    explicit VisualTrack(boost::weak_ptr<ThreadSafe const> handle);

    boost::shared_ptr<Attribute<std::string>> m_ident;
};

// A mixer: an ordered list of tracks, with metadata. A generic mixer has a
// name and tracks that hold media of several kinds; the audio and visual
// mixers below hold their own kinds of tracks. Changes notify once; reads
// take the project's read lock.
class Mixer : public SubProject, public Subject, public boost::enable_shared_from_this<Mixer> {
public:
    static boost::shared_ptr<Mixer> create(boost::weak_ptr<ThreadSafe const> threadSafe, std::string const& name = "");
    ~Mixer() override;

    std::string const& name() const { return m_name; }

    // Inserts the track before position index; -1 (or any index past the end)
    // appends. Raises NqMediaLibException for an empty track, one already in
    // the mixer, or an index below -1.
    void insertTrack(boost::shared_ptr<Track> track, int index);
    // Takes the track out and returns the position it had; raises
    // NqMediaLibException when the track is not in the mixer.
    int removeTrack(boost::shared_ptr<Track const> track);
    std::vector<boost::shared_ptr<Track>> tracks() const;
    int numTracks() const;

    boost::weak_ptr<ThreadSafe const> projectMutex() const override { return m_threadSafe; }
    void generateMetaDataMap() const override;
    MetaDataMap* metaDataPtr() const override { return m_metaData; }

    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions& options, int depth) const override;

protected:
    Mixer(boost::weak_ptr<ThreadSafe const> threadSafe, std::string const& name);
    // Refuses a track of a kind the mixer does not hold.
    virtual void checkTrack(Track const& track) const;

private:
    boost::weak_ptr<ThreadSafe const> m_threadSafe;
    std::string m_name;
    mutable MetaDataMap* m_metaData = nullptr;
    std::vector<boost::shared_ptr<Track>> m_tracks;
};

// The mixer of a timeline's sound: its format (sample rate in hertz, bit depth,
// channel count; 0 until set) and audio tracks.
class AudioMixer : public Mixer {
public:
    static boost::shared_ptr<AudioMixer> create(boost::weak_ptr<ThreadSafe const> handle, unsigned int sampleRate,
                                                unsigned int bitDepth, unsigned int numChannels);
    ~AudioMixer() override;

    boost::shared_ptr<Attribute<unsigned int> const> sampleRateAttr() const { return m_sampleRate; }
    boost::shared_ptr<Attribute<unsigned int> const> bitDepthAttr() const { return m_bitDepth; }
    boost::shared_ptr<Attribute<unsigned int> const> numChannelsAttr() const { return m_numChannels; }

    void xmlName(XMLOptions& options) const override;

protected:
    void checkTrack(Track const& track) const override;  // audio tracks only

private:
    AudioMixer(boost::weak_ptr<ThreadSafe const> handle, unsigned int sampleRate, unsigned int bitDepth,
               unsigned int numChannels);

    boost::shared_ptr<Attribute<unsigned int>> m_sampleRate;
    boost::shared_ptr<Attribute<unsigned int>> m_bitDepth;
    boost::shared_ptr<Attribute<unsigned int>> m_numChannels;
};

// The mixer of a timeline's picture: its size in pixels, the camera that looks
// at it, its transform and its visual tracks (the first track is drawn at
// the back). Its parameters are keyed in timeline time.
class VisualMixer : public Mixer, public Parametric, public CameraParameters, public Transformer {
public:
    static boost::shared_ptr<VisualMixer> create(boost::weak_ptr<ThreadSafe const> handle, float width, float height);
    ~VisualMixer() override;

    boost::shared_ptr<Attribute<float> const> attributeWidth() const { return m_width; }
    boost::shared_ptr<Attribute<float> const> attributeHeight() const { return m_height; }
    // The camera parameters (also reached through the CameraParameters base).
    CameraParameters const& camera() const { return *this; }

    std::unique_ptr<ParameterVector> parameterVector() const override;
    void xmlName(XMLOptions& options) const override;

protected:
    void checkTrack(Track const& track) const override;  // visual tracks only

private:
    VisualMixer(boost::weak_ptr<ThreadSafe const> handle, float width, float height);

    boost::shared_ptr<Attribute<float>> m_width;
    boost::shared_ptr<Attribute<float>> m_height;
};

}  // namespace NqMediaLib
