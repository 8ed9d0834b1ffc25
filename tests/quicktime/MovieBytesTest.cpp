// The file type and the movie header ('moov') of a few representative movies,
// byte for byte:
// a checksum of each header (with the creation and modification times, which
// follow the clock, cleared) is compared with the one recorded when the
// writer was known good, so that a change in how the atoms are laid out shows
// at once. ffprobe must still read every movie.
#include "QtTestSupport.h"

#include "platform/quicktime/MovieFileTesting.h"
#include "platform/quicktime/Movies.h"
#include "platform/quicktime/Sound.h"
#include "tests/support/HeldHandle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <set>

using namespace qttest;

namespace {

// Holds a movie together with the reference of its open file. createMovie fills both, the builders
// below add tracks through movie, and finish needs both to write the header and close the file.
struct OpenMovie {
    Movie movie = nullptr;
    short ref = 0;
};

// Uses EXPECT rather than ASSERT because a fatal googletest assertion can stand only in a function
// returning void, so a failure here is recorded and the half-filled pair is still returned.
OpenMovie createMovie(const std::string& path)
{
    FSSpec fileSpec;
    OSErr err = NativePathNameToFSSpec(path.c_str(), &fileSpec, 0);
    // For a new path the answer is fnfErr, which is no failure here: the folder exists and the
    // file is about to be created.
    EXPECT_TRUE(err == noErr || err == fnfErr) << err;
    OpenMovie m;
    EXPECT_EQ(noErr, CreateMovieFile(&fileSpec, FourCC("TVOD"), smCurrentScript, createMovieFileDeleteCurFile, &m.ref,
                                     &m.movie));
    return m;
}

// The order matters: AddMovieResource writes the header through the open reference, so it comes
// before CloseMovieFile, and the movie is disposed of last. A failed ASSERT leaves this function
// only, with the movie not disposed of and the caller running on.
void finish(OpenMovie& m)
{
    ASSERT_EQ(noErr, AddMovieResource(m.movie, m.ref, nullptr, nullptr));
    ASSERT_EQ(noErr, CloseMovieFile(m.ref));
    DisposeMovie(m.movie);
    m.movie = nullptr;
}

// An image description in memory form, with extension atoms after it.
ImageDescriptionHandle imageDescription(int width, int height, OSType codec,
                                        const std::vector<uint8_t>& extensions = {})
{
    // The size counts the extensions too, and idSize repeats it: the 15 byte avcC atom used below
    // makes both sizeof(ImageDescription) + 15.
    const size_t size = sizeof(ImageDescription) + extensions.size();
    // The handle comes zeroed, so the fields not set below are written as zero and the checksums
    // do not depend on leftover memory.
    auto h = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(long(size)));
    (*h)->idSize = int32_t(size);
    (*h)->cType = codec;
    (*h)->version = 1;
    (*h)->vendor = FourCC("Mrvn");
    (*h)->width = int16_t(width);
    (*h)->height = int16_t(height);
    (*h)->hRes = (*h)->vRes = 0x00480000;
    (*h)->frameCount = 1;
    (*h)->depth = 24;
    (*h)->clutID = -1;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!extensions.empty())
        std::memcpy(reinterpret_cast<uint8_t*>(*h) + sizeof(ImageDescription), extensions.data(), extensions.size());
    return h;
}

SoundDescriptionHandle soundDescription(const AudioStreamBasicDescription& f, const void* cookie = nullptr,
                                        size_t cookieSize = 0)
{
    // Starts as null so that the callers can test the result with ASSERT_NE before they read
    // through it.
    SoundDescriptionHandle sd = nullptr;
    EXPECT_EQ(noErr, QTSoundDescriptionCreate(&f, nullptr, 0, cookie, cookieSize,
                                              kQTSoundDescriptionKind_Movie_LowestPossibleVersion, &sd));
    return sd;
}

AudioStreamBasicDescription pcmFormat(double rate, UInt32 channels, UInt32 bits, UInt32 flags)
{
    // A frame holds one sample of each channel: 16 bits and 2 channels give 16 / 8 * 2 = 4 bytes.
    // The division is in whole bytes, so bits has to be a multiple of 8.
    UInt32 bytes = bits / 8 * channels;
    // Uncompressed sound has one frame in a packet, which is why the bytes per packet and the
    // bytes per frame are the same number. The last 0 is the reserved field.
    return AudioStreamBasicDescription{rate, kAudioFormatLinearPCM, flags, bytes, 1, bytes, channels, bits, 0};
}

