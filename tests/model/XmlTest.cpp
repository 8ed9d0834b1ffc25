/*
 * Compares the XML text that model objects write, character by character, with literal strings.
 * The tests fill parameters with keyframes, then render them into a string stream: xml takes the
 * whole element through toXML, while body takes only the inside of a parameter through xmlBody.
 * Ids, indentation, attribute order and number format are all part of the expected strings, so a
 * change in any of them fails here.
 */
#include "ModelTestSupport.h"

#include <boost/lexical_cast.hpp>

#include <list>
#include <sstream>

using namespace NqMediaLib;
using namespace modeltest;

namespace {

// Each level of depth indents by two spaces, and extra lands in the start tag right after the id.
std::string xml(XMLable const& object, int depth = 0, std::string const& extra = "")
{
    std::ostringstream out;
    XMLOptions options(out);
    object.toXML(options, depth, extra);
    return out.str();
}

// Leaves out the parameter's own tag, so no id appears in the expected text. T is deduced from the
// argument, which lets one helper serve every value type.
template <class T> std::string body(LeftParameter<T> const& parameter, int depth)
{
    std::ostringstream out;
    XMLOptions options(out);
    parameter.xmlBody(options, depth);
    return out.str();
}

}  // namespace

TEST_F(ModelTest, StepParameterKeyframeList)
{
    auto p = step<int>();
    // The keyframes are added out of order on purpose: time -30 comes second but must be written
    // first, so the output is sorted by time, not by insertion.
    p->addKeyFrame(0, -2);
    p->addKeyFrame(-30, 7);
    EXPECT_EQ(body(*p, 2), "    <Keyframes>\n"
                           "      <Keyframe time=\"-30\" value=\"7\"/>\n"
                           "      <Keyframe time=\"0\" value=\"-2\"/>\n"
                           "    </Keyframes>\n");
    // Without keyframes the element closes itself and has no Keyframes child.
    EXPECT_EQ(xml(*step<int>("empty")), "<Parameter id=\"1\"/>\n");
    EXPECT_EQ(p->description(), "");
}

TEST_F(ModelTest, ValueTextsOfEveryType)
{
    auto ints = step<int>();
    ints->addKeyFrame(1, -12);
    auto texts = step<std::string>();
    texts->addKeyFrame(1, "a \"b\" <c> & d");
    auto points = step<Point>();
    points->addKeyFrame(1, Point(1.5, -2, 0));
    auto rects = step<Rect<float>>();
    rects->addKeyFrame(1, Rect<float>(0.5f, 0, 640, 480));
    rects->addKeyFrame(2, Rect<float>(10.5f, 20, 100.25f, 3));
    auto lists = step<std::list<Rect<float>>>();
    lists->addKeyFrame(1, std::list<Rect<float>>{Rect<float>(1, 2, 3, 4)});
    auto choices = step<boost::shared_ptr<Interpolater<double>>>();
    // The interpolater is parsed from its four-letter text and must write the same text back.
    choices->addKeyFrame(1, boost::lexical_cast<boost::shared_ptr<Interpolater<double>>>("esOt"));

    // The time defaults to 1 because the keyframes above sit there; only the second rectangle
    // passes 2.
    auto line = [](std::string const& value, long long time = 1) {
        return "  <Keyframe time=\"" + std::to_string(time) + "\" value=\"" + value + "\"/>\n";
    };
    auto list = [](std::string const& lines) { return "<Keyframes>\n" + lines + "</Keyframes>\n"; };
    EXPECT_EQ(body(*ints, 0), list(line("-12")));
    EXPECT_EQ(body(*texts, 0), list(line("a \"b\" <c> & d")));
    EXPECT_EQ(body(*points, 0), list(line("(1.5,-2,0)")));
    EXPECT_EQ(body(*rects, 0), list(line("(0.5,0,640,480)") + line("(10.5,20,100.25,3)", 2)));
    EXPECT_EQ(body(*lists, 0), list(line("")));
    EXPECT_EQ(body(*choices, 0), list(line("esOt")));
}

TEST_F(ModelTest, NumberTexts)
{
    auto p = numbers("opacity");
    p->addKeyFrame(0, 0.5);
    // Seven digits exceed a stream's default precision of six, so 1234567 is rounded and written
    // as 1.23457e+06.
    p->addKeyFrame(1, 1234567);
    p->addKeyFrame(2, 0.1);
    p->addKeyFrame(3, 100);
    // The nested interpolater parameter takes id 2 and comes before the parameter's own keyframes.
    EXPECT_EQ(xml(*p, 0, "name=\"opacity\""), "<InterpolatingParam id=\"1\" name=\"opacity\">\n"
                                              "  <Parameters>\n"
                                              "    <Parameter id=\"2\" name=\"interpolater\">\n"
                                              "      <Keyframes>\n"
                                              "        <Keyframe time=\"0\" value=\"linr\"/>\n"
                                              "      </Keyframes>\n"
                                              "    </Parameter>\n"
                                              "  </Parameters>\n"
                                              "  <Keyframes>\n"
                                              "    <Keyframe time=\"0\" value=\"0.5\"/>\n"
                                              "    <Keyframe time=\"1\" value=\"1.23457e+06\"/>\n"
                                              "    <Keyframe time=\"2\" value=\"0.1\"/>\n"
                                              "    <Keyframe time=\"3\" value=\"100\"/>\n"
                                              "  </Keyframes>\n"
                                              "</InterpolatingParam>\n");
}

TEST_F(ModelTest, FreshInterpolatingParameter)
{
    // With no keyframes the outer Keyframes element is missing, yet the interpolater still has its
    // linr entry at time 0.
    EXPECT_EQ(xml(*numbers(), 1), "  <InterpolatingParam id=\"1\">\n"
                                  "    <Parameters>\n"
                                  "      <Parameter id=\"2\" name=\"interpolater\">\n"
                                  "        <Keyframes>\n"
                                  "          <Keyframe time=\"0\" value=\"linr\"/>\n"
                                  "        </Keyframes>\n"
                                  "      </Parameter>\n"
                                  "    </Parameters>\n"
                                  "  </InterpolatingParam>\n");
}

TEST_F(ModelTest, AttributeElement)
{
    Attribute<std::string> attribute("x<y", handle);
    EXPECT_EQ(xml(attribute, 2), "    <Attribute id=\"1\" value=\"x<y\"/>\n");
}

TEST(RectText, StreamOutput)
{
    std::ostringstream out;
    // Two rectangles in a row show that the operator adds no separator or line end.
    out << Rect<float>(0.5f, 0, 640, 480) << Rect<int>(1, 2, 3, 4);
    EXPECT_EQ(out.str(), "(0.5,0,640,480)(1,2,3,4)");
}
