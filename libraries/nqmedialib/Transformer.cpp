/*
 * Holds five vector parameters and builds each on first request. The public getters go through
 * vector(), which fills a slot of m_vectors from the matching row of the defaults table; copying
 * only looks at slots already built.
 */
#include "libraries/nqmedialib/Transformer.h"

namespace NqMediaLib {

namespace {

struct VectorDefaults {
    char const* name;
    double value;
};

// Indexed by the header's enum, so the rows must keep its order: Scale is 3, the row with 1.0.
VectorDefaults const defaults[] = {
    {"translation", 0.0}, {"rotation", 0.0}, {"shear", 0.0}, {"scale", 1.0}, {"anchor", 0.0},
};

}  // namespace

Transformer::Transformer(boost::weak_ptr<ThreadSafe const> handle) : m_handle(handle) {}

Transformer::Transformer(Transformer const& other) : m_handle(other.m_handle)
{
    // Slots not yet built stay unbuilt in the copy and take their defaults later; built ones are
    // cloned, so both objects can change independently.
    for (int i = 0; i < VectorCount; ++i)
        if (boost::shared_ptr<VectorParam> const made = other.m_vectors[i].ifBuilt())
            m_vectors[i].set(made->clone());
}

Transformer::~Transformer() = default;

boost::shared_ptr<VectorParam> const& Transformer::vector(int which) const
{
    return m_vectors[which].get([this, which] {
        // One number serves x, y and z: scale starts as {1, 1, 1}.
        double const value = defaults[which].value;
        return VectorParam::create(m_handle, defaults[which].name, {value, value, value});
    });
}

boost::shared_ptr<VectorParam const> Transformer::translation() const
{
    return vector(Translation);
}

boost::shared_ptr<VectorParam const> Transformer::rotation() const
{
    return vector(Rotation);
}

boost::shared_ptr<VectorParam const> Transformer::shear() const
{
    return vector(Shear);
}

boost::shared_ptr<VectorParam const> Transformer::scale() const
{
    return vector(Scale);
}

boost::shared_ptr<VectorParam const> Transformer::anchor() const
{
    return vector(Anchor);
}

void Transformer::collectTransformParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const
{
    for (int which = 0; which < VectorCount; ++which) {
        // Asking through vector() builds any missing vector, so a call appends 5 x 3 = 15
        // parameters behind what into already holds.
        VectorParam const& made = *vector(which);
        for (int i = 0; i < made.numDimensions(); ++i)
            into.push_back(made.at(i));
    }
}

}  // namespace NqMediaLib