// Only the pointer type changes. The handle still belongs to whoever made it, here a HeldHandle in
// the calling builder.
SampleDescriptionHandle asSample(ImageDescriptionHandle h)
{
    return reinterpret_cast<SampleDescriptionHandle>(h);
}

SampleDescriptionHandle asSample(SoundDescriptionHandle h)
{
    return reinterpret_cast<SampleDescriptionHandle>(h);
}

// Own-format screen frames: sizes that differ, a key frame every tenth, a
// change of description half-way, a pause leaving two edits.
void ownFormatVideo(OpenMovie& m)
{
    // A Rect lists top, left, bottom, right, so this box is 64 wide and 48 high.
    Rect box{0, 0, 48, 64};
    SetMovieBox(m.movie, &box);
    Track t = NewMovieTrack(m.movie, Long2Fix(64), Long2Fix(48), 0);
    Media md = NewTrackMedia(t, VideoMediaType, 30000, nullptr, 0);
    const OstrelTest::HeldHandle<ImageDescriptionHandle> first(imageDescription(64, 48, FourCC("VyDR")));
    // Differs from the first description in depth alone, 32 against 24. Samples 0 to 11 carry the
    // first and samples 12 to 24 the second.
    const OstrelTest::HeldHandle<ImageDescriptionHandle> second(imageDescription(64, 48, FourCC("VyDR")));
    (*second.get())->depth = 32;
    ASSERT_EQ(noErr, BeginMediaEdits(md));
    for (int i = 0; i < 25; ++i) {
        // Sizes run from 100 to 106 and start over at i = 7, so no single size can stand for the
        // whole track.
        std::vector<uint8_t> s = pattern(100 + size_t(i % 7), unsigned(i));
        ASSERT_EQ(noErr, AddMediaSample2(md, s.data(), s.size(), 1001, 0, asSample(i < 12 ? first.get() : second.get()),
                                         1, i % 10 == 0 ? 0u : MediaSampleFlags(mediaSampleNotSync), nullptr));
    }
    ASSERT_EQ(noErr, EndMediaEdits(md));
    ASSERT_EQ(noErr, InsertMediaIntoTrack(t, -1, 0, 10010, fixed1));
    // A sample lasts 1001 units, so the first edit covers samples 0 to 9 and this one starts at 15
    // * 1001 = 15015. Samples 10 to 14 stay in the media, but no edit shows them.
    ASSERT_EQ(noErr, InsertMediaIntoTrack(t, -1, 15015, 10010, fixed1));
}

// The screen codec's frames, all of one size, some shown later than decoded,
// in a track placed after an empty edit, in another layer, turned by a matrix
// and disabled.
void screenCodecVideo(OpenMovie& m)
{
    Track t = NewMovieTrack(m.movie, Long2Fix(32), Long2Fix(16), 0);
    Media md = NewTrackMedia(t, VideoMediaType, 600, nullptr, 0);
    const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(32, 16, FourCC("vyrc")));
    std::vector<uint8_t> s = pattern(77, 3);
    // Thirty samples of 20 units make 600, one second. Samples 10 to 19 are shown 20 units after
    // their decode time, so sample 10 is decoded at 200 and shown at 220.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(noErr, AddMediaSample2(md, s.data(), s.size(), 20, i / 10 == 1 ? 20 : 0, asSample(desc.get()), 1, 0,
                                         nullptr));
    // The track is still empty, so a start at 100 leaves a gap of 100 movie units, which becomes
    // the empty edit.
    ASSERT_EQ(noErr, InsertMediaIntoTrack(t, 100, 0, 600, fixed1));
    MatrixRecord matrix;
    // The record is uninitialised until this call, so it has to come before the two entries are
    // set.
    SetIdentityMatrix(&matrix);
    // The bottom row of the matrix is the translation: the picture moves 10 to the right and 4 up.
    // The negative value also sends a signed fixed-point number through the writer.
    matrix.matrix[2][0] = Long2Fix(10);
    matrix.matrix[2][1] = Long2Fix(-4);
    SetTrackMatrix(t, &matrix);
    SetTrackLayer(t, -1);
    SetTrackEnabled(t, false);
}

