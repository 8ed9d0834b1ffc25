// Parts of model objects that are made when first asked for: the transform,
// crop, opacity and volume parameters of a media, the name attribute and the
// interpolator sub-parameter of a parameter. Whenever they are made, they
// answer as if they had been there from the start.
#include "ModelTestSupport.h"

#include "libraries/nqmedialib/VMFile.h"

#include <thread>
#include <vector>

using namespace NqMediaLib;
using namespace modeltest;

namespace {

// The media covers Range(0, 300) and has no source; the tests need only its parameters.
boost::shared_ptr<VMFile> newMedia(boost::weak_ptr<ThreadSafe const> handle)
{
    return VMFile::create(Range<long long>(0, 300), handle, boost::shared_ptr<Source const>(), 0);
}

// Names come in the order of the parameter vector, so two media can be compared by comparing their
// lists. The caller owns the vector, hence the unique_ptr.
std::vector<std::string> idents(Parametric const& parametric)
{
    std::vector<std::string> names;
    std::unique_ptr<Parametric::ParameterVector> const parameters = parametric.parameterVector();
    for (auto const& parameter : parameters->items)
        names.push_back(parameter->ident());
    return names;
}

}  // namespace

TEST_F(ModelTest, MediaPartsHaveTheirDefaultsWhenFirstAsked)
{
    auto const media = newMedia(handle);
    struct Case {
        boost::shared_ptr<VectorParam const> vector;
        char const* name;
        int dimensions;
        double value;
    };
    // Filling this table is the first request for each part, so the loop below sees parts that
    // have just been made. Scale alone starts at 1, the value that leaves a size as it is.
    Case const cases[] = {
        {media->translation(), "translation", 3, 0.0},
        {media->rotation(), "rotation", 3, 0.0},
        {media->shear(), "shear", 3, 0.0},
        {media->scale(), "scale", 3, 1.0},
        {media->anchor(), "anchor", 3, 0.0},
        {media->sourceCropParam(), "sourceCrop", 4, 0.0},
        {media->geometryCropParam(), "geometryCrop", 4, 0.0},
    };
    for (Case const& c : cases) {
        ASSERT_EQ(c.vector->numDimensions(), c.dimensions) << c.name;
        for (int i = 0; i < c.dimensions; ++i) {
            auto const dimension = c.vector->at(i);
            // Dimensions are named after their vector and index, such as "scale[2]". Each starts
            // with one keyframe, which is why a value can be read at once.
            EXPECT_EQ(dimension->ident(), std::string(c.name) + "[" + std::to_string(i) + "]");
            EXPECT_EQ(dimension->numKeyFrames(), 1);
            EXPECT_EQ(dimension->valueAtTime(0), c.value);
            EXPECT_EQ(dimension->interpolaterAtTime(7), LinearInterpolater<double>::getInstance());
        }
    }
    EXPECT_EQ(media->opacityParam()->valueAtTime(50), 1.0);
    EXPECT_EQ(media->translation(), cases[0].vector);  // asked again: the same object
    // The total is 25: five vectors of three dimensions give 15, two crops of four give 8, and two
    // single parameters make up the rest.
    EXPECT_EQ(idents(*media).size(), 1u + 1u + 8u + 15u);
}

TEST_F(ModelTest, ReadersAskingAtOnceGetOneObject)
{
    auto const media = newMedia(handle);
    // Sized before the threads start, so that each thread writes to its own slot and the vector
    // never moves its storage. The slots are read only after every thread has been joined.
    std::vector<boost::shared_ptr<VectorParam const>> seen(8);
    std::vector<std::thread> readers;
    // Nothing has asked for the translation yet, so these threads compete to make the first
    // request.
    for (std::size_t i = 0; i < seen.size(); ++i)
        readers.emplace_back([&media, &seen, i] { seen[i] = media->translation(); });
    for (std::thread& reader : readers)
        reader.join();
    for (auto const& vector : seen)
        EXPECT_EQ(vector, media->translation());
}

TEST_F(ModelTest, CloneKeepsEditedPartsAndDefaultsTheOthers)
{
    auto const media = newMedia(handle);
    // The media hands out its dimensions as const, so the test casts that away to edit one.
    auto const x = boost::const_pointer_cast<VectorParam::Dimension>(media->translation()->at(0));
    x->addKeyFrame(10, 5.0);
    x->identAttribute()->setValue("moved");
    // Only the translation has been asked for by now. The copy must carry over its edits, and must
    // still give the default for the scale, which neither media has been asked for by name.
    std::unique_ptr<VMFile> const copy(media->clone());
    EXPECT_EQ(idents(*copy), idents(*media));
    auto const copyX = copy->translation()->at(0);
    EXPECT_NE(copyX, media->translation()->at(0));
    EXPECT_EQ(copyX->ident(), "moved");
    EXPECT_EQ(copyX->valueAtTime(10), 5.0);
    EXPECT_EQ(copy->scale()->at(2)->valueAtTime(0), 1.0);
    EXPECT_NE(copy->scale(), media->scale());
}

TEST_F(ModelTest, NameAndInterpolatorBeforeAndAfterTheyAreMade)
{
    auto const p = numbers("speed");
    EXPECT_EQ(p->ident(), "speed");
    EXPECT_EQ(p->interpolaterAtTime(3), LinearInterpolater<double>::getInstance());
    // Copied before the name attribute or the interpolator sub-parameter is asked for. The last
    // check shows that the later rename of p does not reach this copy.
    std::unique_ptr<InterpolatingParam<double>> const unmadeCopy(p->clone());
    EXPECT_EQ(unmadeCopy->ident(), "speed");

    p->identAttribute()->setValue("pace");
    // The keyframe at 2 governs the later time 3, so the answer changes from linear to left there.
    boost::const_pointer_cast<InterpolatingParam<double>::InterpolaterParameter>(p->paramInterpolater())
        ->addKeyFrame(2, LeftInterpolater<double>::getInstance());
    EXPECT_EQ(p->ident(), "pace");
    EXPECT_EQ(p->interpolaterAtTime(3), LeftInterpolater<double>::getInstance());
    std::unique_ptr<InterpolatingParam<double>> const madeCopy(p->clone());
    EXPECT_EQ(madeCopy->ident(), "pace");
    EXPECT_EQ(madeCopy->interpolaterAtTime(3), LeftInterpolater<double>::getInstance());
    EXPECT_EQ(unmadeCopy->ident(), "speed");
}

TEST_F(ModelTest, UnmadePartsRefuseAnExpiredProjectLikeMadeOnes)
{
    auto const unmade = numbers("a");
    auto const made = numbers("b");
    // These two calls are made only for their effect: they bring the parts into being. They have
    // to come before the project is dropped, because the point is to compare a parameter with
    // parts and one without.
    made->identAttribute();
    made->interpolaterParam();
    project.reset();
    for (auto const& p : {unmade, made}) {
        EXPECT_THROW(p->ident(), NqMediaLibException);
        EXPECT_THROW(p->interpolaterAtTime(0), NqMediaLibException);
    }
}
