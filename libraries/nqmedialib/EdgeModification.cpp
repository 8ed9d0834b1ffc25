/*
 * Stores the named edge groups of a media and the functions bound to its parameters. Edits come in
 * pairs: moveEdgeMod reports what unmoveEdgeMod needs to reverse it, and removeLastEdgeMod
 * reverses the latest addEdgeMod. Apart from moveEdgeMod, which makes a missing group, these edits
 * throw when the name is unknown at that edge.
 */
#include "libraries/nqmedialib/EdgeModification.h"

#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/Values.h"

#include <algorithm>

namespace NqMediaLib {

EdgeModFunc::~EdgeModFunc() = default;

std::string EdgeModFunc::settings() const
{
    return std::string();
}

std::string MixerYSlideInFunc::settings() const
{
    return "angle " + numberText(m_angle);
}

std::string RotateFunc::settings() const
{
    return "numRotations " + std::to_string(m_numRotations);
}

EdgeModification::EdgeModification(boost::shared_ptr<Parameter<double> const> parameter, EdgeModFunc const& function)
    : m_parameter(parameter), m_function(function.clone())
{
}

EdgeModification::EdgeModification(EdgeModification const& other)
    : m_parameter(other.m_parameter), m_function(other.m_function->clone())
{
}

EdgeModification& EdgeModification::operator=(EdgeModification const& other)
{
    // Cloning comes before any member changes, so a throwing clone leaves this object intact and
    // self-assignment works.
    std::unique_ptr<EdgeModFunc> function(other.m_function->clone());
    m_parameter = other.m_parameter;
    m_function = std::move(function);
    return *this;
}

EdgeModification::~EdgeModification() = default;

EdgeModifiable::~EdgeModifiable() = default;

std::vector<EdgeModifiable::EdgeGroup> EdgeModifiable::edgeGroups(Edge edge) const
{
    return m_groups[edge];
}

// The reference points into the edge's vector, so adding or erasing a group there invalidates it.
EdgeModifiable::EdgeGroup& EdgeModifiable::group(Edge edge, std::string const& name)
{
    for (EdgeGroup& group : m_groups[edge])
        if (group.name == name)
            return group;
    throw NqMediaLibException("the media has no edge group \"" + name + "\"");
}

// For a group of length 100, moving to 250 returns true with previous 100. A new name returns
// false with previous 0, and its group starts without modifications.
bool EdgeModifiable::moveEdgeMod(Edge edge, std::string const& name, long long length, long long& previous)
{
    for (EdgeGroup& existing : m_groups[edge]) {
        if (existing.name == name) {
            previous = existing.length;
            existing.length = length;
            return true;
        }
    }
    EdgeGroup made;
    made.name = name;
    made.length = length;
    m_groups[edge].push_back(made);
    previous = 0;
    return false;
}

// Takes the result and previous length of the matching moveEdgeMod call. Undoing a creation drops
// the whole group, including modifications added since.
void EdgeModifiable::unmoveEdgeMod(Edge edge, std::string const& name, bool existed, long long previous)
{
    EdgeGroup& moved = group(edge, name);
    if (existed) {
        moved.length = previous;
        return;
    }
    std::vector<EdgeGroup>& groups = m_groups[edge];
    // The search cannot reach the end, because group() has already thrown for a missing name.
    groups.erase(std::find_if(groups.begin(), groups.end(), [&name](EdgeGroup const& g) { return g.name == name; }));
}

void EdgeModifiable::addEdgeMod(Edge edge, std::string const& name, EdgeModification const& modification)
{
    group(edge, name).modifications.push_back(modification);
}

void EdgeModifiable::removeLastEdgeMod(Edge edge, std::string const& name)
{
    EdgeGroup& target = group(edge, name);
    if (target.modifications.empty())
        throw NqMediaLibException("the edge group \"" + name + "\" has no modification to take out");
    target.modifications.pop_back();
}

}  // namespace NqMediaLib