// Coded video with an extension atom and display offsets (some negative),
// and coded sound with its cookie, interleaved in the file.
void codedVideoAndSound(OpenMovie& m)
{
    Track vt = NewMovieTrack(m.movie, Long2Fix(16), Long2Fix(16), 0);
    Media vm = NewTrackMedia(vt, VideoMediaType, 25, nullptr, 0);
    // The first four bytes are the atom's own size, 15, which counts the size and type fields (8
    // bytes) and the 7 bytes after them. It must be changed together with the contents.
    const std::vector<uint8_t> avcC = {0, 0, 0, 15, 'a', 'v', 'c', 'C', 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00};
    const OstrelTest::HeldHandle<ImageDescriptionHandle> vd(imageDescription(16, 16, FourCC("avc1"), avcC));
    Track at = NewMovieTrack(m.movie, 0, 0, kFullVolume);
    Media am = NewTrackMedia(at, SoundMediaType, 44100, nullptr, 0);
    SetMediaLanguage(am, 5);
    const uint8_t asc[] = {0x12, 0x10};  // AAC LC, 44100 Hz, stereo
    // Coded packets differ in size, so the byte and bit counts are 0, while the 1024 frames of a
    // packet are fixed and match the duration given to each sound sample.
    const OstrelTest::HeldHandle<SoundDescriptionHandle> ad(
        soundDescription({44100, kAudioFormatMPEG4AAC, 0, 0, 1024, 0, 2, 0, 0}, asc, sizeof asc));
    ASSERT_NE(nullptr, ad);
    // Added to the decode times 0 to 7, these give the display times 1, 4, 2, 3, 3, 7, 8 and 7.
    // Some coincide, which does not matter here since no frame is decoded.
    const TimeValue64 offsets[] = {1, 3, 0, 0, -1, 2, 2, 0};
    // Each pass writes one video frame and then two sound packets, so the data of the two tracks
    // alternates in the file and the offsets of neither track form one block.
    for (int i = 0; i < 16; ++i) {
        std::vector<uint8_t> v = pattern(40 + size_t(i * 3), unsigned(i));
        ASSERT_EQ(noErr, AddMediaSample2(vm, v.data(), v.size(), 1, offsets[i % 8], asSample(vd.get()), 1,
                                         i % 8 == 0 ? 0u : MediaSampleFlags(mediaSampleNotSync), nullptr));
        for (int k = 0; k < 2; ++k) {
            std::vector<uint8_t> a = pattern(200 + size_t((i * 2 + k) % 5), unsigned(50 + i));
            ASSERT_EQ(noErr, AddMediaSample2(am, a.data(), a.size(), 1024, 0, asSample(ad.get()), 1, 0, nullptr));
        }
    }
    // The video media is 16 units of 1/25 s, 0.64 s, and the sound media is 32 * 1024 = 32768
    // frames, about 0.74 s, so the two tracks end at different times.
    ASSERT_EQ(noErr, InsertMediaIntoTrack(vt, -1, 0, GetMediaDuration(vm), fixed1));
    ASSERT_EQ(noErr, InsertMediaIntoTrack(at, -1, 0, GetMediaDuration(am), fixed1));
}

// Plain sound, 16-bit little-endian and 32-bit float (a version 2
// description), in several additions each.
void pcmSound(OpenMovie& m)
{
    const AudioStreamBasicDescription formats[] = {
        pcmFormat(44100, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked),
        pcmFormat(48000, 2, 32, kAudioFormatFlagsNativeFloatPacked),
    };
    for (const AudioStreamBasicDescription& f : formats) {
        Track t = NewMovieTrack(m.movie, 0, 0, kFullVolume);
        // With the sample rate as time scale, one frame lasts exactly one unit, which is the
        // duration passed for each sample below.
        Media md = NewTrackMedia(t, SoundMediaType, TimeScale(f.mSampleRate), nullptr, 0);
        const OstrelTest::HeldHandle<SoundDescriptionHandle> sd(soundDescription(f));
        ASSERT_NE(nullptr, sd);
        for (int call = 0; call < 5; ++call) {
            // The calls bring 300, 310, 320, 330 and 340 frames, 1600 in all. The first buffer is
            // 1200 bytes for the 16-bit format and 2400 for the float one.
            const UInt32 frames = 300 + UInt32(call) * 10;
            std::vector<uint8_t> buf = pattern(frames * f.mBytesPerFrame, unsigned(call));
            ASSERT_EQ(noErr,
                      AddMediaSample2(md, buf.data(), buf.size(), 1, 0, asSample(sd.get()), long(frames), 0, nullptr));
        }
        ASSERT_EQ(noErr, InsertMediaIntoTrack(t, -1, 0, GetMediaDuration(md), fixed1));
    }
}

