#pragma once

#include "platform/nqmedialib/Attribute.h"
#include "platform/nqmedialib/Camera.h"
#include "platform/nqmedialib/Parametric.h"
#include "platform/nqmedialib/Subject.h"
#include "platform/nqmedialib/SubProject.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>
#include <vector>

namespace NqMediaLib {

// A track of a generic mixer: a holder of media of several kinds, with metadata.
class Track : public SubProject, public Subject, public boost::enable_shared_from_this<Track> {
public:
    static boost::shared_ptr<Track> create(boost::weak_ptr<ThreadSafe const> threadSafe);
    ~Track() override;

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
    std::vector<boost::shared_ptr<Track> > tracks() const;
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
    std::vector<boost::shared_ptr<Track> > m_tracks;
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

private:
    AudioMixer(boost::weak_ptr<ThreadSafe const> handle, unsigned int sampleRate, unsigned int bitDepth,
               unsigned int numChannels);

    boost::shared_ptr<Attribute<unsigned int> > m_sampleRate;
    boost::shared_ptr<Attribute<unsigned int> > m_bitDepth;
    boost::shared_ptr<Attribute<unsigned int> > m_numChannels;
};

// The mixer of a timeline's picture: its size in pixels, the camera that looks
// at it and its visual tracks (the first track is drawn at the back). Its
// camera parameters are keyed in timeline time.
class VisualMixer : public Mixer, public Parametric {
public:
    static boost::shared_ptr<VisualMixer> create(boost::weak_ptr<ThreadSafe const> handle, float width, float height);
    ~VisualMixer() override;

    boost::shared_ptr<Attribute<float> const> attributeWidth() const { return m_width; }
    boost::shared_ptr<Attribute<float> const> attributeHeight() const { return m_height; }
    CameraParameters const& camera() const { return m_camera; }
    boost::shared_ptr<VectorParam const> eyePositionParam() const { return m_camera.eyePositionParam(); }
    boost::shared_ptr<VectorParam const> eyeLookAtPositionParam() const { return m_camera.eyeLookAtPositionParam(); }
    boost::shared_ptr<VectorParam const> eyeUpVectorParam() const { return m_camera.eyeUpVectorParam(); }
    boost::shared_ptr<InterpolatingParam<float> const> fovParam() const { return m_camera.fovParam(); }
    boost::shared_ptr<InterpolatingParam<float> const> nearClipDistanceParam() const
    {
        return m_camera.nearClipDistanceParam();
    }
    boost::shared_ptr<InterpolatingParam<float> const> farClipDistanceParam() const
    {
        return m_camera.farClipDistanceParam();
    }

    std::unique_ptr<ParameterVector> parameterVector() const override;
    void xmlName(XMLOptions& options) const override;

private:
    VisualMixer(boost::weak_ptr<ThreadSafe const> handle, float width, float height);

    boost::shared_ptr<Attribute<float> > m_width;
    boost::shared_ptr<Attribute<float> > m_height;
    CameraParameters m_camera;
};

} // namespace NqMediaLib
