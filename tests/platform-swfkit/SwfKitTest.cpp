/*
 * Checks the bytes a SWF writer produces, from single bit fields through tags, actions and shapes
 * up to a whole movie file, together with its MD5, bitmap and sound code. Objects are serialised
 * into an in-memory FSWFStream and compared with literal bytes or with a second stream built field
 * by field. Compressed pixels go back through zlib, and ADPCM goes through ffmpeg's decoder and is
 * judged by its signal-to-noise ratio. Object IDs come from one counter shared by the process, so
 * the tests that look at it take its value beforehand or move it themselves.
 */
#include <gtest/gtest.h>

#include <zlib.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/swfkit/SWFKit.h"
#include "tests/support/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes written(FObj& object)
{
    FSWFStream s;
    object.WriteToSWFStream(&s);
    return s.Memory();
}

Bytes written(FActionRecord& action)
{
    FSWFStream s;
    action.WriteToSWFStream(&s);
    return s.Memory();
}

std::string md5Hex(const std::string& text)
{
    swfkit::MD5_CTX context;
    swfkit::MD5_Init(&context);
    // Fed in pieces, to pass block boundaries inside one update.
    for (size_t i = 0; i < text.size(); i += 7) {
        // Eighty characters go in as eleven pieces of 7 and one of 3. The tenth piece covers bytes
        // 63 to 69 and so straddles the end of the first 64-byte block.
        swfkit::MD5_Update(&context, text.data() + i, std::min<size_t>(7, text.size() - i));
    }
    uint8_t digest[16];
    swfkit::MD5_Final(digest, &context);
    std::string hex;
    // Two hex digits and the closing null.
    char buffer[3];
    for (uint8_t b : digest) {
        std::snprintf(buffer, sizeof buffer, "%02x", b);
        hex += buffer;
    }
    return hex;
}

}  // namespace

