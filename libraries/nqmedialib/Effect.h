#pragma once

#include "libraries/nqmedialib/Parametric.h"
#include "libraries/nqmedialib/SubProject.h"
#include "libraries/nqmedialib/Subject.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>
#include <vector>

namespace NqMediaLib {

class ParameterInterface;

// An effect applied to a media. Its parameters are keyed in the time of the
// media it belongs to (the effect maps times one to one).
class Effect : public SubProject, public Subject, public Parametric, public boost::enable_shared_from_this<Effect> {
public:
    ~Effect() override;

    // The kind of effect ("Blur", "Tint", ...).
    virtual std::string name() const = 0;
    // The effect's parameters, in the catalogue's order.
    virtual std::vector<boost::shared_ptr<ParameterInterface const>> parameters() const = 0;
    // A deep copy with parameters of its own.
    virtual boost::shared_ptr<Effect> cloneEffect() const = 0;

    std::unique_ptr<ParameterVector> parameterVector() const override;
    int numParameters() const override;

protected:
    Effect() = default;
    Effect(Effect const& other);
};

// An effect made from its name. The model knows these effects, each with its
// parameters (value type and default):
//
//   "Blur"        radius (double 0)
//   "Tint"        color (Color (1,1,1,1)), amount (double 0)
//   "Spotlight"   center (Point (0,0,0)), radius (double 100), dim (double 0.5)
//   "DropShadow"  offset (Point (5,5,0)), color (Color (0,0,0,1)), blur (double 3),
//                 opacity (double 0.5)
//   "Mask"        image (an image file, none), feather (float 0)
//   "Title"       text (string, no keyframes), opacity (double 1)
//
// Double, float, colour and point parameters interpolate and start with one
// keyframe at time 0 holding the default; the others are step parameters.
// Any other name makes an effect without parameters, which draws nothing.
class GenericEffect : public Effect {
public:
    GenericEffect(std::string const& name, boost::weak_ptr<ThreadSafe const> handle);
    ~GenericEffect() override;

    std::string description() const override;
    std::string name() const override { return m_name; }
    // Whether the name is one of the catalogue's.
    bool isKnown() const;
    static std::vector<std::string> knownNames();

    // The parameter of that name, or an empty pointer.
    boost::shared_ptr<ParameterInterface> parameterWithName(std::string const& name) const;
    std::vector<boost::shared_ptr<ParameterInterface const>> parameters() const override;
    boost::shared_ptr<Effect> cloneEffect() const override;

    boost::weak_ptr<ThreadSafe const> projectMutex() const override { return m_handle; }
    void generateMetaDataMap() const override;
    MetaDataMap* metaDataPtr() const override { return m_metaData; }
    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions& options, int depth) const override;

private:
    GenericEffect(GenericEffect const& other);

    std::string m_name;
    boost::weak_ptr<ThreadSafe const> m_handle;
    std::vector<boost::shared_ptr<ParameterInterface>> m_parameters;
    mutable MetaDataMap* m_metaData = nullptr;
};

// A model object that carries effects, in the order they were added.
class Effectable : public virtual NqObject {
public:
    Effectable() = default;
    Effectable(Effectable const& other);  // copies every effect
    ~Effectable() override;

    std::vector<boost::shared_ptr<Effect const>> effects() const;
    void addEffect(boost::shared_ptr<Effect const> effect);
    // Raises NqMediaLibException when the effect is not there.
    void removeEffect(boost::shared_ptr<Effect const> effect);

private:
    std::vector<boost::shared_ptr<Effect const>> m_effects;
};

}  // namespace NqMediaLib