// A text track, and a video track that refers to another one in its own
// graphics mode.
void textAndReferences(OpenMovie& m)
{
    Track a = NewMovieTrack(m.movie, Long2Fix(8), Long2Fix(8), 0);
    Media am = NewTrackMedia(a, VideoMediaType, 600, nullptr, 0);
    Track b = NewMovieTrack(m.movie, Long2Fix(8), Long2Fix(8), 0);
    Media bm = NewTrackMedia(b, VideoMediaType, 600, nullptr, 0);
    long index = 0;
    // The referring track comes first: b points to a.
    ASSERT_EQ(noErr, AddTrackReference(b, a, FourCC("ssrc"), &index));
    RGBColor white{0xFFFF, 0xFFFF, 0xFFFF};
    ASSERT_EQ(noErr, MediaSetGraphicsMode(GetMediaHandler(bm), 0x24, &white));
    const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(8, 8, FourCC("VyDR")));
    uint8_t byte = 0;
    for (Media md : {am, bm}) {
        ASSERT_EQ(noErr, AddMediaSample2(md, &byte, 1, 600, 0, asSample(desc.get()), 1, 0, nullptr));
        // The loop holds media only, so the track to insert into is looked up from the media.
        ASSERT_EQ(noErr, InsertMediaIntoTrack(GetMediaTrack(md), -1, 0, 600, fixed1));
    }
    Track t = NewMovieTrack(m.movie, 0, 0, 0);
    Media tm = NewTrackMedia(t, TextMediaType, 600, nullptr, 0);
    MediaHandler mh = GetMediaHandler(tm);
    TextEncoding enc = kTextEncodingUnicodeDefault;
    // Set before the sample is added, since it is to travel with that sample: the text test in
    // MoviesTest.cpp finds it as an 'encd' atom behind the text.
    ASSERT_EQ(noErr, TextMediaSetTextSampleData(mh, &enc, FourCC("encd")));
    Rect box{0, 0, 100, 200};
    char text[] = "abc";
    ASSERT_EQ(noErr, TextMediaAddTextSample(mh, text, 3, 0, 0, 0, nullptr, nullptr, teCenter, &box, dfClipToTextBox, 0,
                                            0, 0, nullptr, 600, nullptr));
    ASSERT_EQ(noErr, InsertMediaIntoTrack(t, 0, 0, GetMediaDuration(tm), fixed1));
}

// A media longer than 32 bits of its time scale, and data past 4 GiB.
void wideTimesAndOffsets(OpenMovie& m)
{
    Track t = NewMovieTrack(m.movie, Long2Fix(8), Long2Fix(8), 0);
    Media md = NewTrackMedia(t, VideoMediaType, 90000, nullptr, 0);
    const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(8, 8, FourCC("VyDR")));
    for (int i = 0; i < 4; ++i) {
        if (i == 2) {
            // Five GiB lie beyond the 4294967296 bytes that a 32-bit offset reaches, so samples 2
            // and 3 need wide offsets while 0 and 1 do not. The cast comes before the shift
            // because 5 << 30 overflows an int.
            ASSERT_EQ(noErr, QTMovieSkipDataForTesting(m.movie, int64_t(5) << 30));
        }
        std::vector<uint8_t> s = pattern(100 + size_t(i), unsigned(i));
        // Four samples of 3000000000 units make 12000000000. One duration still fits an unsigned
        // 32-bit number, but the sum does not.
        ASSERT_EQ(noErr, AddMediaSample2(md, s.data(), s.size(), TimeValue64(3000000000), 0, asSample(desc.get()), 1, 0,
                                         nullptr));
    }
    ASSERT_EQ(noErr, InsertMediaIntoTrack(t, -1, 0, 90000, fixed1));
}

