#pragma once

#include "NqMediaLib/src/model/LeftParameter.h"
#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/Media.h"
#include "libraries/nqmedialib/RefCounter.h"
#include "libraries/nqmedialib/Values.h"
#include "libraries/nqmedialib/VectorNode.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <istream>
#include <set>
#include <string>

// The kinds of media besides the screen video (VMFile.h).
namespace NqMediaLib {

class Mixer;
class Source;

// A stretch of one audio track of a source. Its channels are the set of the
// source track's channels it uses. Text form of the channel list (the
// "channelNumber" attribute of a project file): channel numbers in decimal
// separated by blanks, "0 1"; the empty text is the empty set (all channels).
// Its attributes: sample rate and bit depth (0 until set), gain (a factor,
// 1). Its parameters: volume (AudioMedia), captions (a step CaptionData
// parameter, no keyframes at first), the table of contents.
class AMFile : public AudioMedia {
public:
    AMFile(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle,
           boost::shared_ptr<Source const> source, unsigned int trackNumber, std::set<unsigned int> const& channels);
    ~AMFile() override;

    // Reads a channel list (above) to the end of the stream; raises
    // ValueException<std::string> for any other text.
    static std::set<unsigned int> readChannels(std::istream& in);
    static std::string channelsText(std::set<unsigned int> const& channels);

    std::string kind() const override { return "AMFile"; }
    boost::shared_ptr<Source const> source() const { return m_source.lock(); }
    unsigned int trackNumber() const { return m_trackNumber; }
    std::set<unsigned int> const& channels() const { return m_channels; }
    boost::shared_ptr<Attribute<unsigned int> const> sampleRateAttr() const { return m_sampleRate; }
    boost::shared_ptr<Attribute<unsigned int> const> bitDepthAttr() const { return m_bitDepth; }
    boost::shared_ptr<Attribute<double> const> gainAttr() const { return m_gain; }
    boost::shared_ptr<LeftParameter<CaptionData> const> captionsParam() const { return m_captions; }

    AMFile* clone() const override;
    void xmlAttributes(XMLOptions& options) const override;

protected:
    AMFile(AMFile const& other);
    void collectParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const override;

private:
    boost::weak_ptr<Source const> m_source;
    unsigned int m_trackNumber;
    std::set<unsigned int> m_channels;
    boost::shared_ptr<Attribute<unsigned int>> m_sampleRate;
    boost::shared_ptr<Attribute<unsigned int>> m_bitDepth;
    boost::shared_ptr<Attribute<double>> m_gain;
    boost::shared_ptr<LeftParameter<CaptionData>> m_captions;
};

// A still picture: one frame of a track of a source, shown for its duration.
class IMFile : public VisualMedia {
public:
    IMFile(long long mediaStart, long long duration, boost::weak_ptr<ThreadSafe const> handle,
           boost::shared_ptr<Source const> source, unsigned int trackNumber);
    ~IMFile() override;

    std::string kind() const override { return "IMFile"; }
    boost::shared_ptr<Source const> source() const { return m_source.lock(); }
    unsigned int trackNumber() const { return m_trackNumber; }

    IMFile* clone() const override;

protected:
    IMFile(IMFile const& other);

private:
    boost::weak_ptr<Source const> m_source;
    unsigned int m_trackNumber;
};

// A drawn annotation: a tree of vector nodes (empty until set).
class Callout : public VisualMedia {
public:
    typedef Attribute<refcount_ptr<VectorNode const>> VectorNodeAttribute;

    static boost::shared_ptr<Callout> create(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle);
    ~Callout() override;

    std::string kind() const override { return "Callout"; }
    boost::shared_ptr<VectorNodeAttribute const> vectorNode() const { return m_vectorNode; }

    Callout* clone() const override;

protected:
    Callout(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle);
    Callout(Callout const& other);

private:
    boost::shared_ptr<VectorNodeAttribute> m_vectorNode;
};

// A box of text (width and height in pixels); its text is a step string
// parameter that starts with the given text at time 0.
class TextBox : public VisualMedia {
public:
    TextBox(std::string const& text, long long duration, float width, float height,
            boost::weak_ptr<ThreadSafe const> handle);
    ~TextBox() override;

    std::string kind() const override { return "TextBox"; }
    boost::shared_ptr<LeftParameter<std::string> const> text() const { return m_text; }
    float width() const { return m_width; }
    float height() const { return m_height; }

    TextBox* clone() const override;

protected:
    TextBox(TextBox const& other);
    void collectParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const override;

private:
    boost::shared_ptr<LeftParameter<std::string>> m_text;
    float m_width;
    float m_height;
};

// A transition between the pictures before and after it on its track.
class ImageTransition : public VisualMedia {
public:
    ImageTransition(long long duration, boost::weak_ptr<ThreadSafe const> handle);
    ~ImageTransition() override;

    std::string kind() const override { return "ImageTransition"; }
    ImageTransition* clone() const override;

protected:
    ImageTransition(ImageTransition const& other);
};

// A caption: its content (a step CaptionData parameter starting with the
// given text and position at time 0) over a content of maxMediaDuration ticks.
class Caption : public Media {
public:
    Caption(std::string const& text, CaptionData::Position position, long long maxMediaDuration,
            boost::weak_ptr<ThreadSafe const> handle);
    ~Caption() override;

    std::string kind() const override { return "Caption"; }
    boost::shared_ptr<LeftParameter<CaptionData> const> captionData() const { return m_captionData; }

    Caption* clone() const override;

protected:
    Caption(Caption const& other);
    void collectParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const override;

private:
    boost::shared_ptr<LeftParameter<CaptionData>> m_captionData;
};

// A media that holds a generic mixer of its own (groups nest).
class Group : public Media {
public:
    static boost::shared_ptr<Group> create(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle);
    ~Group() override;

    std::string kind() const override { return "Group"; }
    boost::shared_ptr<Mixer const> mixer() const { return m_mixer; }

    Group* clone() const override;

protected:
    Group(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle);
    Group(Group const& other);

private:
    boost::shared_ptr<Mixer> m_mixer;
};

// One audio media and one visual media that play as one item. It covers both:
// it starts where the earlier of them starts and lasts until the later ends.
class UnifiedMedia : public Media {
public:
    UnifiedMedia(boost::shared_ptr<AudioMedia> audio, boost::shared_ptr<VisualMedia> visual,
                 boost::weak_ptr<ThreadSafe const> handle);
    ~UnifiedMedia() override;

    std::string kind() const override { return "UnifiedMedia"; }
    boost::shared_ptr<AudioMedia const> audio() const { return m_audio; }
    boost::shared_ptr<VisualMedia const> visual() const { return m_visual; }

    UnifiedMedia* clone() const override;

protected:
    UnifiedMedia(UnifiedMedia const& other);

private:
    boost::shared_ptr<AudioMedia> m_audio;
    boost::shared_ptr<VisualMedia> m_visual;
};

}  // namespace NqMediaLib
