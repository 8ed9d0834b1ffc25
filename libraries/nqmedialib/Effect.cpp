/*
 * Builds effects from a static catalogue that maps a name to a function filling in default
 * parameters, and keeps the ordered effect list of an object. A generic effect gets its parameters
 * once, at construction, and afterwards lists, finds, clones or writes them as XML. Copying an
 * effectable object clones its effects through cloneEffect, so the copy's parameters can change
 * independently.
 */
#include "libraries/nqmedialib/Effect.h"

#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/ModelParameters.h"
#include "libraries/nqmedialib/Values.h"

#include <algorithm>

namespace NqMediaLib {

// A declaration is enough here, since the catalogue only names a shared pointer to it.
class IMFile;

namespace {

typedef boost::weak_ptr<ThreadSafe const> Handle;
typedef std::vector<boost::shared_ptr<ParameterInterface>> Parameters;

// The catalogue of GenericEffect (its class comment lists it).
struct CatalogueEntry {
    char const* name;
    // A plain function pointer suffices because the catalogue's lambdas capture nothing.
    void (*make)(Handle const&, Parameters&);
};

// The order in which an entry pushes its parameters is the order in which they are listed and
// written to XML. Names are matched exactly, and a parameter's ident is what parameterWithName
// looks up, so renaming either changes what callers can find.
CatalogueEntry const catalogue[] = {
    {"Blur", [](Handle const& h, Parameters& p) { p.push_back(makeInterpolatingParam<double>(h, "radius", 0.0)); }},
    {"Tint",
     [](Handle const& h, Parameters& p) {
         p.push_back(makeInterpolatingParam<Color>(h, "color", Color(1, 1, 1, 1)));
         p.push_back(makeInterpolatingParam<double>(h, "amount", 0.0));
     }},
    {"Spotlight",
     [](Handle const& h, Parameters& p) {
         p.push_back(makeInterpolatingParam<Point>(h, "center", Point(0, 0, 0)));
         p.push_back(makeInterpolatingParam<double>(h, "radius", 100.0));
         p.push_back(makeInterpolatingParam<double>(h, "dim", 0.5));
     }},
    {"DropShadow",
     [](Handle const& h, Parameters& p) {
         p.push_back(makeInterpolatingParam<Point>(h, "offset", Point(5, 5, 0)));
         p.push_back(makeInterpolatingParam<Color>(h, "color", Color(0, 0, 0, 1)));
         p.push_back(makeInterpolatingParam<double>(h, "blur", 3.0));
         p.push_back(makeInterpolatingParam<double>(h, "opacity", 0.5));
     }},
    {"Mask",
     [](Handle const& h, Parameters& p) {
         // Unlike the interpolating parameters, this one is made without an explicit default.
         p.push_back(makeLeftParam<boost::shared_ptr<IMFile>>(h, "image"));
         p.push_back(makeInterpolatingParam<float>(h, "feather", 0.0f));
     }},
    {"Title",
     [](Handle const& h, Parameters& p) {
         p.push_back(makeLeftParam<std::string>(h, "text"));
         p.push_back(makeInterpolatingParam<double>(h, "opacity", 1.0));
     }},
};

}  // namespace

Effect::~Effect() = default;

// The shared-from-this base starts afresh, so the copy is not tied to the source's owner and needs
// a shared pointer of its own.
Effect::Effect(Effect const& other)
    : NqObject(other), SubProject(other), Subject(other), Parametric(other), boost::enable_shared_from_this<Effect>()
{
}

// The caller owns the returned vector, but its items are the effect's own parameters, not clones.
std::unique_ptr<Parametric::ParameterVector> Effect::parameterVector() const
{
    std::unique_ptr<ParameterVector> vector(new ParameterVector(projectMutex()));
    vector->items = parameters();
    return vector;
}

// Each call builds the whole parameter list just to count it, so loops should keep the result.
int Effect::numParameters() const
{
    return static_cast<int>(parameters().size());
}

// An unknown name is not an error: no entry matches, the effect keeps the name and has no
// parameters, and isKnown() returns false.
GenericEffect::GenericEffect(std::string const& name, boost::weak_ptr<ThreadSafe const> handle)
    : m_name(name), m_handle(handle)
{
    for (CatalogueEntry const& entry : catalogue)
        if (name == entry.name)
            entry.make(handle, m_parameters);
}

GenericEffect::GenericEffect(GenericEffect const& other)
    : NqObject(other), Effect(other), m_name(other.m_name), m_handle(other.m_handle)
{
    // Clones are pushed in source order, so a parameter has the same position in both effects.
    for (auto const& parameter : other.m_parameters)
        m_parameters.push_back(boost::shared_ptr<ParameterInterface>(parameter->clone()));
    // The copy needs a map of its own, because each effect deletes its map on destruction.
    if (other.m_metaData)
        m_metaData = new MetaDataMap(*other.m_metaData);
}

GenericEffect::~GenericEffect()
{
    delete m_metaData;
}

std::string GenericEffect::description() const
{
    return "GenericEffect " + m_name;
}

bool GenericEffect::isKnown() const
{
    std::vector<std::string> const names = knownNames();
    return std::find(names.begin(), names.end(), m_name) != names.end();
}

std::vector<std::string> GenericEffect::knownNames()
{
    std::vector<std::string> names;
    for (CatalogueEntry const& entry : catalogue)
        names.push_back(entry.name);
    return names;
}

// Returns the live parameter, not a copy, or a null pointer when no ident matches; for "Blur" only
// "radius" finds one.
boost::shared_ptr<ParameterInterface> GenericEffect::parameterWithName(std::string const& name) const
{
    for (auto const& parameter : m_parameters)
        if (parameter->ident() == name)
            return parameter;
    return boost::shared_ptr<ParameterInterface>();
}

std::vector<boost::shared_ptr<ParameterInterface const>> GenericEffect::parameters() const
{
    // The range constructor converts each pointer to its const form; the parameters themselves
    // stay shared.
    return std::vector<boost::shared_ptr<ParameterInterface const>>(m_parameters.begin(), m_parameters.end());
}

boost::shared_ptr<Effect> GenericEffect::cloneEffect() const
{
    return boost::shared_ptr<Effect>(new GenericEffect(*this));
}

void GenericEffect::generateMetaDataMap() const
{
    makeMetaDataMap(m_metaData);
}

void GenericEffect::xmlName(XMLOptions& options) const
{
    options << "GenericEffect";
}

void GenericEffect::xmlAttributes(XMLOptions& options) const
{
    options.outStream() << "name=\"" << m_name << "\"";
}

// Each parameter writes its own element and receives its ident as an extra attribute, such as
// name="radius".
void GenericEffect::xmlBody(XMLOptions& options, int depth) const
{
    for (auto const& parameter : m_parameters)
        parameter->toXML(options, depth, "name=\"" + parameter->ident() + "\"");
}

Effectable::Effectable(Effectable const& other) : NqObject(other)
{
    for (auto const& effect : other.m_effects)
        m_effects.push_back(effect->cloneEffect());
}

Effectable::~Effectable() = default;

// Returns a copy of the list, so later additions and removals do not show in it, though the
// effects are shared.
std::vector<boost::shared_ptr<Effect const>> Effectable::effects() const
{
    return m_effects;
}

void Effectable::addEffect(boost::shared_ptr<Effect const> effect)
{
    // Null must be kept out, because the copy constructor calls cloneEffect on every entry.
    if (!effect)
        throw NqMediaLibException("an empty effect cannot be added");
    m_effects.push_back(effect);
}

// Matches by pointer identity, so a clone with equal settings is not found and throws. If the same
// effect was added twice, one call takes out only the first occurrence.
void Effectable::removeEffect(boost::shared_ptr<Effect const> effect)
{
    auto const found = std::find(m_effects.begin(), m_effects.end(), effect);
    if (found == m_effects.end())
        throw NqMediaLibException("the effect is not on this object");
    m_effects.erase(found);
}

}  // namespace NqMediaLib