// The big-endian number in the n bytes at p.
uint64_t readBE(const uint8_t* p, int n)
{
    uint64_t v = 0;
    // Each step moves the earlier bytes up by eight bits, so 00 00 01 02 gives 258. With n above 8
    // the first bytes would be shifted out.
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The 'moov' atom of the file at path.
std::vector<uint8_t> movieHeader(const std::string& path)
{
    std::vector<uint8_t> moov;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return moov;
    int64_t pos = 0;
    uint8_t head[16];
    // Walks the top-level atoms from header to header. pread takes the position as an argument,
    // and at the end of the file it returns less than 8, which ends the loop with an empty result.
    while (::pread(fd, head, 16, pos) >= 8) {
        uint64_t size = readBE(head, 4);
        // A 32-bit size of 1 means that the real size follows the type as a 64-bit number. The
        // movie with data past 4 GiB needs this to get over its 'mdat' atom.
        if (size == 1)
            size = readBE(head + 8, 8);
        // Covers size 0, an atom that runs to the end of the file; going on from it would read the
        // same header for ever.
        if (size < 8)
            break;
        if (std::memcmp(head + 4, "moov", 4) == 0) {
            // The copy includes the atom's own 8 byte header, and so do the sizes recorded in the
            // test.
            moov.resize(size_t(size));
            if (::pread(fd, moov.data(), moov.size(), pos) != ssize_t(moov.size()))
                moov.clear();
            break;
        }
        pos += int64_t(size);
    }
    ::close(fd);
    return moov;
}

// Clears the creation and modification times of the movie, track and media
// headers inside the atoms in [begin, end).
void clearTimes(std::vector<uint8_t>& b, size_t begin, size_t end)
{
    static const std::set<std::string> containers = {"moov", "trak", "mdia"};
    static const std::set<std::string> stamped = {"mvhd", "tkhd", "mdhd"};
    size_t pos = begin;
    while (pos + 8 <= end) {
        size_t size = size_t(readBE(&b[pos], 4));
        // A size below 8 would not get past the header, and one beyond end would lead out of the
        // parent. Either stops this level and leaves later times uncleared, which then shows as a
        // wrong checksum.
        if (size < 8 || pos + size > end)
            return;
        std::string type(reinterpret_cast<const char*>(&b[pos + 4]), 4);
        if (containers.count(type)) {
            // The children start after the container's size and type, 8 bytes in. The bytes are
            // changed in place and none are added or removed, so the sizes stay valid.
            clearTimes(b, pos + 8, pos + size);
        } else if (stamped.count(type)) {
            // The byte after the type is the version. With the three flag bytes it fills positions
            // 8 to 11, so the two times start at 12.
            size_t n = b[pos + 8] == 1 ? 16 : 8;  // two 64-bit or two 32-bit times
            std::fill(b.begin() + long(pos + 12), b.begin() + long(pos + 12 + n), 0);
        }
        pos += size;
    }
}

uint64_t fnv1a(const std::vector<uint8_t>& b)
{
    uint64_t h = 14695981039346656037ull;
    for (uint8_t c : b) {
        // The XOR comes before the multiplication, and the product wraps at 64 bits. Any change to
        // these steps makes the recorded checksums useless.
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

TEST(MovieBytes, HeadersOfRepresentativeMoviesKeepTheirBytes)
{
    struct Case {
        const char* name;
        std::function<void(OpenMovie&)> build;
        size_t streams;
        size_t size;
        uint64_t checksum;
    };
    // The recorded values depend on the sizes, durations, offsets and descriptions the builders
    // use, so editing a builder changes its row. The sample bytes themselves lie outside the
    // header.
    const Case cases[] = {
        {"own-format video", ownFormatVideo, 1, 903, 0x92f64b367962c0fdull},
        {"screen codec video", screenCodecVideo, 1, 713, 0x642018e5e65300efull},
        {"coded video and sound", codedVideoAndSound, 2, 1710, 0xa173458429102574ull},
        {"plain sound", pcmSound, 2, 1134, 0xc67e7592f96752a5ull},
        {"text and references", textAndReferences, 3, 1800, 0x0c859837df93152eull},
        {"wide times and offsets", wideTimesAndOffsets, 1, 701, 0xf11a95de4ab481afull},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".mov");
        OpenMovie m = createMovie(path);
        // A failed ASSERT inside a builder ends only the builder. The lines below still run on the
        // incomplete movie, so the first failure reported is the one to look at.
        c.build(m);
        finish(m);
        std::vector<uint8_t> moov = movieHeader(path);
        ASSERT_FALSE(moov.empty());
        // Has to come before the checksum, which would otherwise differ from run to run.
        clearTimes(moov, 0, moov.size());
        // Sixteen hexadecimal digits and the terminating zero.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(moov)));
        // Checked apart from the checksum: a different size points to atoms gained, lost or
        // resized, while a checksum alone points to a changed value.
        EXPECT_EQ(c.size, moov.size());
        EXPECT_EQ(c.checksum, fnv1a(moov)) << "0x" << hex;
        EXPECT_EQ(c.streams, probeStreams(path).size());
        // The file type.
        const uint8_t head[] = {0,   0,   0,    20,   'f',  't', 'y', 'p', 'q', 't',
                                ' ', ' ', 0x20, 0x05, 0x03, 0,   'q', 't', ' ', ' '};
        // Made of zeros at first, so a file too short to fill it fails the comparison.
        std::vector<uint8_t> file(sizeof head);
        std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(file.data()), long(file.size()));
        EXPECT_EQ(std::vector<uint8_t>(head, head + sizeof head), file);
    }
}