TEST(SwfKitMd5, Rfc1321TestSuite)
{
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(md5Hex("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
    EXPECT_EQ(md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(SwfKitStream, BitsAreMostSignificantFirstAndBytesCompleteThem)
{
    FSWFStream s;
    s.WriteBits(0b101, 3);
    s.WriteByte(0x42);
    s.WriteWord(0x1234);
    s.WriteDWord(0xA1B2C3D4);
    // The bits 101 are filled up with zeros to 10100000, or 0xA0, before the next whole byte goes
    // out. Words and double words follow with their low byte first, so 0x1234 becomes 34 12.
    EXPECT_EQ(s.Memory(), (Bytes{0xA0, 0x42, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}));
    // A signed width counts the sign bit: 1 is 01, -1 is a single 1 and -2 is 10. 12800 is below
    // 16384, so it takes 14 bits and a sign, 15 in all. Zero takes no bits.
    EXPECT_EQ(FSWFStream::SignedBits(0), 0);
    EXPECT_EQ(FSWFStream::SignedBits(1), 2);
    EXPECT_EQ(FSWFStream::SignedBits(-1), 1);
    EXPECT_EQ(FSWFStream::SignedBits(-2), 2);
    EXPECT_EQ(FSWFStream::SignedBits(12800), 15);
    EXPECT_EQ(FSWFStream::UnsignedBits(4), 3);
}

TEST(SwfKitStream, TagHeadersAreShortBelow63BytesAndLongOtherwise)
{
    struct Case {
        uint32_t length;
        bool forceLong;
        Bytes header;
    };
    // The short header is one word, code x 64 + length, low byte first. A length field of 63 says
    // that the real length follows in four bytes, which is why a body of 63 bytes already needs
    // the long form.
    const Case cases[] = {
        {0, false, {0x40, 0x00}},                           // ShowFrame-like, code 1
        {62, false, {0x7E, 0x00}},                          // 1 x 64 + 62
        {63, false, {0x7F, 0x00, 63, 0, 0, 0}},             // long
        {3, true, {0x7F, 0x00, 3, 0, 0, 0}},                // forced long
        {70000, false, {0x7F, 0x00, 0x70, 0x11, 0x01, 0}},  // long, 70000
    };
    for (const Case& c : cases) {
        FSWFStream body;
        for (uint32_t i = 0; i < c.length; ++i)
            body.WriteByte(i);
        FSWFStream s;
        s.AppendTag(1, c.length, &body, c.forceLong);
        const Bytes& out = s.Memory();
        // Has to hold before the header is cut out of the output by its expected size.
        ASSERT_EQ(out.size(), c.header.size() + c.length);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.header.size()), c.header) << c.length;
    }
}

TEST(SwfKitValues, RectMatrixAndPlacementBytes)
{
    // 640 x 480 pixels in twips: 15-bit fields.
    FSWFStream rect;
    FRect(0, 0, 12800, 9600).WriteToSWFStream(&rect);
    // 5 + 4 x 15 = 65 bits, filled up to nine bytes. The leading 01111 is the shared width of 15,
    // set by 12800, and the fields run x minimum, x maximum, y minimum, y maximum.
    EXPECT_EQ(rect.Memory(), (Bytes{0x78, 0x00, 0x06, 0x40, 0x00, 0x00, 0x12, 0xC0, 0x00}));

    FSWFStream identity;
    FMatrix().WriteToSWFStream(&identity);
    // A scale flag of 0, a rotation flag of 0 and a translation width of 0 make seven zero bits,
    // filled up to one byte.
    EXPECT_EQ(identity.Memory(), (Bytes{0x00}));

    // Scale 20 in 16.16 (0x140000, 22 bits) and a translation of (20, 40).
    FSWFStream scaled;
    FMatrix(true, 0x140000, 0x140000, false, 0, 0, 20, 40).WriteToSWFStream(&scaled);
    FSWFStream expected;
    expected.WriteBits(1, 1);
    expected.WriteBits(22, 5);
    expected.WriteBits(0x140000, 22);
    expected.WriteBits(0x140000, 22);
    expected.WriteBits(0, 1);
    // Both translations share the width of the larger one: 40 takes 6 bits and a sign.
    expected.WriteBits(7, 5);
    expected.WriteBits(20, 7);
    expected.WriteBits(40, 7);
    EXPECT_EQ(scaled.Memory(), expected.Memory());

    FCTPlaceObject2 place(false, false, true, false, 3, 1501, new FMatrix(), nullptr, 0, nullptr, 0);
    // Tag 26 with 6 bytes gives 26 x 64 + 6 = 0x0686. Then come the flags for a character and a
    // matrix, depth 3, character 1501 (0x05DD) and the one-byte identity matrix.
    EXPECT_EQ(written(place), (Bytes{0x86, 0x06, 0x06, 0x03, 0x00, 0xDD, 0x05, 0x00}));
    FCTRemoveObject2 remove(513);
    // Tag 28 with 2 bytes gives 0x0702, and depth 513 is 0x0201, low byte first.
    EXPECT_EQ(written(remove), (Bytes{0x02, 0x07, 0x01, 0x02}));
    FCTShowFrame show;
    EXPECT_EQ(written(show), (Bytes{0x40, 0x00}));
}

TEST(SwfKitActions, PushBranchAndDoActionBytes)
{
    FActionPush text(new FString("ab"));
    // An action is a code byte, a 16-bit length and the data. The string takes a type byte, two
    // characters and a null, so the length is 4.
    EXPECT_EQ(written(text), (Bytes{0x96, 4, 0, 0x00, 'a', 'b', 0}));
    FActionPush one(1.0f);
    EXPECT_EQ(written(one), (Bytes{0x96, 5, 0, 0x01, 0x00, 0x00, 0x80, 0x3F}));
    FActionPush mixed;
    mixed.AddInteger(-2);
    mixed.AddBoolean(true);
    // Both values share one push record: 1 + 4 bytes for the integer and 1 + 1 for the boolean
    // make 7.
    EXPECT_EQ(written(mixed), (Bytes{0x96, 7, 0, 0x07, 0xFE, 0xFF, 0xFF, 0xFF, 0x05, 0x01}));
    FActionIf branch(-300);
    // -300 is 0xFED4 in 16 bits, written low byte first.
    EXPECT_EQ(written(branch), (Bytes{0x9D, 2, 0, 0xD4, 0xFE}));
    FActionJump jump(7);
    EXPECT_EQ(written(jump), (Bytes{0x99, 2, 0, 7, 0}));
    FActionGotoFrame go(5);
    EXPECT_EQ(written(go), (Bytes{0x81, 2, 0, 5, 0}));
    FCTDoAction doAction;
    doAction.AddAction(new FActionJump(0));
    // The five bytes of the jump and the zero that ends the action list make a body of 6: 12 x 64
    // + 6 = 0x0306.
    EXPECT_EQ(written(doAction), (Bytes{0x06, 0x03, 0x99, 2, 0, 0, 0, 0x00}));
}

TEST(SwfKitShapes, BitmapFilledRectangleBytes)
{
    // Other tests may have moved the shared counter, so the new ID is compared with the value just
    // before. The cast lets 65535 wrap to 0 as a 16-bit ID does.
    const uint16_t before = FObjCollection::CurrentId();
    FDTDefineShape3 shape(new FRect(0, 0, 40, 20));
    EXPECT_EQ(shape.ID(), static_cast<uint16_t>(before + 1));
    const int fill = shape.AddFillStyle(new FFillStyleBitmap(false, 7, new FMatrix()));
    EXPECT_EQ(fill, 1);
    shape.FinishStyleArrays();
    shape.AddShapeRec(new FShapeRecChange(true, true, true, true, 40, 20, 0, 1, 0));
    shape.AddShapeRec(new FShapeRecEdgeStraight(-40, 0));
    shape.AddShapeRec(new FShapeRecEdgeStraight(3, 5));
    shape.AddShapeRec(new FShapeRecEnd());
    const Bytes out = written(shape);

    FSWFStream body;
    body.WriteWord(shape.ID());
    FRect(0, 0, 40, 20).WriteToSWFStream(&body);
    body.WriteBytes("\x01\x41\x07\x00\x00\x00", 6);  // one clipped bitmap fill, no lines
    body.WriteBits(1, 4);                            // fill index bits
    // With a width of 0, the line style set in the change record below puts no index into the
    // stream.
    body.WriteBits(0, 4);                            // line index bits
    body.WriteBits(0b001111, 6);                     // style change: line, fill1, fill0, move
    body.WriteBits(7, 5);
    body.WriteBits(40, 7);
    body.WriteBits(20, 7);
    body.WriteBits(0, 1);     // fill 0
    body.WriteBits(1, 1);     // fill 1
    body.WriteBits(0b11, 2);  // straight edge
    // Edge widths are stored less 2. -40 needs 7 bits with its sign, and the general edge (3, 5)
    // needs 4 because of the 5.
    body.WriteBits(7 - 2, 4);
    body.WriteBits(0b00, 2);  // horizontal
    // Only the low 7 bits of the converted number are written: 1011000.
    body.WriteBits(static_cast<uint32_t>(-40), 7);
    body.WriteBits(0b11, 2);
    body.WriteBits(4 - 2, 4);
    body.WriteBits(1, 1);  // general
    body.WriteBits(3, 4);
    body.WriteBits(5, 4);
    body.WriteBits(0, 6);  // end
    FSWFStream expected;
    expected.AppendTag(kTagDefineShape3, static_cast<uint32_t>(body.Size()), &body);
    EXPECT_EQ(out, expected.Memory());
}

TEST(SwfKitBitmaps, LosslessDataIsZlibOfTheRowsWithALongHeader)
{
    const Bytes pixels = {0xFF, 1, 2, 3, 0xFF, 4, 5, 6};  // 2 x 1 ARGB
    FDTDefineBitsLossless2 bitmap(5, 2, 1, 0, nullptr, pixels.data());
    const Bytes out = written(bitmap);
    // The tag word takes 2 bytes, the long length 4, the ID 2, the format 1, and width and height
    // 2 each, so the zlib data begins at offset 13.
    ASSERT_GT(out.size(), 13u);
    EXPECT_EQ(out[0] | out[1] << 8, kTagDefineBitsLossless2 * 64 + 63);
    EXPECT_EQ(out[8], 5);
    EXPECT_EQ(out[9] | out[10] << 8, 2);
    EXPECT_EQ(out[11] | out[12] << 8, 1);
    // zlib at level 4 (the header's "fast" level), which gives the rows back.
    EXPECT_EQ(out[13], 0x78);
    EXPECT_EQ(out[14], 0x5E);
    Bytes back(pixels.size());
    uLongf size = back.size();
    ASSERT_EQ(uncompress(back.data(), &size, out.data() + 13, out.size() - 13), Z_OK);
    EXPECT_EQ(back, pixels);
}

TEST(SwfKitCollection, CreateMovieWritesHeaderTagsAndEndAndResetsIds)
{
    OstrelTest::TempDir dir("swfkit");
    FObjCollection movie;
    // Moves the counter off zero, so that the zero checked after CreateMovie can only come from a
    // reset.
    FObjCollection::Increment();
    movie.AddFObj(new FCTShowFrame());
    movie.AddFObj(new FCTShowFrame());
    ASSERT_TRUE(movie.CreateMovie(dir.file("m.swf").c_str(), 12800, 9600, 10, 8));
    EXPECT_EQ(FObjCollection::CurrentId(), 0);
    std::ifstream in(dir.file("m.swf"), std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length field of 27 counts the whole file: 8 bytes of signature, version and length, 9 of
    // frame rectangle, 2 of frame rate with the 10 in the high byte, 2 of frame count, 4 for two
    // ShowFrame tags and 2 for the end tag.
    const Bytes expected = {'F',  'W',  'S',  8,    27, 0, 0, 0,    0x78, 0x00, 0x06, 0x40, 0x00, 0x00,
                            0x12, 0xC0, 0x00, 0x00, 10, 2, 0, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00};
    EXPECT_EQ(file, expected);
    // The folder in this path was never made, so the file cannot be opened and the call has to say
    // so.
    EXPECT_FALSE(movie.CreateMovie((dir.file("missing") + "/m.swf").c_str(), 20, 20, 10, 8));
}

// Decodes our ADPCM data of one channel with ffmpeg's SWF ADPCM decoder.
std::vector<int16_t> ffmpegDecode(const std::vector<uint8_t>& data)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_SWF);
    std::vector<int16_t> decoded;
    // Without the decoder the result stays empty, and the callers then fail on their size or noise
    // checks instead of passing unnoticed.
    if (codec == nullptr)
        return decoded;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = 22050;
    av_channel_layout_default(&context->ch_layout, 1);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // av_new_packet allocates the padding after the data that ffmpeg's decoders require, which the
    // vector does not have; hence the copy.
    if (avcodec_open2(context, codec, nullptr) == 0 && av_new_packet(packet, static_cast<int>(data.size())) == 0) {
        std::copy(data.begin(), data.end(), packet->data);
        if (avcodec_send_packet(context, packet) == 0) {
            while (avcodec_receive_frame(context, frame) == 0) {
                const int16_t* s = reinterpret_cast<const int16_t*>(frame->data[0]);
                decoded.insert(decoded.end(), s, s + frame->nb_samples);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return decoded;
}

// Gives the ratio in decibels over the samples both signals have. Noise of a hundredth of the
// signal's power gives 20 dB. The noise counts as at least 1, so an exact match does not divide by
// zero, and an empty decoding gives minus infinity, which fails any minimum.
double snrOf(const std::vector<int16_t>& signal, const std::vector<int16_t>& decoded)
{
    double power = 0, noise = 0;
    for (size_t i = 0; i < signal.size() && i < decoded.size(); ++i) {
        power += double(signal[i]) * signal[i];
        noise += double(signal[i] - decoded[i]) * (signal[i] - decoded[i]);
    }
    return 10 * std::log10(power / std::max(noise, 1.0));
}

// Our ADPCM at every code size decodes with ffmpeg's SWF ADPCM decoder back
// to the signal, within what the code size allows.
TEST(SwfKitAdpcm, FfmpegDecodesEveryCodeSizeToTheSignal)
{
    // 6615 frames make one full packet of 4096 and a second one of 2519.
    const int frames = 2205 * 3;  // crosses a 4096-frame packet
    std::vector<int16_t> signal(frames);
    for (int i = 0; i < frames; ++i) {
        signal[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * i / 22050.0));
    }
    // Indexed by bits - 2; each further bit per sample must gain 6 dB.
    const double minimumSnr[] = {8.0, 14.0, 20.0, 26.0};  // dB, bits 2..5
    for (int bits = 2; bits <= 5; ++bits) {
        std::vector<uint8_t> data = FEncodeSWFADPCM(signal.data(), signal.size(), 1, bits);
        // The top two bits of the data hold the code size less 2.
        EXPECT_EQ(data[0] >> 6, bits - 2);
        const std::vector<int16_t> decoded = ffmpegDecode(data);
        // Padding bits that make a whole code give the decoder one sample more.
        ASSERT_GE(decoded.size(), signal.size()) << bits;
        ASSERT_LE(decoded.size(), signal.size() + 1) << bits;
        EXPECT_GT(snrOf(signal, decoded), minimumSnr[bits - 2]) << bits << " bits";
    }
}

// A loud tone needs step indexes above what a packet header holds (63): every
// block, whatever sample it starts on, still decodes to the tone.
TEST(SwfKitAdpcm, LoudBlocksStartWithAnIndexTheHeaderCanHold)
{
    // A 1000 Hz tone at 22050 samples per second has a period of 22.05 samples, so 22 phases start
    // the block at nearly every point of the wave.
    for (int phase = 0; phase < 22; ++phase) {
        std::vector<int16_t> signal(2205);
        for (int i = 0; i < 2205; ++i) {
            signal[i] = static_cast<int16_t>(16384 * std::sin(2 * M_PI * 1000.0 * (i + phase) / 22050.0));
        }
        const std::vector<int16_t> decoded = ffmpegDecode(FEncodeSWFADPCM(signal.data(), signal.size(), 1, 3));
        EXPECT_GT(snrOf(signal, decoded), 20.0) << "phase " << phase;
    }
}
