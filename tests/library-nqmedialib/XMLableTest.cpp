/*
 * Checks how XMLable frames an element around what its subclass writes, and how XMLOptions carries
 * the output stream and the ids given out. A small Element with fixed attributes and body text
 * makes both the short and the full form appear.
 */
#include "libraries/nqmedialib/XMLable.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace NqMediaLib;

namespace {

class Element : public XMLable {
public:
    Element(std::string attributes, std::string body) : m_attributes(std::move(attributes)), m_body(std::move(body)) {}
    void xmlName(XMLOptions& o) const override { o << "Element"; }
    void xmlAttributes(XMLOptions& o) const override { o << m_attributes; }
    void xmlBody(XMLOptions& o, int depth) const override
    {
        if (!m_body.empty()) {
            // The body indents itself with the depth it is handed: an element written at depth 0
            // gets its child two blanks in, so that depth is one more than its own.
            o << genIndent(depth);
            o << m_body;
        }
    }

private:
    std::string m_attributes;
    std::string m_body;
};

}  // namespace

TEST(XMLable, FramesEmptyAndFullElements)
{
    std::ostringstream out;
    XMLOptions options(out);
    Element const empty("", "");
    Element const full("a=\"1\"", "<Child/>\n");
    empty.toXML(options, 1, "");
    full.toXML(options, 0, "name=\"x\"");
    // The options remember ids by object: empty gets 1 again, not 3.
    empty.toXML(options, 0, "");
    EXPECT_EQ(out.str(), "  <Element id=\"1\"/>\n"
                         "<Element id=\"2\" name=\"x\" a=\"1\">\n"
                         "  <Child/>\n"
                         "</Element>\n"
                         "<Element id=\"1\"/>\n");
}

TEST(XMLable, IndentAndOptionsStream)
{
    EXPECT_EQ(XMLable::genIndent(0), "");
    EXPECT_EQ(XMLable::genIndent(-3), "");
    EXPECT_EQ(XMLable::genIndent(3), "      ");
    std::ostringstream out, other;
    XMLOptions options(out);
    options << "a";
    {
        // The redirection lasts as long as this object; afterwards output returns to the first
        // stream.
        XMLOptions::Redirect redirect(options, other);
        options << 12;
    }
    options << std::string("b");
    EXPECT_EQ(out.str(), "ab");
    EXPECT_EQ(other.str(), "12");
    EXPECT_EQ(xml_representation(std::string("<&\">")), "<&\">");
}
