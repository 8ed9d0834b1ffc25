#pragma once

#include "libraries/nqmedialib/NqObject.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>
#include <vector>

namespace NqMediaLib {

template <class T> class Parameter;

// What happens to a media at one of its edges while its edge group lasts.
// Each function drives a double parameter of the media from 0 to 1 (in) or
// from 1 to 0 (out) over the group's length: a fade, a slide across the mixer
// along x or y (a slide in along y comes in at an angle in degrees from the
// vertical), or a rotation of a number of whole turns.
class EdgeModFunc : public NqObject {
public:
    ~EdgeModFunc() override;
    // The function's element name ("FadeInFunc", "MixerYSlideIn", ...).
    virtual std::string name() const = 0;
    virtual EdgeModFunc* clone() const = 0;
    // Its own settings as text ("" when it has none).
    virtual std::string settings() const;
};

class FadeInFunc : public EdgeModFunc {
public:
    std::string name() const override { return "FadeInFunc"; }
    FadeInFunc* clone() const override { return new FadeInFunc(*this); }
};

class FadeOutFunc : public EdgeModFunc {
public:
    std::string name() const override { return "FadeOutFunc"; }
    FadeOutFunc* clone() const override { return new FadeOutFunc(*this); }
};

class MixerXSlideInFunc : public EdgeModFunc {
public:
    std::string name() const override { return "MixerXSlideIn"; }
    MixerXSlideInFunc* clone() const override { return new MixerXSlideInFunc(*this); }
};

class MixerXSlideOutFunc : public EdgeModFunc {
public:
    std::string name() const override { return "MixerXSlideOut"; }
    MixerXSlideOutFunc* clone() const override { return new MixerXSlideOutFunc(*this); }
};

class MixerYSlideInFunc : public EdgeModFunc {
public:
    explicit MixerYSlideInFunc(double angle) : m_angle(angle) {}
    std::string name() const override { return "MixerYSlideIn"; }
    MixerYSlideInFunc* clone() const override { return new MixerYSlideInFunc(*this); }
    std::string settings() const override;
    double angle() const { return m_angle; }

private:
    double m_angle;
};

class MixerYSlideOutFunc : public EdgeModFunc {
public:
    std::string name() const override { return "MixerYSlideOut"; }
    MixerYSlideOutFunc* clone() const override { return new MixerYSlideOutFunc(*this); }
};

class RotateFunc : public EdgeModFunc {
public:
    explicit RotateFunc(int numRotations) : m_numRotations(numRotations) {}
    std::string name() const override { return "Rotate"; }
    RotateFunc* clone() const override { return new RotateFunc(*this); }
    std::string settings() const override;
    int numRotations() const { return m_numRotations; }

private:
    int m_numRotations;
};

// One edge function bound to the double parameter it drives. It keeps its own
// copy of the function.
class EdgeModification {
public:
    EdgeModification(boost::shared_ptr<Parameter<double> const> parameter, EdgeModFunc const& function);
    EdgeModification(EdgeModification const& other);
    EdgeModification& operator=(EdgeModification const& other);
    ~EdgeModification();

    boost::shared_ptr<Parameter<double> const> parameter() const { return m_parameter; }
    EdgeModFunc const& function() const { return *m_function; }

private:
    boost::shared_ptr<Parameter<double> const> m_parameter;
    std::unique_ptr<EdgeModFunc> m_function;
};

// A media's edge groups: at each edge, named groups, each with its length in
// ticks and its modifications in the order added.
class EdgeModifiable : public virtual NqObject {
public:
    enum Edge { Left = 0, Right = 1 };

    struct EdgeGroup {
        std::string name;
        long long length = 0;
        std::vector<EdgeModification> modifications;
    };

    EdgeModifiable() = default;
    EdgeModifiable(EdgeModifiable const& other) = default;
    ~EdgeModifiable() override;

    std::vector<EdgeGroup> edgeGroups(Edge edge) const;

    // Edits, for the edge commands. Moving sets a group's length (making the
    // group when it is new) and returns whether the group existed and its
    // previous length.
    bool moveEdgeMod(Edge edge, std::string const& group, long long length, long long& previous);
    // Takes a group made by moveEdgeMod out again, or gives it its old length.
    void unmoveEdgeMod(Edge edge, std::string const& group, bool existed, long long previous);
    void addEdgeMod(Edge edge, std::string const& group, EdgeModification const& modification);
    // Takes out the modification added last to the group.
    void removeLastEdgeMod(Edge edge, std::string const& group);

private:
    EdgeGroup& group(Edge edge, std::string const& name);

    std::vector<EdgeGroup> m_groups[2];
};

}  // namespace NqMediaLib
