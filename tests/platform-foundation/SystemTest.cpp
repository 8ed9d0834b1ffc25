/*
 * Tests the system side of the platform layer: clock, paths, resources, log, pixel formats, pixel
 * buffers and bitmap images. The path and resource tests steer the functions through environment
 * variables that ScopedEnv changes for one block, so the functions have to look at the environment
 * at each call. The log tests install a sink and take it out again before the vector it fills goes
 * away. The buffer and image tests share the counter s_releases, reset it before use, and pass its
 * address as the callback's context.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/AbsoluteTime.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/CGBitmap.h"
#include "platform/foundation/CVPixelBuffer.h"
#include "platform/foundation/MacTypes.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"
#include "tests/support/TempDir.h"

namespace {

using namespace PlatformFoundation;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    // A null value removes the variable, while an empty one sets it to the empty text; the tests
    // need both cases.
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        // Copied, because the text that getenv points to may change with the setenv below.
        if (const char* old = getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        // Nothing saved means that the variable did not exist before, so it is removed rather than
        // set to an empty text.
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass literals and
    // a constant.
    const char* m_name;
    std::optional<std::string> m_old;
};

// Seconds since 2001 read from the same clock, so that readings taken before
// and after bracket the one under test. (time() would not do: it reads a
// coarser copy of that clock that turns to the next second a few
// milliseconds late.)
double realTimeSince2001()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 978307200 is the Unix time of 1 January 2001, UTC. Taking it off the whole seconds first is
    // exact, and the smaller number leaves a double more room for the fraction.
    return (static_cast<double>(ts.tv_sec) - 978307200.0) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(AbsoluteTimeTest, CountsSecondsSince2001)
{
    const double before = realTimeSince2001();
    const double now = CFAbsoluteTimeGetCurrent();
    const double after = realTimeSince2001();
    // Holds as long as the realtime clock is not set back between the readings.
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_GT(now, 7.0e8);  // later than 2023
}

TEST(PathsTest, TemporaryDirectoryAlwaysEndsInASlash)
{
    {
        // A variable that is missing and one that is empty both fall back to /tmp/.
        ScopedEnv env("TMPDIR", nullptr);
        EXPECT_EQ(temporaryDirectory(), "/tmp/");
    }
    {
        ScopedEnv env("TMPDIR", "");
        EXPECT_EQ(temporaryDirectory(), "/tmp/");
    }
    {
        // The slash is added only where it is missing, as the next block shows.
        ScopedEnv env("TMPDIR", "/var/tmp/user");
        EXPECT_EQ(temporaryDirectory(), "/var/tmp/user/");
    }
    {
        ScopedEnv env("TMPDIR", "/scratch/");
        EXPECT_EQ(temporaryDirectory(), "/scratch/");
    }
}

// A temporary folder that only this user may write into is used as it is;
// in one that others share, the user's own folder "ostrel-UID" is made in it,
// closed to others. A name taken by something else than a folder of this
// user is never used.
TEST(PathsTest, PrivateTemporaryFolderIsTheUsersAlone)
{
    namespace fs = std::filesystem;
    OstrelTest::TempDir dir("private-tmp");
    const std::string own = "ostrel-" + std::to_string(geteuid());
    {
        ScopedEnv env("TMPDIR", dir.path().c_str());
        EXPECT_EQ(privateTemporaryDirectory(), dir.path() + "/");
        EXPECT_FALSE(fs::exists(dir.file(own)));
    }
    const std::string shared = dir.file("shared");
    fs::create_directory(shared);
    // World-writable with the sticky bit, as /tmp usually is. The mode is set separately because
    // the umask limits what create_directory gives.
    fs::permissions(shared, fs::perms(01777));
    ScopedEnv env("TMPDIR", shared.c_str());
    EXPECT_EQ(privateTemporaryDirectory(), shared + "/" + own + "/");
    // The mode is 0700, although the folder around it is open to everyone.
    EXPECT_EQ(fs::status(shared + "/" + own).permissions(), fs::perms::owner_all);
    // Opened to others meanwhile: closed again.
    fs::permissions(shared + "/" + own, fs::perms(0777));
    EXPECT_EQ(privateTemporaryDirectory(), shared + "/" + own + "/");
    EXPECT_EQ(fs::status(shared + "/" + own).permissions(), fs::perms::owner_all);
    fs::remove(shared + "/" + own);
    // The link leads to a folder that does belong to this user, so a check that followed it would
    // accept it. The entry itself has to be examined.
    fs::create_directory_symlink(dir.path(), shared + "/" + own);
    std::string reason;
    // Failure is an empty path, with the reason in the optional argument.
    EXPECT_EQ(privateTemporaryDirectory(&reason), "");
    EXPECT_EQ(reason, "The private folder " + shared + "/" + own + " is not a folder of this user");
}

// Another user's folder is not this user's, even when no one else may write
// into it: that user's files would stand where this one looks.
TEST(PathsTest, AnotherUsersTemporaryFolderIsNotPrivate)
{
    namespace fs = std::filesystem;
    OstrelTest::TempDir dir("private-tmp");
    const std::string own = "ostrel-" + std::to_string(geteuid());
    // Only the superuser can give a folder away, so a run as root makes one that belongs to user
    // 65534. Other runs need a folder that is already someone else's.
    if (geteuid() == 0) {
        const std::string other = dir.file("other");
        fs::create_directory(other);
        fs::permissions(other, fs::perms(0755));
        ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
        ScopedEnv env("TMPDIR", other.c_str());
        // Mode 0755 keeps everyone but the owner from writing, yet the owner is not this user, so
        // a folder of its own is made inside.
        EXPECT_EQ(privateTemporaryDirectory(), other + "/" + own + "/");
    } else {
        // The root folder is the superuser's, mode 0755.
        ScopedEnv env("TMPDIR", "/");
        // Rules out just the root folder itself, since the result otherwise depends on whether a
        // folder can be made there.
        EXPECT_NE(privateTemporaryDirectory(), "/");
    }
}

TEST(PathsTest, TildeIsTheHomeFolder)
{
    ScopedEnv env("HOME", "/home/tester");
    EXPECT_EQ(homeDirectory(), "/home/tester");
    EXPECT_EQ(expandTilde("~"), "/home/tester");
    EXPECT_EQ(expandTilde("~/Library/Logs"), "/home/tester/Library/Logs");
    // A tilde counts only at the start, and only alone or before a slash. "~other" is left as it
    // stands and not looked up as a user's home.
    EXPECT_EQ(expandTilde("/abs/~/x"), "/abs/~/x");
    EXPECT_EQ(expandTilde("~other/x"), "~other/x");
}

TEST(PathsTest, AppendPathComponentJoinsWithOneSlash)
{
    EXPECT_EQ(appendPathComponent("/a", "b"), "/a/b");
    EXPECT_EQ(appendPathComponent("/a/", "b"), "/a/b");
    // Surplus slashes on both sides of the joint shrink to one.
    EXPECT_EQ(appendPathComponent("/a//", "/b"), "/a/b");
    EXPECT_EQ(appendPathComponent("/", "b"), "/b");
    // An empty base adds no slash, which would turn a relative path into an absolute one.
    EXPECT_EQ(appendPathComponent("", "b"), "b");
}

TEST(BundleTest, ResourcesAreFoundBesideTheBinariesOrWhereTheEnvironmentSays)
{
    {
        ScopedEnv env(kResourcesEnvironmentVariable, "/opt/ostrel/resources/");
        // The slash at the end of the variable's value is dropped.
        EXPECT_EQ(resourcesDirectory(), "/opt/ostrel/resources");
        EXPECT_EQ(resourcePath("vyrcapture.plist"), "/opt/ostrel/resources/vyrcapture.plist");
    }
    // Stays in force to the end of the test, so that a value from outside cannot hide the lookup
    // beside the binaries.
    ScopedEnv env(kResourcesEnvironmentVariable, nullptr);
    // Tests run from <build>/tests; the build copies resources to <build>/resources.
    const char* build = getenv("OSTREL_BUILD_DIR");
    // Whoever starts the tests has to set this variable. The check must stop the test here,
    // because building a std::string from a null pointer is undefined.
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(executableDirectory(), std::string(build) + "/tests");
    EXPECT_EQ(resourcesDirectory(), std::string(build) + "/resources");
    ASSERT_TRUE(resourcePath("vyrcapture.plist").has_value());
    EXPECT_EQ(access(resourcePath("vyrcapture.plist")->c_str(), R_OK), 0);
}

TEST(SystemLogTest, SinkReceivesFormattedLines)
{
    std::vector<std::string> lines;
    setSystemLogSink([&](const std::string& line) { lines.push_back(line); });
    SystemLog("value %d of %s", 3, "x");
    // The sink refers to the local vector, so it has to be gone before the test returns.
    setSystemLogSink({});
    EXPECT_EQ(lines, (std::vector<std::string>{"value 3 of x"}));
}

// A message that ends in line breaks (an exception's text, say) is still one
// line on standard error, without blank lines after it.
TEST(SystemLogTest, TrailingLineBreaksMakeNoBlankLines)
{
    std::vector<std::string> lines;
    setSystemLogSink([&](const std::string& line) { lines.push_back(line); });
    SystemLog("pause failed: %s", "inputs timeout\n\n");
    setSystemLogSink({});
    EXPECT_EQ(lines, (std::vector<std::string>{"pause failed: inputs timeout"}));
    ::testing::internal::CaptureStderr();
    // With the sink removed the line goes to standard error, which puts the program's name in
    // front. The sink above got the message without it.
    SystemLog("%s", "the disk is full\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string(program_invocation_short_name) + ": the disk is full\n");
}

TEST(MacTypesTest, FourCharacterCodes)
{
    // The first character lands in the highest byte: B is 0x42, G 0x47, R 0x52 and A 0x41.
    EXPECT_EQ(FourCC("BGRA"), 0x42475241u);
    EXPECT_EQ(k32BGRAPixelFormat, 0x42475241u);
    EXPECT_EQ(k32RGBAPixelFormat, 0x52474241u);
    // This format is the plain number 32 and not a four-character code like its neighbours.
    EXPECT_EQ(k32ARGBPixelFormat, 32u);
    EXPECT_EQ(sizeof(Rect), 8u);
}

// Counts the releases for both callbacks below. Its address is also the context pointer they
// expect back, which shows that the pointer is passed through unchanged.
int s_releases = 0;
void countRelease(void* refCon, const void*)
{
    ++s_releases;
    EXPECT_EQ(refCon, &s_releases);
}
// A data provider's callback also receives the size of the block, hence a second function.
void countProviderRelease(void* info, const void*, size_t)
{
    ++s_releases;
    EXPECT_EQ(info, &s_releases);
}

TEST(PixelBufferTest, WrapsABlockAndCallsTheReleaseCallbackOnce)
{
    std::vector<unsigned char> block(4 * 3 * 2);
    CVPixelBufferRef buffer = nullptr;
    s_releases = 0;
    // Three pixels of 4 bytes make rows of 12, and two rows make the 24 bytes checked below.
    ASSERT_EQ(CVPixelBufferCreateWithBytes(nullptr, 3, 2, k32BGRAPixelFormat, block.data(), 12, countRelease,
                                           &s_releases, nullptr, &buffer),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetWidth(buffer), 3u);
    EXPECT_EQ(CVPixelBufferGetHeight(buffer), 2u);
    EXPECT_EQ(CVPixelBufferGetDataSize(buffer), 24u);
    EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer), block.data());
    // Creation gives the first reference and this the second, so the callback must wait for the
    // second release.
    EXPECT_EQ(CVPixelBufferRetain(buffer), buffer);
    CVPixelBufferRelease(buffer);
    EXPECT_EQ(s_releases, 0);
    CVPixelBufferRelease(buffer);
    EXPECT_EQ(s_releases, 1);

    EXPECT_EQ(CVPixelBufferCreateWithBytes(nullptr, 3, 2, k32BGRAPixelFormat, nullptr, 12, nullptr, nullptr, nullptr,
                                           &buffer),
              kCVReturnInvalidArgument);
    // The refused call also clears the result, which until then still held the pointer to the
    // released buffer.
    EXPECT_EQ(buffer, nullptr);
    // Rows of 8 bytes cannot hold three pixels of 4.
    EXPECT_EQ(CVPixelBufferCreateWithBytes(nullptr, 3, 2, k32BGRAPixelFormat, block.data(), 8, nullptr, nullptr,
                                           nullptr, &buffer),
              kCVReturnInvalidArgument);

    ASSERT_EQ(CVPixelBufferCreate(nullptr, 640, 480, k32ARGBPixelFormat, nullptr, &buffer), kCVReturnSuccess);
    // 640 pixels of 4 bytes give 2560 without padding, so index 2559 below is the last byte of the
    // first row; it is expected to start as zero.
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer), 2560u);
    EXPECT_EQ(static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(buffer))[2559], 0);
    CVPixelBufferRelease(buffer);
}

TEST(BitmapTest, ContextAndImageDescribeACallersBlock)
{
    std::vector<unsigned char> block(4 * 4 * 2);
    CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGB);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(CGColorSpaceCreateWithName("unknown"), nullptr);
    CGContextRef ctx = CGBitmapContextCreate(block.data(), 4, 2, 8, 16, space,
                                             kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little);
    ASSERT_NE(ctx, nullptr);
    // 8192 for the little-endian 32-bit order plus 2 for premultiplied alpha first. The calls
    // below use the sum directly.
    EXPECT_EQ(CGBitmapContextGetBitmapInfo(ctx), 8194u);
    EXPECT_EQ(CGBitmapContextCreate(block.data(), 4, 2, 8, 8, space, 8194), nullptr);  // rows too short
    EXPECT_EQ(CGBitmapContextCreate(nullptr, 4, 2, 8, 16, space, 8194), nullptr);

    s_releases = 0;
    CGDataProviderRef provider =
        CGDataProviderCreateWithData(&s_releases, block.data(), block.size(), countProviderRelease);
    CGImageRef image = CGImageCreate(4, 2, 8, 32, 16, space, 8194, provider, nullptr, false, kCGRenderingIntentDefault);
    ASSERT_NE(image, nullptr);
    // Three rows of 16 bytes need 48, and the block has 32. The refused image must not keep a
    // reference to the provider, or the count would stay at 0 to the end.
    EXPECT_EQ(CGImageCreate(4, 3, 8, 32, 16, space, 8194, provider, nullptr, false, kCGRenderingIntentDefault),
              nullptr);  // more rows than the block holds
    CGDataProviderRelease(provider);
    EXPECT_EQ(s_releases, 0);  // the image still holds it
    EXPECT_EQ(CGImageGetWidth(image), 4u);
    // Drops the last reference to the provider, and only then may the owner of the block be told.
    CGImageRelease(image);
    EXPECT_EQ(s_releases, 1);
    CGContextRelease(ctx);
    CGColorSpaceRelease(space);
}

}  // namespace
