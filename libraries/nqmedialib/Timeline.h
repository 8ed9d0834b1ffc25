#pragma once

#include "NqMediaLib/src/model/LeftParameter.h"
#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/Camera.h"
#include "libraries/nqmedialib/CaptionAttributes.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/Parametric.h"
#include "libraries/nqmedialib/SubProject.h"
#include "libraries/nqmedialib/Subject.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>
#include <vector>

namespace NqMediaLib {

// A project's timeline: its size in pixels (640 by 480 until set), its caption
// settings, its virtual camera, its table of contents (a step string parameter
// without keyframes at first) and its mixers in the order they were added.
// Its own time is the project's: its parameters are keyed in project ticks.
class Timeline : public SubProject,
                 public Subject,
                 public Parametric,
                 public CameraParameters,
                 public boost::enable_shared_from_this<Timeline> {
public:
    static boost::shared_ptr<Timeline> create(boost::weak_ptr<ThreadSafe const> handle);
    ~Timeline() override;

    std::string description() const override { return "Timeline"; }

    boost::shared_ptr<Attribute<float> const> attributeWidth() const { return m_width; }
    boost::shared_ptr<Attribute<float> const> attributeHeight() const { return m_height; }
    boost::shared_ptr<CaptionAttributes const> captionAttributes() const { return m_captionAttributes; }

    // The camera parameters (also reached through the CameraParameters base).
    CameraParameters const& camera() const { return *this; }
    virtual boost::shared_ptr<Parameter<std::string> const> tocParam() const { return m_toc; }

    // Every mixer, in the order added.
    std::vector<boost::shared_ptr<Mixer const>> mixers() const;
    std::vector<boost::shared_ptr<VisualMixer const>> visualMixers() const;
    std::vector<boost::shared_ptr<AudioMixer const>> audioMixers() const;
    // The generic mixers (neither audio nor visual).
    std::vector<boost::shared_ptr<Mixer const>> genericMixers() const;
    // The visual and audio mixers that new tracks go to: the last one added of
    // each kind (empty while there is none).
    boost::shared_ptr<VisualMixer const> visualMixer() const;
    boost::shared_ptr<AudioMixer const> audioMixer() const;

    // Edits, for the mixer commands.
    void addMixer(boost::shared_ptr<Mixer const> mixer);
    // Raises NqMediaLibException when the mixer is not the last one added.
    void removeLastMixer(boost::shared_ptr<Mixer const> mixer);

    boost::weak_ptr<ThreadSafe const> projectMutex() const override { return m_handle; }
    void generateMetaDataMap() const override;
    MetaDataMap* metaDataPtr() const override { return m_metaData; }
    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions& options, int depth) const override;

    std::unique_ptr<ParameterVector> parameterVector() const override;

private:
    explicit Timeline(boost::weak_ptr<ThreadSafe const> handle);

    template <class M> std::vector<boost::shared_ptr<M const>> mixersOfKind() const;

    boost::weak_ptr<ThreadSafe const> m_handle;
    boost::shared_ptr<Attribute<float>> m_width;
    boost::shared_ptr<Attribute<float>> m_height;
    boost::shared_ptr<CaptionAttributes> m_captionAttributes;
    boost::shared_ptr<LeftParameter<std::string>> m_toc;
    std::vector<boost::shared_ptr<Mixer const>> m_mixers;
    mutable MetaDataMap* m_metaData = nullptr;
};

}  // namespace NqMediaLib
