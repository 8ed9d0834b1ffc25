// The 'vyrc' component: found through the registry as a compression or
// decompression sequence finds it, its choices of key frames and storage, its
// settings and level file, and its failures.
#include "codec/VyrCCodec.h"
#include "codec/VyrC.h"
#include "platform/quicktime/ComponentBaseCodec.h"
#include "platform/quicktime/MacMemory.h"
#include "tests/codec/VyrCTestSupport.h"
#include "tests/support/PrivateHome.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

using namespace vyrctest;
using Bytes = std::vector<uint8_t>;

namespace {

// Every test runs with $HOME in a fresh temporary folder, so the level file
// never touches the user's own.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new OstrelTest::PrivateHome("vyrc-home"));

// Built from $HOME at each call and not stored, so it follows the value in force when a test asks.
std::string levelPath()
{
    return std::string(getenv("HOME")) + "/Library/Preferences/Morvane/level";
}

// Folders are made one level at a time because mkdir does not create parents. Its result is
// ignored, since an existing folder is fine here.
void writeLevelFile(const Bytes& content)
{
    const std::string home = getenv("HOME");
    for (const char* sub : {"/Library", "/Library/Preferences", "/Library/Preferences/Morvane"}) {
        mkdir((home + sub).c_str(), 0755);
    }
    // The stream is a temporary and closes at the end of the statement, so the content is in the
    // file before the caller opens an instance.
    std::ofstream(levelPath(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
}

// A missing file reads as empty content, which a comparison with the expected four bytes then
// reports.
Bytes readLevelFile()
{
    std::ifstream in(levelPath(), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Owns one open instance and closes it at the end of the scope. Tests use this to have the
// component closed before they take away what it depends on.
struct Instance {
    ComponentInstance ci = nullptr;
    Instance(OSType type)
    {
        // Registering again returns the component that is already there, so this may run for each
        // instance.
        VyrCRegisterEncoderComponent();
        VyrCRegisterDecoderComponent();
        EXPECT_EQ(OpenADefaultComponent(type, FourCC("vyrc"), &ci), noErr);
    }
    ~Instance()
    {
        // A failed open is reported but does not stop the constructor, so the instance can be null
        // here.
        if (ci != nullptr) {
            CloseComponent(ci);
        }
    }
    operator ComponentInstance() const { return ci; }
};

// Reads the level the way an application would, through the settings handle, and not from the
// component's storage.
int32_t levelOf(ComponentInstance ci)
{
    // The handle starts empty, so the size of 4 checked below shows that the component resized it.
    Handle h = NewHandle(0);
    EXPECT_EQ(ImageCodecGetSettings(ci, h), noErr);
    EXPECT_EQ(GetHandleSize(h), 4);
    int32_t level = -1;
    std::memcpy(&level, *h, 4);
    DisposeHandle(h);
    return level;
}

// Owns the handle of one image description and disposes of it in the destructor, so an object of
// this type must not be copied.
struct Description {
    Handle h;
    Description(int width, int height, int depth)
    {
        // Cleared memory leaves the fields that are not set below at zero, among them the data
        // size.
        h = NewHandleClear(sizeof(ImageDescription));
        auto* d = reinterpret_cast<ImageDescription*>(*h);
        d->idSize = sizeof(ImageDescription);
        d->cType = FourCC("vyrc");
        d->width = int16_t(width);
        d->height = int16_t(height);
        d->depth = int16_t(depth);
    }
    ~Description() { DisposeHandle(h); }
    // The handle is a pointer to a pointer, so the cast changes the type and not the place. The
    // component and the test work on the same description, which is how the test can read the data
    // size back.
    ImageDescriptionHandle handle() const { return reinterpret_cast<ImageDescriptionHandle>(h); }
    ImageDescription& operator*() const { return **handle(); }
};

// One compression sequence over the component, as a compression session runs it.
class Compressor {
public:
    Compressor(int width, int height, int depth, int srcDepth, bool byteSwapped = false)
        : m_inst(compressorComponentType), m_desc(width, height, depth), m_srcDepth(srcDepth)
    {
        // The setting goes in before PreCompress, so the component already has it when the
        // sequence starts.
        if (byteSwapped) {
            EXPECT_EQ(VyrC_SetSrcEndianSwapped(m_inst, 1), noErr);
        }
        CodecCompressParams p{};
        p.imageDescription = m_desc.handle();
        p.capabilities = &m_caps;
        // The result is stored and not checked here, because one test opens a sequence with an
        // unsupported depth and expects the failure.
        m_preCompress = ImageCodecPreCompress(m_inst, &p);
        m_wanted = p.wantedSourcePixelType;
    }

    ComponentResult preCompressResult() const { return m_preCompress; }
    OSType wantedSourcePixelType() const { return m_wanted; }
    const CodecCapabilities& capabilities() const { return m_caps; }
    ComponentInstance instance() const { return m_inst; }
    Description& description() { return m_desc; }

    // Compresses one frame; the sample lands in `sample` (capacity bufferSize,
    // or the maximum compression size when 0).
    ComponentResult compress(const Frame& f, int frameNumber, Bytes& sample, int32_t bufferSize = 0,
                             uint16_t callerFlags = 0, CodecQ temporalQuality = codecNormalQuality,
                             Fixed* similarity = nullptr, ICMFlushProcRecord flush = {},
                             int32_t conditionFlags = codecConditionFirstBand | codecConditionLastBand)
    {
        int32_t maxSize = 0;
        // The order is top, left, bottom, right, so the height comes before the width.
        Rect r{0, 0, int16_t((*m_desc).height), int16_t((*m_desc).width)};
        EXPECT_EQ(ImageCodecGetMaxCompressionSize(m_inst, nullptr, &r, (*m_desc).depth, 0, &maxSize), noErr);
        const int32_t capacity = bufferSize > 0 ? bufferSize : maxSize;
        // At least one byte is allocated, so the data pointer is usable even if the reported
        // maximum is 0.
        sample.assign(size_t(std::max(capacity, 1)), 0);
        CodecCompressParams p{};
        p.imageDescription = m_desc.handle();
        p.data = reinterpret_cast<Ptr>(sample.data());
        // The caller's value is passed on as it is. With 0 the component gets no size, although
        // the sample has been allocated with the maximum.
        p.bufferSize = bufferSize;
        p.frameNumber = frameNumber;
        p.conditionFlags = conditionFlags;
        p.callerFlags = callerFlags;
        p.temporalQuality = temporalQuality;
        p.flushProcRecord = flush;
        p.srcPixMap.baseAddr = reinterpret_cast<Ptr>(const_cast<uint8_t*>(f.bytes.data()));
        p.srcPixMap.rowBytes = f.rowBytes;
        p.srcPixMap.pixelSize = int16_t(m_srcDepth);
        // A value that no test expects, so a codec that leaves the field unwritten is noticed.
        p.similarity = 12345;
        const ComponentResult err = ImageCodecBandCompress(m_inst, &p);
        if (similarity != nullptr) {
            *similarity = p.similarity;
        }
        if (err == noErr) {
            // The component leaves the size of its output in the image description. On failure the
            // sample keeps its full allocated size.
            sample.resize(size_t((*m_desc).dataSize));
        }
        return err;
    }

private:
    Instance m_inst;
    Description m_desc;
    int m_srcDepth;
    CodecCapabilities m_caps{};
    ComponentResult m_preCompress = 0;
    OSType m_wanted = 0;
};

// One decompression sequence over the component.
class Decompressor {
public:
    Decompressor(int width, int height, int depth, int padding = 7)
        : m_inst(decompressorComponentType), m_desc(width, height, depth)
    {
        CodecDecompressParams p{};
        p.imageDescription = m_desc.handle();
        p.capabilities = &m_caps;
        // Must come before the picture is made, because the call fills in the pixel size that the
        // picture is built with.
        EXPECT_EQ(ImageCodecPreDecompress(m_inst, &p), noErr);
        // The depth comes from the codec and not from the description: a 24-bit sequence asks for
        // a 32-bit picture.
        m_picture = makeFrame(width, height, m_caps.wantedPixelSize / 8, padding);
        std::fill(m_picture.bytes.begin(), m_picture.bytes.end(), 0);
    }

    const CodecCapabilities& capabilities() const { return m_caps; }
    Frame& picture() { return m_picture; }
    ComponentInstance instance() const { return m_inst; }

    ComponentResult decompress(const Bytes& sample, ICMDataProcRecord dataProc = {})
    {
        (*m_desc).dataSize = int32_t(sample.size());
        // Called after the data size has been set from the sample, so the stated size and the
        // bytes given agree. Tests of a mismatch build the parameters themselves.
        CodecDecompressParams p = params(sample);
        p.dataProcRecord = dataProc;
        return ImageCodecBandDecompress(m_inst, &p);
    }

    // Returns the parameters by value, so a test can change single fields before the call. They
    // point into the sample and into the picture, which both have to stay alive until the call is
    // done.
    CodecDecompressParams params(const Bytes& sample)
    {
        CodecDecompressParams p{};
        p.imageDescription = m_desc.handle();
        p.data = reinterpret_cast<Ptr>(const_cast<uint8_t*>(sample.data()));
        p.bufferSize = int32_t(sample.size());
        p.capabilities = &m_caps;
        p.dstPixMap.baseAddr = reinterpret_cast<Ptr>(m_picture.bytes.data());
        p.dstPixMap.rowBytes = m_picture.rowBytes;
        p.dstPixMap.bounds = Rect{0, 0, int16_t(m_picture.height), int16_t(m_picture.width)};
        p.dstPixMap.pixelSize = m_caps.wantedPixelSize;
        // The destination rectangle equals the whole picture. A test that decodes into a part of a
        // larger one replaces both the rectangle and the bounds.
        p.dstRect = p.dstPixMap.bounds;
        return p;
    }

    Description& description() { return m_desc; }

private:
    Instance m_inst;
    Description m_desc;
    CodecCapabilities m_caps{};
    Frame m_picture;
};

// Compares the pixels of each row and leaves out the padding, so the two frames may have different
// row sizes.
bool samePicture(const Frame& want, const Frame& got, int bytesPerPixel)
{
    for (int y = 0; y < want.height; ++y) {
        if (!std::equal(want.pixel(0, y, bytesPerPixel), want.pixel(0, y, bytesPerPixel) + want.width * bytesPerPixel,
                        got.pixel(0, y, bytesPerPixel))) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- registration

TEST(VyrCCodec, RegistersOnceWithItsDescriptions)
{
    Component enc = VyrCRegisterEncoderComponent();
    Component dec = VyrCRegisterDecoderComponent();
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    // A second registration must return the first component and not add another one. The search at
    // the end of the test confirms that there is a single encoder.
    EXPECT_EQ(VyrCRegisterEncoderComponent(), enc);
    EXPECT_EQ(VyrCRegisterDecoderComponent(), dec);

    ComponentDescription cd{};
    ASSERT_EQ(GetComponentInfo(enc, &cd, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(cd.componentType, FourCC("imco"));
    EXPECT_EQ(cd.componentSubType, FourCC("vyrc"));
    EXPECT_EQ(cd.componentManufacturer, FourCC("Mrvn"));
    EXPECT_EQ(cd.componentFlags, 0x438u);
    EXPECT_EQ(cd.componentFlagsMask, 0u);
    ASSERT_EQ(GetComponentInfo(dec, &cd, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(cd.componentType, FourCC("imdc"));
    EXPECT_EQ(cd.componentFlags, 0x400438u);

    ComponentDescription want{FourCC("imco"), FourCC("vyrc"), 0, 0, 0};
    EXPECT_EQ(FindNextComponent(nullptr, &want), enc);
    // Continuing after the encoder finds nothing more, so repeated registration has not left a
    // duplicate.
    EXPECT_EQ(FindNextComponent(enc, &want), nullptr);
}

TEST(VyrCCodec, InformationAndVersion)
{
    Instance ci(compressorComponentType);
    CodecInfo info{};
    ASSERT_EQ(ImageCodecGetCodecInfo(ci, &info), noErr);
    // The name is a Pascal string: the first byte holds the length and the text starts after it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.typeName + 1), info.typeName[0]), "Morvane Pimbrel");
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(info.revisionLevel, 1);
    EXPECT_EQ(uint32_t(info.vendor), FourCC("Mrvn"));
    EXPECT_EQ(info.decompressFlags, 0x400438);
    EXPECT_EQ(info.compressFlags, 0x438);
    EXPECT_EQ(info.formatFlags, 0x1078);
    EXPECT_EQ(info.compressionAccuracy, 128);
    EXPECT_EQ(info.decompressionSpeed, 200);
    EXPECT_EQ(info.compressionLevel, 128);
    EXPECT_EQ(info.minimumHeight, 1);
    EXPECT_EQ(info.minimumWidth, 1);
    EXPECT_EQ(ImageCodecGetCodecInfo(ci, nullptr), paramErr);
    EXPECT_EQ(GetComponentVersion(ci), 0x00020002);

    CodecQ sq = 0, tq = 0;
    // The start value of 99 shows that the 0 expected below was written by the component.
    uint32_t time = 99;
    EXPECT_EQ(ImageCodecGetCompressionTime(ci, nullptr, nullptr, 32, &sq, &tq, &time), noErr);
    EXPECT_EQ(sq, 1024u);
    EXPECT_EQ(tq, 512u);
    EXPECT_EQ(time, 0u);
    int32_t size = 0;
    // Top 10, left 20, bottom 110 and right 220 make 100 rows of 200 pixels. At three bytes each
    // the maximum is 60000, the size of the raw frame.
    Rect r{10, 20, 110, 220};
    EXPECT_EQ(ImageCodecGetMaxCompressionSize(ci, nullptr, &r, 24, 0, &size), noErr);
    EXPECT_EQ(size, 100 * 200 * 3);
}

// A stand-in base codec that records what reaches it.
std::vector<int>* gBaseSeen = nullptr;

// The answers 7 and 1234 are recognisable, so a test can tell from the result alone that the base
// codec gave it.
ComponentResult baseSpyDispatch(ComponentParameters* params, Handle)
{
    gBaseSeen->push_back(params->what);
    switch (params->what) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
    case kComponentTargetSelect:
        return noErr;
    case kComponentCanDoSelect:
        return 7;
    default:
        return 1234;
    }
}

TEST(VyrCCodec, DispatchTableAndDelegation)
{
    std::vector<int> seen;
    gBaseSeen = &seen;
    VyrCRegisterEncoderComponent();
    ComponentDescription base{decompressorComponentType, kBaseCodecType, 0, 0, 0};
    ASSERT_EQ(UnregisterComponent(FindNextComponent(nullptr, &base)), noErr);
    Component spy = RegisterComponent(&base, baseSpyDispatch, 0, nullptr, nullptr, nullptr);
    {
        Instance ci(compressorComponentType);
        ASSERT_NE(ci.ci, nullptr);
        // Counts among the calls made while opening: the codec opens its base and makes itself the
        // target once.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), kComponentTargetSelect), 1) << "the base targets the codec";
        EXPECT_EQ(CallComponentCanDo(ci, kImageCodecDrawBandSelect), 1);
        EXPECT_EQ(CallComponentCanDo(ci, kImageCodecBandCompressSelect), 1);
        EXPECT_EQ(CallComponentCanDo(ci, 5), 7) << "the base codec's answer";
        struct Case {
            int selector;
            ComponentResult result;
            // Whether the base is expected to see this selector. An answer given by the codec
            // itself must leave the log empty.
            bool delegated;
        } cases[] = {
            {8, badComponentSelector, false},
            {9, 1234, true},
            {5, 1234, true},
            {-7, badComponentSelector, false},
            {-9, 1234, true},
            {0x105, 1234, true},
            {0x207, badComponentSelector, false},
            {0x209, badComponentSelector, false},
            {0x20A, 1234, true},
            {0x300, 1234, true},
            {0x400, 1234, true},
            {52, 1234, true},
            {0x204, noErr, false},
            {0x205, noErr, false},
        };
        // Selector 8 is refused by the codec without asking the base, while 9 is passed on and
        // comes back with 1234.
        for (const auto& c : cases) {
            // Cleared for each case, so calls from opening and from earlier cases do not count.
            seen.clear();
            EXPECT_EQ(CallComponent(ci, SInt16(c.selector)), c.result) << c.selector;
            // The log has to hold exactly this one selector. Extra calls to the base therefore
            // fail the check just as a missing one does.
            EXPECT_EQ(seen == std::vector<int>{c.selector}, c.delegated) << c.selector;
        }
    }
    UnregisterComponent(spy);
    gBaseSeen = nullptr;
    // Puts the real base codec back, which the decompression tests in the same process rely on.
    ASSERT_NE(RegisterBaseImageDecompressorComponent(), nullptr);
}

// ---------------------------------------------------------------- settings

TEST(VyrCCodec, LevelFile)
{
    // Values from 0 to 9 are accepted when the file holds all four bytes, least significant first.
    // Otherwise the level is the default 6: for 12, for a value with all bits set and for a file
    // of two bytes.
    struct Case {
        const char* name;
        bool present;
        Bytes content;
        int32_t level;
    } cases[] = {
        {"missing file", false, {}, 6},
        {"level 9", true, {9, 0, 0, 0}, 9},
        {"level 0", true, {0, 0, 0, 0}, 0},
        {"level 12 is out of range", true, {12, 0, 0, 0}, 6},
        {"huge value", true, {0xFF, 0xFF, 0xFF, 0xFF}, 6},
        {"short file", true, {3, 0}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the case before is removed first, or the missing-file case of a repeated run
        // would read an old level.
        unlink(levelPath().c_str());
        if (c.present) {
            writeLevelFile(c.content);
        }
        // The level is read when an instance opens, so the file has to be in its final state by
        // this line.
        Instance ci(compressorComponentType);
        EXPECT_EQ(levelOf(ci), c.level);
        struct stat st;
        EXPECT_EQ(stat((std::string(getenv("HOME")) + "/Library/Preferences/Morvane").c_str(), &st), 0)
            << "the folder is made when missing";
    }
}

TEST(VyrCCodec, SetSettingsWritesTheLevelFile)
{
    unlink(levelPath().c_str());
    Instance ci(compressorComponentType);
    struct Case {
        // Content of the settings handle. Four bytes holding 0 to 9 set the level; another size or
        // value brings back 6 and does not keep the earlier level, as the second case shows after
        // 3.
        Bytes handle;
        int32_t level;
    } cases[] = {{{3, 0, 0, 0}, 3}, {{1, 2, 3, 4, 5, 6, 7, 8}, 6}, {{10, 0, 0, 0}, 6}, {{9, 0, 0, 0}, 9}, {{}, 6}};
    for (const auto& c : cases) {
        Handle h = NewHandle(long(c.handle.size()));
        std::copy(c.handle.begin(), c.handle.end(), reinterpret_cast<uint8_t*>(*h));
        EXPECT_EQ(ImageCodecSetSettings(ci, h), noErr);
        DisposeHandle(h);
        EXPECT_EQ(levelOf(ci), c.level);
        // The file is written on each call with the level in force, so after a refused value it
        // holds the default and not the bytes that were passed.
        EXPECT_EQ(readLevelFile(), (Bytes{uint8_t(c.level), 0, 0, 0}));
    }
    // A null handle is accepted and resets the level: it was 9 or the default before and must be 6
    // now.
    EXPECT_EQ(ImageCodecSetSettings(ci, nullptr), noErr);
    EXPECT_EQ(levelOf(ci), 6);
    // A new instance reads what was written.
    Handle h = NewHandle(4);
    const int32_t four = 4;
    std::memcpy(*h, &four, 4);
    ImageCodecSetSettings(ci, h);
    DisposeHandle(h);
    // Opened as a decompressor on purpose: both components read the same level file.
    Instance other(decompressorComponentType);
    EXPECT_EQ(levelOf(other), 4);
}

TEST(VyrCCodec, SetSettingsReportsAnUnwritableFile)
{
    // Opened before the folder takes the file's place, so the failure arises when the settings are
    // written and not while opening.
    Instance ci(compressorComponentType);
    unlink(levelPath().c_str());
    // A folder in the file's place cannot be written, whoever runs the test.
    ASSERT_EQ(mkdir(levelPath().c_str(), 0755), 0);
    Handle h = NewHandle(4);
    std::memset(*h, 0, 4);
    (*h)[0] = 2;
    // The result is kept so that the handle can be disposed of before the checks.
    const ComponentResult err = ImageCodecSetSettings(ci, h);
    DisposeHandle(h);
    EXPECT_EQ(err, ioErr);
    EXPECT_EQ(levelOf(ci), 2) << "the level is kept in the instance";
    Instance reader(compressorComponentType);
    EXPECT_EQ(levelOf(reader), 6) << "an unreadable file leaves the default";
    // The folder has to go again, since it would block the level file for the tests that follow,
    // and unlink does not remove folders.
    rmdir(levelPath().c_str());
}

TEST(VyrCCodec, CodecSettingSelectors)
{
    Instance ci(compressorComponentType);
    EXPECT_EQ(VyrC_SetCompressorLevel(ci, 9), noErr);
    EXPECT_EQ(levelOf(ci), 9);
    // The general call takes the value first and the selector second, and must have the same
    // effect as the named function above.
    EXPECT_EQ(CallSelectorWithGlueCodeOneParam(ci, 2, kVyrCSetCompressorLevelSelect), noErr);
    EXPECT_EQ(levelOf(ci), 2);
    // These settings are checked directly in the component's storage, so the test depends on the
    // layout of the globals.
    auto* g = reinterpret_cast<VyrCGlobals*>(GetComponentInstanceStorage(ci));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(VyrC_SetFlipped(ci, 1), noErr);
    EXPECT_EQ(VyrC_SetSrcEndianSwapped(ci, 1), noErr);
    // Checked before the next two calls, so that the 1 found afterwards shows that setting the
    // threshold and the amount switched the adjustment on.
    EXPECT_EQ(g->adjustedLevelOn, 0);
    EXPECT_EQ(VyrC_SetAdjustZlibLevelThreshold(ci, 5000), noErr);
    EXPECT_EQ(VyrC_SetAdjustZlibLevelAmount(ci, 1), noErr);
    EXPECT_EQ(g->flipped, 1);
    EXPECT_EQ(g->srcByteSwapped, 1);
    EXPECT_EQ(g->adjustedLevelOn, 1);
    EXPECT_EQ(g->adjustedLevel, 1);
}

TEST(VyrCCodec, SettingsDialogsAreNotSupported)
{
    Instance ci(compressorComponentType);
    EXPECT_EQ(ImageCodecRequestSettings(ci, nullptr, nullptr, nullptr), codecErr);
    // The non-null start value shows that the refused request clears the output.
    Handle panel = reinterpret_cast<Handle>(0x1);
    // A size of -1 by -1 gets its own answer, resNotFound. The ordinary size tried below is
    // answered with badComponentSelector.
    Point any{-1, -1};
    EXPECT_EQ(ImageCodecGetDITLForSize(ci, &panel, &any), resNotFound);
    EXPECT_EQ(panel, nullptr);
    Point other{100, 200};
    EXPECT_EQ(ImageCodecGetDITLForSize(ci, &panel, &other), badComponentSelector);
    EXPECT_EQ(ImageCodecDITLInstall(ci, nullptr, 0), badComponentSelector);
    EXPECT_EQ(ImageCodecDITLRemove(ci, nullptr, 0), badComponentSelector);
    // Both start with the opposite of the expected value, so the component has to write them.
    Boolean handled = true, ok = false;
    EXPECT_EQ(ImageCodecDITLEvent(ci, nullptr, 0, nullptr, nullptr, &handled), noErr);
    EXPECT_FALSE(handled);
    EXPECT_EQ(ImageCodecDITLItem(ci, nullptr, 0, 3), noErr);
    EXPECT_EQ(ImageCodecDITLValidateInput(ci, &ok), noErr);
    EXPECT_TRUE(ok);
}

// ---------------------------------------------------------------- compression

TEST(VyrCCodec, PreCompressChoosesTheSourceType)
{
    struct Case {
        int depth;
        // For 8 bits the wanted type is the plain number 8, while the other depths use a pixel
        // format code.
        OSType wanted;
    } cases[] = {{8, 8}, {16, k16BE555PixelFormat}, {24, FourCC("24BG")}, {32, k32ARGBPixelFormat}};
    for (const auto& c : cases) {
        Compressor comp(40, 30, c.depth, c.depth);
        EXPECT_EQ(comp.preCompressResult(), noErr);
        EXPECT_EQ(comp.wantedSourcePixelType(), c.wanted);
        EXPECT_EQ(comp.capabilities().flags, 0x40020);
        EXPECT_EQ(comp.capabilities().wantedPixelSize, c.depth);
        // The smallest band and the band step both equal the frame height, so a frame arrives as a
        // single band.
        EXPECT_EQ(comp.capabilities().bandMin, 30);
        EXPECT_EQ(comp.capabilities().bandInc, 30);
        // For 32 bits the size is 40 * 30 * 32 / 4 = 9600, twice the 4800 raw bytes, plus 8 for
        // each of the 30 rows and 16 more: 9856 in total.
        auto* g = reinterpret_cast<VyrCGlobals*>(GetComponentInstanceStorage(comp.instance()));
        // Twice the raw frame, with room for the codes' fixed overheads.
        EXPECT_EQ(g->workBufferSize, uint32_t(40 * 30 * c.depth / 4 + 8 * 30 + 16));
    }
    // An unsupported depth already fails in PreCompress, before there is a frame.
    Compressor bad(40, 30, 12, 16);
    EXPECT_EQ(bad.preCompressResult(), codecConditionErr);
}

TEST(VyrCCodec, UnchangedFrameIsStoredRaw)
{
    Compressor comp(64, 8, 32, 32);
    Frame f = makeFrame(64, 8, 4);
    std::mt19937 rng(3);
    paint(f, 4, rng);
    Bytes sample;
    ASSERT_EQ(comp.compress(f, 0, sample), noErr);
    EXPECT_GT(sample.size(), 10u);
    Fixed similarity = 0;
    // The same frame again as number 1 makes a difference frame without changes. Its code is the
    // two-byte end mark, which is stored as it is and not deflated.
    ASSERT_EQ(comp.compress(f, 1, sample, 0, 0, codecNormalQuality, &similarity), noErr);
    EXPECT_EQ(sample, (Bytes{0x00, 0x01}));
    EXPECT_EQ((*comp.description()).dataSize, 2);
    // The similarity reported for a frame without changes; KeyFrameChoice expects 0 for a key
    // frame.
    EXPECT_EQ(similarity, 0x7FFEFFFF);
}

TEST(VyrCCodec, KeyFrameChoice)
{
    struct Case {
        const char* name;
        int frameNumber;
        uint16_t callerFlags;
        CodecQ temporalQuality;
        bool key;
    } cases[] = {
        {"frame 0", 0, 0, codecNormalQuality, true},
        {"frame 0 whatever its flags", 0, 0x7F, codecMaxQuality, true},
        {"forced key frame", 5, codecFlagForceKeyFrame, codecNormalQuality, true},
        {"temporal quality 0", 5, 0, 0, true},
        {"difference frame", 5, 0, codecNormalQuality, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sequence for each case, so that the previous frame comes from this case alone.
        Compressor comp(32, 4, 8, 8);
        Frame f = makeFrame(32, 4, 1);
        std::fill(f.bytes.begin(), f.bytes.end(), 0x11);
        Bytes sample;
        // Gives the sequence its previous frame. The second call is the one under test, and
        // without this one it would have nothing to differ from.
        ASSERT_EQ(comp.compress(f, 0, sample), noErr);
        Fixed similarity = -1;
        ASSERT_EQ(comp.compress(f, c.frameNumber, sample, 0, c.callerFlags, c.temporalQuality, &similarity), noErr);
        // The frame is the same both times, so the similarity depends on the choice of key frame
        // and not on the content.
        EXPECT_EQ(similarity, c.key ? 0 : 0x7FFEFFFF);
        // A key frame codes every pixel; an unchanged difference frame nothing.
        EXPECT_EQ(sample.size() == 2, !c.key);
    }
}

TEST(VyrCCodec, IncompressibleFrameIsDeflatedLiteralsOnly)
{
    const int w = 48, h = 16;
    Frame f = makeFrame(w, h, 4);
    std::mt19937 rng(11);
    for (auto& b : f.bytes) {
        b = uint8_t(rng());
    }
    // With room for it, the stored sample is the deflated literals-only code.
    Compressor comp(w, h, 32, 32);
    Bytes sample;
    // Twice the raw 3072 bytes, so the deflated code fits even though random pixels do not shrink.
    ASSERT_EQ(comp.compress(f, 0, sample, int32_t(f.bytes.size() * 2)), noErr);
    Bytes inflated(f.bytes.size() * 2);
    uLongf n = uLongf(inflated.size());
    // The stored sample must be a complete zlib stream.
    ASSERT_EQ(uncompress(inflated.data(), &n, sample.data(), uLong(sample.size())), Z_OK);
    inflated.resize(n);
    VyrCFrameParams fp{32, w, h, 0, 32};
    Bytes literals(f.bytes.size() * 2);
    // Builds the expected code directly with the encoder: no previous frame, literals only and no
    // size limit. The 1 after the row size says that the 32-bit source is in ARGB order.
    const int len = VyrC_Encode(&fp, nullptr, f.bytes.data(), literals.data(), kVyrCLiteralsOnly, 0, f.rowBytes, 1,
                                unsigned(literals.size()));
    literals.resize(size_t(len));
    EXPECT_EQ(inflated, literals);

    // Within the maximum compression size (the raw frame) it does not fit:
    // the frame fails and nothing is written past the caller's buffer.
    Compressor tight(w, h, 32, 32);
    EXPECT_EQ(tight.compress(f, 0, sample), codecErr);
}

TEST(VyrCCodec, ProgressAndFlush)
{
    struct Log {
        std::vector<std::pair<int16_t, Fixed>> calls;
    } log;
    Compressor comp(16, 2, 8, 8);
    Frame f = makeFrame(16, 2, 1);
    Bytes sample(64);
    CodecCompressParams p{};
    p.imageDescription = comp.description().handle();
    p.data = reinterpret_cast<Ptr>(sample.data());
    p.bufferSize = 64;
    // Both condition bits, for the first and the last band, as the whole frame is passed in one
    // call.
    p.conditionFlags = 3;
    p.srcPixMap = PixMap{reinterpret_cast<Ptr>(f.bytes.data()), f.rowBytes, Rect{0, 0, 2, 16}, 8, 8};
    // A lambda without captures converts to the plain function pointer the record needs. The log
    // reaches it through the reference constant, the second member of the record.
    p.progressProcRecord = {[](int16_t m, Fixed c, void* r) -> OSErr {
                                static_cast<Log*>(r)->calls.emplace_back(m, c);
                                return noErr;
                            },
                            &log};
    ASSERT_EQ(ImageCodecBandCompress(comp.instance(), &p), noErr);
    // The percentage is a 16.16 fixed-point number, so 0x10000 stands for 1.0. Opening and closing
    // must enclose exactly one update at the start and one at the end.
    EXPECT_EQ(log.calls, (std::vector<std::pair<int16_t, Fixed>>{{codecProgressOpen, 0},
                                                                 {codecProgressUpdatePercent, 0},
                                                                 {codecProgressUpdatePercent, 0x10000},
                                                                 {codecProgressClose, 0}}));
    // The procedure itself would succeed, so the error below shows that the codec refuses a flush
    // procedure as such.
    p.flushProcRecord = {[](Ptr, int32_t, void*) -> OSErr { return noErr; }, nullptr};
    EXPECT_EQ(ImageCodecBandCompress(comp.instance(), &p), -8966);
}

TEST(VyrCCodec, CompressionFailures)
{
    Frame f = makeFrame(16, 4, 4);
    Bytes sample;
    {
        Compressor comp(16, 4, 32, 32);
        // With the first band flag alone the call covers just a part of the frame, which the codec
        // does not accept.
        EXPECT_EQ(comp.compress(f, 0, sample, 0, 0, codecNormalQuality, nullptr, {}, codecConditionFirstBand),
                  codecConditionErr);
        (*comp.description()).depth = 4;
        // The depth was changed after PreCompress had accepted 32, so the band call has to check
        // the description again by itself.
        EXPECT_EQ(comp.compress(f, 0, sample), -8963);
    }
    {
        // A source that does not hold the description's pixels is refused.
        Compressor comp(16, 4, 32, 16);
        EXPECT_EQ(comp.compress(f, 0, sample), codecErr);
    }
    {
        // A 1x1 frame cannot be stored in a one-byte buffer.
        Compressor comp(1, 1, 8, 8);
        Frame tiny = makeFrame(1, 1, 1);
        // The maximum size for one 8-bit pixel is one byte, while the code takes four: a run of
        // one pixel with value 0 and the end mark. With 16 bytes of room the same frame succeeds.
        EXPECT_EQ(comp.compress(tiny, 0, sample), codecErr);
        EXPECT_EQ(comp.compress(tiny, 0, sample, 16), noErr);
        EXPECT_EQ(sample, (Bytes{0x01, 0x00, 0x00, 0x01}));
    }
}

// ---------------------------------------------------------------- round trips

struct Trip {
    // Depth stored in the sequence. It can differ from the depth of the source pixels: 24-bit
    // samples can come from 32-bit pixels.
    int depth;
    int srcDepth;
    bool byteSwapped;
};

class VyrCCodecRoundTrip : public ::testing::TestWithParam<Trip> {};

TEST_P(VyrCCodecRoundTrip, RegistryRoundTrip)
{
    const Trip t = GetParam();
    // The source counts as ARGB when it has 32 bits and has not been declared swapped. Compressor
    // makes the matching setting on the component, so the two have to agree.
    const Layout layout{t.srcDepth, uint16_t(t.depth), t.srcDepth == 32 && !t.byteSwapped, 0};
    std::mt19937 rng(77 + t.depth + t.srcDepth + t.byteSwapped);
    const int w = 120, h = 40;
    Compressor comp(w, h, t.depth, t.srcDepth, t.byteSwapped);
    ASSERT_EQ(comp.preCompressResult(), noErr);
    Decompressor dec(w, h, t.depth);
    // A 24-bit sequence is decoded into 32-bit pixels; the other depths keep their own size.
    EXPECT_EQ(dec.capabilities().wantedPixelSize, t.depth == 24 ? 32 : t.depth);
    EXPECT_EQ(dec.capabilities().bandMin, h);

    Frame f = makeFrame(w, h, layout.srcBytes(), 4);
    paint(f, layout.srcBytes(), rng);
    for (int frame = 0; frame < 8; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        // Frames 2 and 5 repeat the frame before. Frame 2 therefore tests an unchanged difference
        // frame, and frame 5, which is forced to be a key frame, an unchanged picture coded in
        // full.
        if (frame % 3 != 2) {
            touch(f, layout.srcBytes(), rng, 4);
        }
        Bytes sample;
        const uint16_t flags = frame == 5 ? codecFlagForceKeyFrame : 0;
        // Twice the frame size is allowed, because random detail can make the code larger than the
        // raw maximum.
        ASSERT_EQ(comp.compress(f, frame, sample, int32_t(f.bytes.size() * 2), flags), noErr);
        // The picture is carried from frame to frame, so an error in one difference frame also
        // shows in the following ones.
        ASSERT_EQ(dec.decompress(sample), noErr);
        const Frame want = expectedPicture(layout, f, false);
        ASSERT_TRUE(samePicture(want, dec.picture(), layout.dstBytes()));
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, VyrCCodecRoundTrip,
                         ::testing::Values(Trip{8, 8, false}, Trip{16, 16, false}, Trip{24, 24, false},
                                           Trip{24, 32, false}, Trip{24, 32, true}, Trip{32, 32, false},
                                           Trip{32, 32, true}),
                         [](const ::testing::TestParamInfo<Trip>& info) {
                             return "depth" + std::to_string(info.param.depth) + "_from" +
                                    std::to_string(info.param.srcDepth) + (info.param.byteSwapped ? "_swapped" : "");
                         });

TEST(VyrCCodec, TinyFramesRoundTrip)
{
    // Fixed costs dominate the codes of tiny frames; given room in the
    // caller's buffer they still go through both components.
    std::mt19937 rng(8);
    for (int depth : {8, 16, 24, 32}) {
        for (int w = 1; w <= 7; ++w) {
            for (int h = 1; h <= 3; ++h) {
                SCOPED_TRACE(std::to_string(depth) + " bits " + std::to_string(w) + "x" + std::to_string(h));
                const Layout l{depth, uint16_t(depth), depth == 32, 0};
                Compressor comp(w, h, depth, depth);
                // No padding here, so the rows of the picture lie directly behind one another at
                // odd widths too.
                Decompressor dec(w, h, depth, 0);
                Frame f = makeFrame(w, h, l.srcBytes());
                for (int frame = 0; frame < 3; ++frame) {
                    for (auto& b : f.bytes) {
                        // The whole frame is new noise each time, so the difference frames 1 and 2
                        // have hardly a pixel to skip.
                        b = uint8_t(rng());
                    }
                    Bytes sample;
                    ASSERT_EQ(comp.compress(f, frame, sample, 4096), noErr);
                    ASSERT_EQ(dec.decompress(sample), noErr);
                    ASSERT_TRUE(samePicture(expectedPicture(l, f, false), dec.picture(), l.dstBytes()));
                }
            }
        }
    }
}

// ---------------------------------------------------------------- decompression

struct Feeder {
    const Bytes* data;
    // Position in the sample from which the next call serves; at the end it is also the total
    // handed out.
    size_t served = 0;
    int32_t largest = 0;
    int calls = 0;
    // Index of the call that fails, counted from 0. The default of -1 is not reached by the
    // counter, so no call fails.
    int failAt = -1;
};

OSErr feed(Ptr* dataP, int32_t bytesNeeded, void* refCon)
{
    auto* f = static_cast<Feeder*>(refCon);
    // The comparison uses the count before it is raised: with failAt 1 the first call succeeds and
    // the second fails.
    if (f->calls++ == f->failAt) {
        return ioErr;
    }
    f->largest = std::max(f->largest, bytesNeeded);
    // The data arrive in a scratch place of the procedure's choosing.
    static thread_local Bytes scratch;
    // Each call overwrites what the one before delivered, so the decoder must have used up a piece
    // before it asks for the next. The range is not checked, so a request past the end of the
    // sample would read outside it.
    scratch.assign(f->data->begin() + long(f->served), f->data->begin() + long(f->served + size_t(bytesNeeded)));
    f->served += size_t(bytesNeeded);
    *dataP = reinterpret_cast<Ptr>(scratch.data());
    return noErr;
}

TEST(VyrCCodec, DataLoadingProcedure)
{
    const int w = 160, h = 120;
    Frame f = makeFrame(w, h, 4);
    std::mt19937 rng(5);
    for (auto& b : f.bytes) {
        b = uint8_t(rng());
    }
    Compressor comp(w, h, 32, 32);
    Bytes sample;
    ASSERT_EQ(comp.compress(f, 0, sample, int32_t(f.bytes.size() * 2)), noErr);
    // The frame has 76800 random bytes, which hardly shrink. More than two full pieces of 32768
    // means at least three calls, so later refills are covered too.
    ASSERT_GT(sample.size(), 2u * 32768u);

    Decompressor dec(w, h, 32);
    Feeder feeder{&sample};
    ASSERT_EQ(dec.decompress(sample, ICMDataProcRecord{feed, &feeder}), noErr);
    // The whole sample has been asked for and not a byte more.
    EXPECT_EQ(feeder.served, sample.size());
    EXPECT_EQ(feeder.largest, 32768);
    EXPECT_TRUE(samePicture(expectedPicture(Layout{32, 32, true, 0}, f, false), dec.picture(), 4));

    Feeder failing{&sample};
    // The second call fails, after the inflating has begun. The procedure's own error has to reach
    // the caller unchanged.
    failing.failAt = 1;
    EXPECT_EQ(dec.decompress(sample, ICMDataProcRecord{feed, &failing}), ioErr);
}

TEST(VyrCCodec, DecompressionFailures)
{
    Decompressor dec(16, 4, 8);
    // Data size 0 at BeginBand.
    EXPECT_EQ(dec.decompress(Bytes{}), -8965);
    // Damaged zlib data: the inflate error.
    EXPECT_EQ(dec.decompress(Bytes(20, 0x33)), Z_DATA_ERROR);
    // A code that would write outside the picture is refused and writes nothing.
    std::fill(dec.picture().bytes.begin(), dec.picture().bytes.end(), 0x5A);
    // A run of 0x20 means 32 pixels, twice the width of 16.
    EXPECT_EQ(dec.decompress(Bytes{0x20, 0x01, 0x00, 0x01}), codecBadDataErr);
    // The skip goes four rows up from the bottom row of a picture with four rows, so the pixel
    // after it would lie above the top.
    EXPECT_EQ(dec.decompress(Bytes{0x00, 0x02, 0x00, 0x04, 0x01, 0x01}), codecBadDataErr);
    EXPECT_TRUE(
        std::all_of(dec.picture().bytes.begin(), dec.picture().bytes.end(), [](uint8_t b) { return b == 0x5A; }));
    // A stated size beyond the caller's bytes is refused.
    Bytes code{0x10, 0x07, 0x00, 0x01};
    (*dec.description()).dataSize = 400;
    // The description says 400 bytes while the parameters give the real size of 4. The parameters
    // are built directly because decompress would set the stated size to match.
    CodecDecompressParams p = dec.params(code);
    EXPECT_EQ(ImageCodecBandDecompress(dec.instance(), &p), codecBadDataErr);
    // A destination too small for the frame is refused.
    (*dec.description()).dataSize = 4;
    p = dec.params(code);
    // The destination is now 8 pixels wide for a frame of 16. The stated data size has been put
    // right above, so the width is the one thing left to refuse.
    p.dstPixMap.bounds.right = 8;
    p.dstRect = p.dstPixMap.bounds;
    EXPECT_EQ(ImageCodecBandDecompress(dec.instance(), &p), paramErr);
    // DrawBand itself with data size 0.
    VyrCDecodeParams record{0, 16, 4, 0, 8};
    ImageSubCodecDecompressRecord drp{};
    // The record is filled by hand and DrawBand called directly, because a band with data size 0
    // would already be refused in BeginBand.
    drp.userDecompressRecord = &record;
    EXPECT_EQ(ImageCodecDrawBand(dec.instance(), &drp), codecBadDataErr);
    // The raw code decodes into the band.
    EXPECT_EQ(dec.decompress(code), noErr);
    // The code is a run of 16 pixels with value 7 for the first coded row, which is the bottom
    // one: row 3 of the four in memory.
    EXPECT_EQ(dec.picture().bytes[size_t(3 * dec.picture().rowBytes)], 0x07);
}

TEST(VyrCCodec, BandStartsAtTheDestinationRectangle)
{
    Decompressor dec(2, 1, 8);
    Frame big = makeFrame(10, 6, 1);
    Bytes code{0x01, 0xAA, 0x01, 0xBB, 0x00, 0x01};
    (*dec.description()).dataSize = int32_t(code.size());
    CodecDecompressParams p = dec.params(code);
    p.dstPixMap.baseAddr = reinterpret_cast<Ptr>(big.bytes.data());
    p.dstPixMap.rowBytes = big.rowBytes;
    // The bounds do not start at zero. The rectangle's top of 103 and left of 205 therefore mean
    // row 3 and column 5 of the buffer.
    p.dstPixMap.bounds = Rect{100, 200, 106, 210};
    p.dstRect = Rect{103, 205, 104, 207};
    ASSERT_EQ(ImageCodecBandDecompress(dec.instance(), &p), noErr);
    EXPECT_EQ(*big.pixel(5, 3, 1), 0xAA);
    EXPECT_EQ(*big.pixel(6, 3, 1), 0xBB);
    // The buffer has 10 by 6 bytes; 60 less the two written pixels leaves 58 zeros, so nothing
    // else was touched.
    EXPECT_EQ(std::count(big.bytes.begin(), big.bytes.end(), 0), 58);
}

TEST(VyrCCodec, WorkFunctionDecodesABand)
{
    Decompressor dec(2, 1, 32);
    ComponentMPWorkFunctionUPP work = nullptr;
    void* refCon = nullptr;
    // Returns the function together with the reference constant that must be passed to it.
    ASSERT_EQ(ComponentGetMPWorkFunction(dec.instance(), &work, &refCon), noErr);
    ASSERT_NE(work, nullptr);

    Bytes code{0x02, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01};
    (*dec.description()).dataSize = int32_t(code.size());
    CodecDecompressParams p = dec.params(code);
    // Left empty here: BeginBand fills it through the pointer in the band record, and the work
    // function takes the sizes from it.
    VyrCDecodeParams record{};
    ImageSubCodecDecompressRecord drp{};
    drp.codecData = p.data;
    drp.userDecompressRecord = &record;
    // Has to run before the work function, which gets nothing but the band record and relies on
    // what this call put there.
    ASSERT_EQ(ImageCodecBeginBand(dec.instance(), &p, &drp, 0), noErr);
    ASSERT_EQ(work(refCon, &drp), noErr);
    // The run covers two pixels, so the second one at x = 1 is checked as well. Its bytes are in
    // the opposite order to those in the code.
    EXPECT_EQ(Bytes(dec.picture().pixel(1, 0, 4), dec.picture().pixel(1, 0, 4) + 4), (Bytes{0x04, 0x03, 0x02, 0x01}));
}

// Random and mutated samples through the whole decompressor: deflated or raw,
// with stated sizes that match the bytes given.
TEST(VyrCCodec, FuzzedSamples)
{
    // A fixed seed makes a failing sample repeatable.
    std::mt19937 rng(31337);
    const int depths[] = {8, 16, 24, 32};
    for (int round = 0; round < 40; ++round) {
        const int depth = depths[round % 4];
        const int w = 1 + int(rng() % 30), h = 1 + int(rng() % 10);
        // One decompressor serves the 30 samples of a round, so it also has to keep working after
        // a damaged sample.
        Decompressor dec(w, h, depth);
        const Layout l{depth, uint16_t(depth), depth == 32, 0};
        Frame f = makeFrame(w, h, l.srcBytes());
        paint(f, l.srcBytes(), rng);
        VyrCFrameParams fp{depth, w, h, 0, uint16_t(depth)};
        Bytes code(f.bytes.size() * 2 + 64);
        code.resize(
            size_t(VyrC_Encode(&fp, nullptr, f.bytes.data(), code.data(), 0, 0, f.rowBytes, 1, unsigned(code.size()))));
        for (int m = 0; m < 30; ++m) {
            Bytes mutated = code;
            for (int e = 0; e < 3; ++e) {
                mutated[rng() % mutated.size()] = uint8_t(rng());
            }
            if (rng() % 2) {
                // Cuts the code to a random length of at least one byte, so the end mark is often
                // missing but the sample is not empty.
                mutated.resize(1 + rng() % mutated.size());
            }
            Bytes sample;
            // Codes of up to ten bytes are passed raw and longer ones deflated, so that the
            // changes reach the decoder behind zlib and are not stopped by its checksum.
            if (mutated.size() > 10) {
                sample.resize(compressBound(uLong(mutated.size())));
                uLongf n = uLongf(sample.size());
                ASSERT_EQ(compress(sample.data(), &n, mutated.data(), uLong(mutated.size())), Z_OK);
                sample.resize(n);
                if (rng() % 4 == 0) {
                    sample[rng() % sample.size()] ^= 0x40;  // damage the zlib stream too
                }
            } else {
                sample = mutated;
            }
            const ComponentResult err = dec.decompress(sample);
            // Success is allowed too, since a changed byte may just be another pixel value. What
            // counts is that damage ends in one of these results and not in some other error.
            EXPECT_TRUE(err == noErr || err == codecBadDataErr || err == Z_DATA_ERROR || err == Z_BUF_ERROR) << err;
        }
    }
}

}  // namespace
