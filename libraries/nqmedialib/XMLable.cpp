/*
 * Writes objects as indented XML elements. toXML() has the object write its parts into separate
 * buffers by redirecting the options' current stream, then assembles the element on the stream
 * that was current before. Nested elements written by xmlBody() work the same way, one redirection
 * inside another.
 */
#include "libraries/nqmedialib/XMLable.h"

namespace NqMediaLib {

XMLOptions::XMLOptions(std::ostream& out) : m_current(&out) {}

unsigned XMLOptions::identOf(void const* object)
{
    auto const found = m_idents.find(object);
    if (found != m_idents.end())
        return found->second;
    // The first object gets 1, the next 2. The address is the key, so objects must stay alive
    // while the options are in use.
    unsigned const ident = static_cast<unsigned>(m_idents.size()) + 1;
    m_idents.emplace(object, ident);
    return ident;
}

XMLOptions::Redirect::Redirect(XMLOptions& options, std::ostream& to)
    : m_options(options), m_previous(options.m_current)
{
    options.m_current = &to;
}

XMLOptions::Redirect::~Redirect()
{
    // Puts back the stream found at construction, also when a writer throws. Nested redirects must
    // end in reverse order, as scopes make them.
    m_options.m_current = m_previous;
}

XMLIdentified::~XMLIdentified() = default;

XMLable::~XMLable() = default;

void XMLable::xmlIdent(XMLOptions& options) const
{
    // XMLIdentified is a virtual base, so an object has one such address whichever base the call
    // came through.
    options.outStream() << "id=\"" << options.identOf(static_cast<XMLIdentified const*>(this)) << "\"";
}

void XMLable::toXML(XMLOptions& options, int depth, std::string extraAttributes) const
{
    // Collected in this order, the element takes its id before its children do.
    std::ostringstream name, ident, attributes, body;
    {
        XMLOptions::Redirect r(options, name);
        xmlName(options);
    }
    {
        XMLOptions::Redirect r(options, ident);
        xmlIdent(options);
    }
    {
        XMLOptions::Redirect r(options, attributes);
        xmlAttributes(options);
    }
    {
        XMLOptions::Redirect r(options, body);
        xmlBody(options, depth + 1);
    }
    std::ostream& out = options.outStream();
    out << genIndent(depth) << '<' << name.str();
    // Empty parts are dropped here so that they leave no stray blank.
    for (std::string const& part : {ident.str(), extraAttributes, attributes.str()})
        if (!part.empty())
            out << ' ' << part;
    std::string const content = body.str();
    if (content.empty()) {
        out << "/>\n";
    } else {
        out << ">\n" << content << genIndent(depth) << "</" << name.str() << ">\n";
    }
}

std::string XMLable::genIndent(int depth)
{
    // Depth 2 gives four blanks. Zero and negative depths give none; a negative one must not reach
    // the cast.
    return depth > 0 ? std::string(static_cast<std::size_t>(depth) * 2, ' ') : std::string();
}

std::string xml_representation(std::string const& value)
{
    return value;
}

}  // namespace NqMediaLib
