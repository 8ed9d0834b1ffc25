// Compression sessions over libavcodec's encoders and the image compressor
// components of the registry.
#include "platform/quicktime/CompressionSession.h"

#include "platform/foundation/LibavPixelFormats.h"
#include "platform/foundation/SystemLog.h"
#include "platform/quicktime/AtomWriter.h"
#include "platform/quicktime/CFURL.h"
#include "platform/quicktime/ComponentImageCodec.h"
#include "platform/quicktime/LibavMessages.h"
#include "platform/quicktime/MacMemory.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

using qtfile::AtomWriter;

namespace {

// The reference counting of the layer's objects (options, sessions, frame
// options): each starts with one reference held by its creator.
template <class T> T* retainRef(T* object)
{
    // Null passes through, so an optional reference can be retained without a test.
    if (object)
        object->refs.fetch_add(1);
    return object;
}

template <class T> void releaseRef(T* object)
{
    // fetch_sub gives the count before the subtraction, so 1 means that this was the last
    // reference.
    if (object && object->refs.fetch_sub(1) == 1)
        delete object;
}

// A session copies these by value when it is created, so later changes to the options object do
// not reach it.
struct SessionSettings {
    bool allowTemporal = false;
    bool allowReordering = false;
    bool allowTimeChanges = true;
    bool durationsNeeded = false;
    int32_t maxKeyFrameInterval = 0;
    CodecQ quality = codecNormalQuality;
    int32_t averageDataRate = 0;
    Boolean asyncOK = false;
    // Borrowed, not owned. When set, makeEncoder passes over the libavcodec table and drives this
    // instance whatever the codec type.
    ComponentInstance compressor = nullptr;
    // 0 means not stated; the animation and component encoders then work at depth 32.
    int32_t depth = 0;
};

// One encoded access unit as an encoder hands it out.
struct Packet {
    std::vector<uint8_t> data;
    // Times are in ticks of the session's time scale. pts is also the key by which the session
    // finds what it remembered of the frame.
    int64_t pts = 0;
    int64_t dts = 0;
    bool key = false;
};

// Linear between the quality points of the header's table.
int mapQuality(CodecQ quality, const int (&values)[6])
{
    // Finds the segment that holds the quality and interpolates within it. Quality 640 lies
    // halfway between 512 and 768, so the CRF table gives 26 + 0.5 * (20 - 26) = 23. Values above
    // 1024 are clamped and take the last entry.
    static const int points[6] = {0, 256, 512, 768, 1023, 1024};
    int q = int(std::min<CodecQ>(quality, 1024));
    for (int i = 1; i < 6; ++i) {
        if (q <= points[i]) {
            double f = double(q - points[i - 1]) / double(points[i] - points[i - 1]);
            return int(std::lround(values[i - 1] + f * (values[i] - values[i - 1])));
        }
    }
    return values[5];
}

// In both tables a lower number means a better picture. CRF is for the H.264 encoder; the
// quantiser scale, from 31 down to 1, is for MPEG-4 and JPEG and stays within the qmin and qmax
// set in open().
constexpr int kCrfPoints[6] = {51, 35, 26, 20, 14, 0};
constexpr int kQscalePoints[6] = {31, 12, 5, 3, 2, 1};

// The NAL units of an Annex B byte stream (start codes 00 00 01 or
// 00 00 00 01 before each).
std::vector<std::pair<const uint8_t*, size_t>> annexBUnits(const uint8_t* d, size_t n)
{
    // The units point into d and are not copies, so they are valid only while that buffer lives
    // and stays unchanged.
    std::vector<std::pair<const uint8_t*, size_t>> units;
    size_t i = 0;
    auto startCodeAt = [&](size_t p) { return p + 3 <= n && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1; };
    // Bytes before the first start code are skipped; a stream without one gives no units.
    while (i < n && !startCodeAt(i))
        ++i;
    while (i < n) {
        i += 3;
        size_t begin = i;
        while (i < n && !startCodeAt(i))
            ++i;
        // For 00 00 01 65 88 00 00 00 01 41 the scan stops at index 6, where the next 00 00 01
        // begins. The zero at index 5 belongs to the four-byte start code, so it is trimmed and
        // the first unit is 65 88. The last unit, 41, runs to the end of the data and is not
        // trimmed.
        size_t end = i;
        // A four-byte start code leaves a zero before the next one.
        while (end > begin && i < n && d[end - 1] == 0)
            --end;
        if (end > begin)
            units.emplace_back(d + begin, end - begin);
    }
    return units;
}

// ---- encoders --------------------------------------------------------------

class Encoder {
public:
    virtual ~Encoder() = default;
    // makeEncoder calls this once, before the first frame, so a codec that cannot take the size or
    // settings fails when the session is created.
    virtual OSStatus open() = 0;
    // Encodes one frame; what the encoder hands out is appended to out.
    // copied: the pixels had to be converted into the layout the encoder
    // takes natively.
    virtual OSStatus encode(CVPixelBufferRef buffer, int64_t pts, bool forceKey, bool* copied,
                            std::vector<Packet>* out) = 0;
    // Hands out every frame the encoder holds; the next frame starts afresh
    // with a key frame.
    virtual OSStatus drain(std::vector<Packet>* out) = 0;
    // Codec-specific atoms of the image description.
    virtual void descriptionExtensions(AtomWriter&) {}
    // Goes into the depth field of the image description.
    virtual int16_t depth() const = 0;
    virtual const char* compressorName() const = 0;
};

// libavcodec encoders.
class LibavEncoder : public Encoder {
public:
    // One row of the codec table. The encoder works on its own copy, so its constructor may change
    // the pixel format and depth without touching the table.
    struct Choice {
        CodecType type;
        const char* encoder;
        const char* name;
        AVPixelFormat pixelFormat;
        int16_t depth;
        // The pixel format shares each chroma sample among 2x2 pixels, so makeEncoder refuses odd
        // widths and heights.
        bool chroma420;
        // The encoder makes a key frame when a frame is marked as one.
        bool honoursKeyFrameMarks;
    };

    LibavEncoder(const Choice& choice, int width, int height, TimeScale scale, const SessionSettings& settings)
        : m_choice(choice), m_width(width), m_height(height), m_scale(scale), m_settings(settings)
    {
        if (m_choice.type == kAnimationCodecType) {
            // The animation codec codes the depth it is asked for.
            if (settings.depth == 24) {
                // The pixel format and the reported depth must change together, because the depth
                // tells a decoder how the pixels were coded. Depths other than 24 and 16, 0
                // included, keep the table's 32-bit ARGB.
                m_choice.pixelFormat = AV_PIX_FMT_RGB24;
                m_choice.depth = 24;
            } else if (settings.depth == 16) {
                m_choice.pixelFormat = AV_PIX_FMT_RGB555BE;
                m_choice.depth = 16;
            }
        }
    }
    ~LibavEncoder() override
    {
        // close() leaves the scaler alone because it is reused from run to run, so it is freed
        // separately here.
        close();
        sws_freeContext(m_scaler);
    }

    OSStatus open() override
    {
        const AVCodec* codec = avcodec_find_encoder_by_name(m_choice.encoder);
        if (!codec) {
            PlatformFoundation::SystemLog("compression session: no %s encoder in this libavcodec", m_choice.encoder);
            return noCodecErr;
        }
        m_context = avcodec_alloc_context3(codec);
        if (!m_context)
            return memFullErr;
        AVCodecContext* c = m_context;
        c->width = m_width;
        c->height = m_height;
        c->pix_fmt = m_choice.pixelFormat;
        // One time base unit equals one tick of the session, so display times go in unconverted:
        // at scale 600, a frame at 1200 is shown after 2 seconds.
        c->time_base = AVRational{1, m_scale};
        c->sample_aspect_ratio = AVRational{1, 1};
        // Without temporal compression each group holds a single picture, which makes every frame
        // a key frame. With it, an interval of 0 leaves libavcodec's default group size.
        if (!m_settings.allowTemporal)
            c->gop_size = 1;
        else if (m_settings.maxKeyFrameInterval > 0)
            c->gop_size = m_settings.maxKeyFrameInterval;
        AVDictionary* options = nullptr;
        if (m_choice.type == kH264CodecType) {
            // Puts the parameter sets into extradata, where writeAvcC finds them, instead of
            // repeating them in the stream.
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            c->thread_count = 0;
            // -1 leaves the number of B-frames to the encoder. 0 rules them out, so frames come
            // out in display order; the session's reorders flag is set from the same two settings
            // and must stay in step with this.
            c->max_b_frames = m_settings.allowReordering && m_settings.allowTemporal ? -1 : 0;
            av_dict_set(&options, "preset", "veryfast", 0);
            av_dict_set(&options, "forced-idr", "1", 0);
            av_dict_set_int(&options, "crf", mapQuality(m_settings.quality, kCrfPoints), 0);
            // Keeps the minimum key frame distance from exceeding the maximum: an interval of 10
            // gives 10, and 300 gives 25.
            if (m_settings.maxKeyFrameInterval > 0)
                c->keyint_min = std::min(c->gop_size, 25);
        } else if (m_choice.type == kMPEG4VisualCodecType || m_choice.type == kJPEGCodecType) {
            if (m_choice.type == kMPEG4VisualCodecType)
                c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            c->max_b_frames = 0;
            // Selects a fixed quantiser in place of a target bit rate. global_quality is in lambda
            // units, hence the factor FF_QP2LAMBDA: quality 512 maps to scale 5, which becomes 5 *
            // 118 = 590.
            c->flags |= AV_CODEC_FLAG_QSCALE;
            c->qmin = 1;
            c->qmax = 31;
            c->global_quality = FF_QP2LAMBDA * mapQuality(m_settings.quality, kQscalePoints);
            if (m_choice.type == kJPEGCodecType)
                c->color_range = AVCOL_RANGE_JPEG;
        }
        int rc = avcodec_open2(c, codec, &options);
        // Entries the encoder did not recognise remain in the dictionary, so it is freed after
        // success and failure alike.
        av_dict_free(&options);
        if (rc < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {0};
            av_strerror(rc, text, sizeof text);
            PlatformFoundation::SystemLog("compression session: the %s encoder refuses %dx%d at time scale %d: %s",
                                          m_choice.encoder, m_width, m_height, int(m_scale), text);
            // Freeing also sets m_context to null, the mark by which encode() and drain() know
            // that no encoder is open.
            avcodec_free_context(&m_context);
            return codecErr;
        }
        // Copied because the context that owns the bytes is freed at each drain. Only the first
        // opening fills it; later runs use the same settings and keep the same header.
        if (m_extradata.empty() && c->extradata && c->extradata_size > 0)
            m_extradata.assign(c->extradata, c->extradata + c->extradata_size);
        // One frame serves a whole run: encode() refills its buffers for each picture, and close()
        // frees it.
        m_frame = av_frame_alloc();
        if (!m_frame)
            return memFullErr;
        m_frame->format = c->pix_fmt;
        m_frame->width = m_width;
        m_frame->height = m_height;
        if (av_frame_get_buffer(m_frame, 0) < 0)
            return memFullErr;
        m_frameNumber = 0;
        return noErr;
    }

    OSStatus encode(CVPixelBufferRef buffer, int64_t pts, bool forceKey, bool* copied,
                    std::vector<Packet>* out) override
    {
        *copied = false;
        // Applies to the animation encoder, which ignores key frame marks. drain() appends the
        // pending packets to out ahead of the new frame's and closes the encoder, and the code
        // below opens it again. A run's first frame is a key frame anyway, so at frame number 0 no
        // restart is needed.
        if (forceKey && !m_choice.honoursKeyFrameMarks && m_frameNumber > 0) {
            // Start the encoder afresh: its first frame is a key frame.
            OSStatus err = drain(out);
            if (err != noErr)
                return err;
        }
        // Also reached on the first frame after ICMCompressionSessionCompleteFrames has drained
        // and closed the encoder.
        if (!m_context) {
            OSStatus err = open();
            if (err != noErr)
                return err;
        }
        AVPixelFormat source = avPixelFormatOf(CVPixelBufferGetPixelFormatType(buffer));
        size_t width = CVPixelBufferGetWidth(buffer), height = CVPixelBufferGetHeight(buffer);
        // The size limit comes before the casts to int below. The buffer need not have the
        // session's size, since the scaler makes up the difference.
        if (source == AV_PIX_FMT_NONE || width > 16384 || height > 16384)
            return paramErr;
        // The context is reused while sizes and formats stay the same and rebuilt when they
        // change. Point sampling is enough when only the pixel layout differs; a real change of
        // size gets bicubic filtering.
        m_scaler = sws_getCachedContext(
            m_scaler, int(width), int(height), source, m_width, m_height, m_choice.pixelFormat,
            (int(width) == m_width && int(height) == m_height) ? SWS_POINT : SWS_BICUBIC, nullptr, nullptr, nullptr);
        // The encoder may still hold a reference to the previous picture's buffers. Without this
        // step the new pixels would overwrite a frame that is still waiting to be coded.
        if (!m_scaler || av_frame_make_writable(m_frame) < 0)
            return memFullErr;
        CVPixelBufferLockBaseAddress(buffer, 0);
        const uint8_t* planes[1] = {static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer))};
        const int strides[1] = {int(CVPixelBufferGetBytesPerRow(buffer))};
        sws_scale(m_scaler, planes, strides, 0, int(height), m_frame->data, m_frame->linesize);
        CVPixelBufferUnlockBaseAddress(buffer, 0);
        m_frame->pts = pts;
        // Type NONE leaves the choice to the encoder. The frame object is reused, so the type and
        // key mark must be set each time or a forced key frame would carry over to the next
        // picture.
        m_frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        m_frame->key_frame = forceKey ? 1 : 0;
        int rc = avcodec_send_frame(m_context, m_frame);
        if (rc < 0) {
            PlatformFoundation::SystemLog("compression session: the %s encoder failed on a frame (%d)",
                                          m_choice.encoder, rc);
            return codecErr;
        }
        ++m_frameNumber;
        // The encoder may hold frames back, so this can add no packets, or packets of earlier
        // frames.
        return receive(out);
    }

    OSStatus drain(std::vector<Packet>* out) override
    {
        if (!m_context)
            return noErr;
        OSStatus err = noErr;
        // A null frame tells libavcodec that input has ended, and receive() then collects what is
        // left. A context in this state takes no more frames, so it is closed and encode() opens a
        // new one.
        if (avcodec_send_frame(m_context, nullptr) < 0)
            err = codecErr;
        else
            err = receive(out);
        close();
        return err;
    }

    void descriptionExtensions(AtomWriter& w) override
    {
        if (m_choice.type == kH264CodecType)
            writeAvcC(w);
        else if (m_choice.type == kMPEG4VisualCodecType)
            writeEsds(w);
    }
    int16_t depth() const override { return m_choice.depth; }
    const char* compressorName() const override { return m_choice.name; }

private:
    OSStatus receive(std::vector<Packet>* out)
    {
        AVPacket* packet = av_packet_alloc();
        if (!packet)
            return memFullErr;
        OSStatus err = noErr;
        for (;;) {
            int rc = avcodec_receive_packet(m_context, packet);
            // EAGAIN means that the encoder wants more input and EOF that it has been flushed.
            // Both are the normal end of the loop, not errors.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                break;
            if (rc < 0) {
                err = codecErr;
                break;
            }
            Packet p;
            p.pts = packet->pts;
            // An encoder that gives no decode time is taken to decode in display order.
            p.dts = packet->dts == AV_NOPTS_VALUE ? packet->pts : packet->dts;
            p.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            if (m_choice.type == kH264CodecType) {
                // The movie form: each NAL unit behind its 4-byte length.
                for (auto& unit : annexBUnits(packet->data, size_t(packet->size))) {
                    uint8_t length[4];
                    // A 5-byte unit is stored as 00 00 00 05 followed by its 5 bytes. Start codes
                    // may be three or four bytes long, so the data is rebuilt rather than patched
                    // in place.
                    qtfile::writeBE32(length, uint32_t(unit.second));
                    p.data.insert(p.data.end(), length, length + 4);
                    p.data.insert(p.data.end(), unit.first, unit.first + unit.second);
                }
            } else {
                p.data.assign(packet->data, packet->data + packet->size);
            }
            out->push_back(std::move(p));
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        return err;
    }

    // Ends a run but keeps the extradata and the scaler, which the next run and the image
    // description still use.
    void close()
    {
        if (m_context)
            avcodec_free_context(&m_context);
        if (m_frame)
            av_frame_free(&m_frame);
        m_frameNumber = 0;
    }

    // AVC decoder configuration record from the sequence and picture
    // parameter sets the encoder put in its global header.
    void writeAvcC(AtomWriter& w)
    {
        std::vector<std::pair<const uint8_t*, size_t>> sps, pps;
        for (auto& unit : annexBUnits(m_extradata.data(), m_extradata.size())) {
            // The low five bits of the first byte are the NAL unit type: 0x67 gives 7, a sequence
            // parameter set, and 0x68 gives 8, a picture parameter set.
            int type = unit.first[0] & 0x1F;
            if (type == 7)
                sps.push_back(unit);
            else if (type == 8)
                pps.push_back(unit);
        }
        // Bytes 1 to 3 of the first sequence parameter set are read below, so it must be at least
        // 4 bytes long. Otherwise no atom is written.
        if (sps.empty() || sps.front().second < 4)
            return;
        size_t a = w.begin("avcC");
        w.u8(1);
        w.u8(sps.front().first[1]);  // profile
        w.u8(sps.front().first[2]);  // compatibility
        w.u8(sps.front().first[3]);  // level
        // Six reserved bits set to one, then the length size minus one: 3 stands for the 4-byte
        // lengths that receive() writes, so the two must change together.
        w.u8(0xFF);                  // 4-byte NAL lengths
        // The top three bits are reserved ones and the low five hold the count, so a single
        // parameter set gives 0xE1.
        w.u8(uint8_t(0xE0 | sps.size()));
        for (auto& s : sps) {
            w.u16(uint16_t(s.second));
            w.append(s.first, s.second);
        }
        w.u8(uint8_t(pps.size()));
        for (auto& p : pps) {
            w.u16(uint16_t(p.second));
            w.append(p.first, p.second);
        }
        w.end(a);
    }

    // Elementary stream descriptor with the visual object's configuration.
    void writeEsds(AtomWriter& w)
    {
        // Descriptors carry their length in front, so they are built from the inside out: the
        // decoder configuration is finished first, then wrapped in the stream descriptor, then
        // placed in the atom.
        AtomWriter dcd;
        dcd.u8(0x20);  // MPEG-4 visual
        // The stream type, 4, sits above two low bits of which the last is a reserved one: 4 * 4 +
        // 1 = 0x11.
        dcd.u8(0x11);  // visual stream
        // A 24-bit buffer size followed by the maximum and average bit rates, all left at 0.
        dcd.u8(0);
        dcd.u16(0);
        dcd.u32(0);
        dcd.u32(0);
        // Tag 5 holds the decoder's own set-up data, here the header that the encoder produced
        // when it was opened.
        qtfile::writeDescriptor(dcd, 0x05, m_extradata);
        AtomWriter es;
        es.u16(1);  // ES id
        es.u8(0);
        qtfile::writeDescriptor(es, 0x04, dcd.bytes);
        // Tag 6 describes the sync layer; the value 2 is the predefined setting for MP4 files.
        qtfile::writeDescriptor(es, 0x06, std::vector<uint8_t>{0x02});
        size_t a = w.beginFull("esds", 0, 0);
        qtfile::writeDescriptor(w, 0x03, es.bytes);
        w.end(a);
    }

    Choice m_choice;
    int m_width;
    int m_height;
    TimeScale m_scale;
    SessionSettings m_settings;
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    SwsContext* m_scaler = nullptr;
    std::vector<uint8_t> m_extradata;
    int64_t m_frameNumber = 0;
};

// Types listed here go to libavcodec unless the caller supplied a compressor; other types go to a
// registered component. The two flags at the end of a row are chroma420 and honoursKeyFrameMarks,
// and Animation is the one row with both false.
const LibavEncoder::Choice kLibavCodecs[] = {
    {kH264CodecType, "libx264", "H.264", AV_PIX_FMT_YUV420P, 24, true, true},
    {kMPEG4VisualCodecType, "mpeg4", "MPEG-4 Video", AV_PIX_FMT_YUV420P, 24, true, true},
    {kAnimationCodecType, "qtrle", "Animation", AV_PIX_FMT_ARGB, 32, false, false},
    {kJPEGCodecType, "mjpeg", "Photo - JPEG", AV_PIX_FMT_YUVJ420P, 24, true, true},
};

// An image compressor component driven frame by frame.
class ComponentEncoder : public Encoder {
public:
    ComponentEncoder(CodecType type, int width, int height, const SessionSettings& settings)
        : m_type(type), m_width(width), m_height(height), m_settings(settings)
    {
    }
    ~ComponentEncoder() override
    {
        // Only an instance opened by this object is closed; one that came from the settings still
        // belongs to the caller.
        if (m_owned && m_instance)
            CloseComponent(m_instance);
        if (m_description)
            DisposeHandle(reinterpret_cast<Handle>(m_description));
        sws_freeContext(m_scaler);
    }

    OSStatus open() override
    {
        m_instance = m_settings.compressor;
        if (!m_instance) {
            if (OpenADefaultComponent(compressorComponentType, m_type, &m_instance) != noErr || !m_instance) {
                m_instance = nullptr;
                return noCodecErr;
            }
            m_owned = true;
        }
        m_description = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
        if (!m_description)
            return memFullErr;
        ImageDescription& d = **m_description;
        d.idSize = sizeof(ImageDescription);
        d.cType = m_type;
        // Fits the 16-bit field because ICMCompressionSessionCreate limits both sides to 16384.
        d.width = int16_t(m_width);
        d.height = int16_t(m_height);
        d.depth = int16_t(m_settings.depth > 0 ? m_settings.depth : 32);
        CodecCompressParams p{};
        p.imageDescription = m_description;
        p.capabilities = &m_capabilities;
        // Sent once, before any frame, with no pixels: the component sees the size and depth and
        // may refuse them or name the source pixel format it wants.
        ComponentResult rc = ImageCodecPreCompress(m_instance, &p);
        if (rc != noErr) {
            PlatformFoundation::SystemLog("compression session: the compressor refuses %dx%d at depth %d (%d)", m_width,
                                          m_height, int(d.depth), int(rc));
            return codecErr;
        }
        m_wanted = p.wantedSourcePixelType;
        return noErr;
    }

    OSStatus encode(CVPixelBufferRef buffer, int64_t pts, bool forceKey, bool* copied,
                    std::vector<Packet>* out) override
    {
        *copied = false;
        // Unlike LibavEncoder this path does not scale, so the buffer must have exactly the
        // session's size.
        if (int(CVPixelBufferGetWidth(buffer)) != m_width || int(CVPixelBufferGetHeight(buffer)) != m_height)
            return paramErr;
        OSType format = CVPixelBufferGetPixelFormatType(buffer);
        // Held until the component has returned, because base may point straight into the buffer.
        // The early return below has to unlock it too.
        CVPixelBufferLockBaseAddress(buffer, 0);
        const uint8_t* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
        int32_t rowBytes = int32_t(CVPixelBufferGetBytesPerRow(buffer));
        // Conversion happens only for a component that asked for ARGB. In other cases the buffer
        // goes over as it is, with its own format code in srcPixMap.
        if (m_wanted == k32ARGBPixelFormat && format != k32ARGBPixelFormat) {
            // Reorder the bytes of each pixel into alpha, red, green, blue.
            AVPixelFormat from = avPixelFormatOf(format);
            if (from == AV_PIX_FMT_NONE) {
                CVPixelBufferUnlockBaseAddress(buffer, 0);
                return paramErr;
            }
            // The rows are packed without padding: 640x480 takes 2560 bytes a row and 1,228,800 in
            // all. The vector is a member, so its memory is reused for the next frame.
            m_scratch.resize(size_t(m_width) * 4 * size_t(m_height));
            m_scaler = sws_getCachedContext(m_scaler, m_width, m_height, from, m_width, m_height, AV_PIX_FMT_ARGB,
                                            SWS_POINT, nullptr, nullptr, nullptr);
            uint8_t* dst[1] = {m_scratch.data()};
            int dstStride[1] = {m_width * 4};
            const uint8_t* src[1] = {base};
            int srcStride[1] = {rowBytes};
            if (m_scaler)
                sws_scale(m_scaler, src, srcStride, 0, m_height, dst, dstStride);
            base = m_scratch.data();
            rowBytes = m_width * 4;
            format = k32ARGBPixelFormat;
            *copied = true;
        }
        int32_t maxSize = 0;
        // The order is top, left, bottom, right, so height comes before width.
        Rect bounds{0, 0, int16_t(m_height), int16_t(m_width)};
        ImageCodecGetMaxCompressionSize(m_instance, nullptr, &bounds, (**m_description).depth, m_settings.quality,
                                        &maxSize);
        Packet packet;
        // At least one byte, even if the component gave no size. A bufferSize of 0 would tell the
        // component that the buffer has the maximum compression size.
        packet.data.resize(size_t(std::max(maxSize, 1)));
        // m_sinceKey counts the last key frame itself. With an interval of 3 it is 1 after a key
        // frame and 3 after two more frames, so the next one is forced and key frames fall on
        // frames 0, 3 and 6.
        if (m_settings.maxKeyFrameInterval > 0 && m_sinceKey >= m_settings.maxKeyFrameInterval)
            forceKey = true;
        CodecCompressParams p{};
        p.imageDescription = m_description;
        p.data = reinterpret_cast<Ptr>(packet.data.data());
        p.bufferSize = int32_t(packet.data.size());
        p.frameNumber = int32_t(m_frameNumber);
        // The whole picture goes over as a single band, which is therefore both the first and the
        // last.
        p.conditionFlags = codecConditionFirstBand | codecConditionLastBand;
        p.callerFlags = forceKey ? codecFlagForceKeyFrame : 0;
        p.capabilities = &m_capabilities;
        p.srcPixMap.baseAddr = reinterpret_cast<Ptr>(const_cast<uint8_t*>(base));
        p.srcPixMap.rowBytes = rowBytes;
        p.srcPixMap.bounds = bounds;
        p.srcPixMap.pixelSize = 32;
        p.srcPixMap.pixelFormat = format;
        p.spatialQuality = m_settings.quality;
        // A temporal quality of 0 asks for frames that do not depend on earlier ones.
        p.temporalQuality = m_settings.allowTemporal ? m_settings.quality : 0;
        ComponentResult rc = ImageCodecBandCompress(m_instance, &p);
        CVPixelBufferUnlockBaseAddress(buffer, 0);
        if (rc != noErr) {
            PlatformFoundation::SystemLog("compression session: the compressor failed on a frame (%d)", int(rc));
            return codecErr;
        }
        // The buffer was sized for the worst case. The component stores the real length in the
        // description, and the packet is cut to it, with a negative length taken as 0.
        packet.data.resize(size_t(std::max<int32_t>((**m_description).dataSize, 0)));
        packet.pts = packet.dts = pts;
        // The component reports through similarity how the frame was coded; 0 marks it as
        // independent of earlier frames.
        packet.key = p.similarity == 0;
        m_sinceKey = packet.key ? 1 : m_sinceKey + 1;
        ++m_frameNumber;
        out->push_back(std::move(packet));
        return noErr;
    }

    OSStatus drain(std::vector<Packet>*) override
    {
        // Each encode() call returns its own packet, so nothing is waiting here. The component
        // stays open and only the frame numbering starts again.
        m_frameNumber = 0;
        return noErr;
    }
    // Read from the description handed to the component, so a depth that the component changed
    // there is the one reported.
    int16_t depth() const override { return m_description ? (**m_description).depth : 32; }
    const char* compressorName() const override { return ""; }

private:
    CodecType m_type;
    int m_width;
    int m_height;
    SessionSettings m_settings;
    ComponentInstance m_instance = nullptr;
    bool m_owned = false;
    ImageDescriptionHandle m_description = nullptr;
    CodecCapabilities m_capabilities{};
    OSType m_wanted = 0;
    int64_t m_frameNumber = 0;
    int32_t m_sinceKey = 0;
    std::vector<uint8_t> m_scratch;
    SwsContext* m_scaler = nullptr;
};

}  // namespace

// ---- options ---------------------------------------------------------------

struct OpaqueICMMultiPassStorage {
    std::atomic<int> refs{1};
    std::string path;
    // The temporary file lives exactly as long as the object: the last release removes it.
    ~OpaqueICMMultiPassStorage() { ::unlink(path.c_str()); }
};

OSStatus ICMMultiPassStorageCreateWithTemporaryFile(const void*, FSRef* directoryRef, CFStringRef fileName,
                                                    ICMMultiPassStorageCreationFlags, ICMMultiPassStorageRef* out)
{
    if (!directoryRef || !out || directoryRef->path.empty())
        return paramErr;
    *out = nullptr;
    std::string name = "multipass";
    if (fileName) {
        char text[256];
        // The name must fit 256 bytes in UTF-8 with its terminator; a longer one is refused, not
        // cut short.
        if (!CFStringGetCString(fileName, text, sizeof text, kCFStringEncodingUTF8))
            return paramErr;
        name = text;
    }
    // A slash would place the file in another directory than the one given.
    if (name.empty() || name.find('/') != std::string::npos)
        return paramErr;
    // mkstemp replaces the six X characters in place, so after the call pattern holds the path of
    // the file it created.
    std::string pattern = directoryRef->path + "/" + name + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return ioErr;
    ::close(fd);
    // The descriptor is already closed; only the path is kept, and the empty file stays on disk
    // under that name.
    auto* storage = new OpaqueICMMultiPassStorage;
    storage->path = pattern;
    *out = storage;
    return noErr;
}

ICMMultiPassStorageRef ICMMultiPassStorageRetain(ICMMultiPassStorageRef storage)
{
    return retainRef(storage);
}

void ICMMultiPassStorageRelease(ICMMultiPassStorageRef storage)
{
    releaseRef(storage);
}

struct OpaqueICMCompressionSessionOptions {
    std::atomic<int> refs{1};
    SessionSettings settings;
    // This object holds its own reference, taken in ICMCompressionSessionOptionsSetProperty and
    // given up in the destructor.
    ICMMultiPassStorageRef multiPass = nullptr;
    ~OpaqueICMCompressionSessionOptions() { ICMMultiPassStorageRelease(multiPass); }
};

OSStatus ICMCompressionSessionOptionsCreate(const void*, ICMCompressionSessionOptionsRef* options)
{
    if (!options)
        return paramErr;
    *options = new OpaqueICMCompressionSessionOptions;
    return noErr;
}

void ICMCompressionSessionOptionsRelease(ICMCompressionSessionOptionsRef o)
{
    releaseRef(o);
}

// Expands to a setter's whole body, returns included, so nothing placed after it in a function
// would run. The null check comes before the field is touched.
#define ICM_SET_OPTION(o, field, value)                                                                                \
    do {                                                                                                               \
        if (!(o))                                                                                                      \
            return paramErr;                                                                                           \
        (o)->settings.field = (value);                                                                                 \
        return noErr;                                                                                                  \
    } while (0)

OSStatus ICMCompressionSessionOptionsSetAllowTemporalCompression(ICMCompressionSessionOptionsRef o, Boolean allow)
{
    ICM_SET_OPTION(o, allowTemporal, allow != 0);
}

OSStatus ICMCompressionSessionOptionsSetAllowFrameReordering(ICMCompressionSessionOptionsRef o, Boolean allow)
{
    ICM_SET_OPTION(o, allowReordering, allow != 0);
}

OSStatus ICMCompressionSessionOptionsSetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef o, SInt32 interval)
{
    // Negative intervals become 0, which the encoders read as no interval given.
    ICM_SET_OPTION(o, maxKeyFrameInterval, std::max<SInt32>(interval, 0));
}

OSStatus ICMCompressionSessionOptionsSetAllowFrameTimeChanges(ICMCompressionSessionOptionsRef o, Boolean allow)
{
    ICM_SET_OPTION(o, allowTimeChanges, allow != 0);
}

OSStatus ICMCompressionSessionOptionsSetDurationsNeeded(ICMCompressionSessionOptionsRef o, Boolean needed)
{
    ICM_SET_OPTION(o, durationsNeeded, needed != 0);
}

#undef ICM_SET_OPTION

namespace {

// Where a property lives in the settings and how many bytes it takes.
OSStatus propertySlot(SessionSettings& s, QTPropertyClass cls, QTPropertyID id, void** field, ByteCount* size)
{
    // The address handed back points into s itself, so the caller writes the setting directly and
    // must not keep the pointer beyond the life of s.
    if (cls != kQTPropertyClass_ICMCompressionSessionOptions)
        return kQTPropertyNotSupportedErr;
    switch (id) {
    case kICMCompressionSessionOptionsPropertyID_Quality:
        *field = &s.quality;
        *size = sizeof s.quality;
        return noErr;
    case kICMCompressionSessionOptionsPropertyID_AverageDataRate:
        *field = &s.averageDataRate;
        *size = sizeof s.averageDataRate;
        return noErr;
    case kICMCompressionSessionOptionsPropertyID_AllowAsyncCompletion:
        *field = &s.asyncOK;
        *size = sizeof s.asyncOK;
        return noErr;
    case kICMCompressionSessionOptionsPropertyID_CompressorComponent:
        *field = &s.compressor;
        *size = sizeof s.compressor;
        return noErr;
    case kICMCompressionSessionOptionsPropertyID_Depth:
        *field = &s.depth;
        *size = sizeof s.depth;
        return noErr;
    default:
        return kQTPropertyNotSupportedErr;
    }
}

}  // namespace

OSStatus ICMCompressionSessionOptionsSetProperty(ICMCompressionSessionOptionsRef o, QTPropertyClass cls,
                                                 QTPropertyID id, ByteCount size, const void* value)
{
    if (!o || !value)
        return paramErr;
    // Handled apart from propertySlot because this value is reference counted and a plain byte
    // copy would upset the counts.
    if (cls == kQTPropertyClass_ICMCompressionSessionOptions &&
        id == kICMCompressionSessionOptionsPropertyID_MultiPassStorage) {
        if (size != sizeof(ICMMultiPassStorageRef))
            return kQTPropertyBadValueSizeErr;
        ICMMultiPassStorageRef storage;
        std::memcpy(&storage, value, sizeof storage);
        // The new storage is retained before the old one is released. If both are the same object,
        // the other order could bring its count to zero and delete it. A null value just clears
        // the setting.
        ICMMultiPassStorageRetain(storage);
        ICMMultiPassStorageRelease(o->multiPass);
        o->multiPass = storage;
        return noErr;
    }
    void* field = nullptr;
    ByteCount fieldSize = 0;
    OSStatus err = propertySlot(o->settings, cls, id, &field, &fieldSize);
    if (err != noErr)
        return err;
    // A component instance given in 4 bytes comes from a 32-bit caller's
    // habit; only the full pointer is taken.
    if (size != fieldSize)
        return kQTPropertyBadValueSizeErr;
    std::memcpy(field, value, size);
    // Only this property is corrected after copying; the other values are stored as given.
    if (id == kICMCompressionSessionOptionsPropertyID_AverageDataRate && o->settings.averageDataRate < 0)
        o->settings.averageDataRate = 0;
    return noErr;
}

// ---- encoded frames --------------------------------------------------------

struct OpaqueICMEncodedFrame {
    // A frame borrows what it points to: the bytes belong to the packet and the description to the
    // session. The object itself lives on the stack of deliver(), so a callback must copy what it
    // wants to keep.
    const uint8_t* data = nullptr;
    ByteCount size = 0;
    TimeValue64 decodeTime = 0;
    TimeValue64 displayTime = 0;
    TimeValue64 decodeDuration = 0;
    TimeValue64 displayDuration = 0;
    MediaSampleFlags flags = 0;
    ICMValidTimeFlags validTimeFlags = 0;
    ImageDescriptionHandle description = nullptr;
};

ByteCount ICMEncodedFrameGetDataSize(ICMEncodedFrameRef f)
{
    return f ? f->size : 0;
}
TimeValue64 ICMEncodedFrameGetDisplayTimeStamp(ICMEncodedFrameRef f)
{
    return f ? f->displayTime : 0;
}
TimeValue64 ICMEncodedFrameGetDecodeDuration(ICMEncodedFrameRef f)
{
    return f ? f->decodeDuration : 0;
}
TimeValue64 ICMEncodedFrameGetDisplayDuration(ICMEncodedFrameRef f)
{
    return f ? f->displayDuration : 0;
}
TimeValue64 ICMEncodedFrameGetDisplayOffset(ICMEncodedFrameRef f)
{
    // How long after decoding the frame is shown: decoded at 100 and shown at 300 gives 200.
    // Without reordering both times are equal and the offset is 0.
    return f ? f->displayTime - f->decodeTime : 0;
}
MediaSampleFlags ICMEncodedFrameGetMediaSampleFlags(ICMEncodedFrameRef f)
{
    return f ? f->flags : 0;
}

OSErr AddMediaSampleFromEncodedFrame(Media media, ICMEncodedFrameRef f, TimeValue64* decodeTimeOut)
{
    if (!f)
        return paramErr;
    // Adds one sample. The media gets the decode duration and the display offset rather than
    // absolute times, so frames must be added in the order in which the session delivers them.
    return AddMediaSample2(media, f->data, f->size, f->decodeDuration, f->displayTime - f->decodeTime,
                           reinterpret_cast<SampleDescriptionHandle>(f->description), 1, f->flags, decodeTimeOut);
}

// ---- sessions --------------------------------------------------------------

struct OpaqueICMCompressionFrameOptions {
    std::atomic<int> refs{1};
    bool forceKeyFrame = false;
};

namespace {

// What the session remembers of a frame between its encoding and its coming
// out of the encoder.
struct InFlight {
    // Kept aside because an encoder's packet carries only times, a key mark and data; duration and
    // gamma would otherwise be lost while the encoder holds the frame.
    int64_t duration = 0;
    bool hasGamma = false;
    float gamma = 0.0f;
};

// A frame ready to go out, but for its decode duration when frames are
// reordered.
struct Outgoing {
    Packet packet;
    InFlight info;
    int64_t decodeTime = 0;
};

}  // namespace

struct OpaqueICMCompressionSession {
    std::atomic<int> refs{1};
    // The output and tracking callbacks run while it is held, and it is not recursive, so they
    // must not encode or complete frames on the same session.
    std::mutex mutex;  // guards the session's settings, encoder and frames
    int32_t width = 0;
    int32_t height = 0;
    CodecType type = 0;
    TimeScale scale = 0;
    SessionSettings settings;
    ICMEncodedFrameOutputRecord output{};
    std::unique_ptr<Encoder> encoder;
    // True only for H.264 with both reordering and temporal compression allowed. It makes emit()
    // hold each frame until the next one arrives.
    bool reorders = false;
    // Keyed by display time, so display times must be distinct among the frames waiting in the
    // encoder; a second frame with the same time replaces the first one's entry.
    std::map<int64_t, InFlight> inFlight;
    // Per run of the encoder (from its first frame to a drain): where decode
    // times begin and where the displayed frames end.
    bool runStarted = false;
    int64_t runFirstDisplay = 0;
    bool runShiftKnown = false;
    int64_t runShift = 0;
    int64_t runDisplayEnd = 0;
    // The newest frame, waiting for its decode duration; used only when frames are reordered.
    std::optional<Outgoing> held;
    std::vector<uint8_t> extensions;
    bool extensionsMade = false;
    // One handle serves all frames. Its contents are rewritten for the next frame, so a receiver
    // cannot rely on them after its callback returns.
    ImageDescriptionHandle description = nullptr;

    ~OpaqueICMCompressionSession()
    {
        if (description)
            DisposeHandle(reinterpret_cast<Handle>(description));
    }

    // The frame's description: the codec's fields, its extension atoms and
    // the gamma attached to the frame.
    ImageDescriptionHandle describe(const InFlight& info)
    {
        // Built at the first delivery and then reused. The encoder has been opened by then, so its
        // header is available, and the copy in m_extradata stays the same through later runs.
        if (!extensionsMade) {
            AtomWriter w;
            encoder->descriptionExtensions(w);
            extensions = w.bytes;
            extensionsMade = true;
        }
        AtomWriter gamma;
        if (info.hasGamma) {
            size_t a = gamma.begin("gama");
            // Stored as 16.16 fixed point: a gamma of 2.2 becomes 2.2 * 65536, rounded to 144179.
            gamma.u32(uint32_t(Fixed(std::lround(double(info.gamma) * 65536.0))));
            gamma.end(a);
        }
        // The layout is the fixed fields, then the codec's atoms, then the gamma atom. It is
        // worked out for each frame, because the gamma may come and go between frames.
        size_t size = sizeof(ImageDescription) + extensions.size() + gamma.size();
        if (!description)
            description = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(long(size)));
        else
            SetHandleSize(reinterpret_cast<Handle>(description), long(size));
        if (!description)
            return nullptr;
        ImageDescription d{};
        d.idSize = int32_t(size);
        d.cType = type;
        d.temporalQuality = settings.allowTemporal ? std::min<CodecQ>(settings.quality, codecLosslessQuality) : 0;
        d.spatialQuality = std::min<CodecQ>(settings.quality, codecLosslessQuality);
        d.width = int16_t(width);
        d.height = int16_t(height);
        d.hRes = Long2Fix(72);
        d.vRes = Long2Fix(72);
        d.frameCount = 1;
        const char* name = encoder->compressorName();
        // The name field is a length byte followed by at most 31 characters; H.264 is stored as 5
        // and its five characters.
        size_t n = std::min<size_t>(std::strlen(name), 31);
        d.name[0] = uint8_t(n);
        std::memcpy(d.name + 1, name, n);
        d.depth = encoder->depth();
        // -1 says that the picture has no colour table.
        d.clutID = -1;
        // The handle is dereferenced only after it has been resized, since resizing may move its
        // block.
        uint8_t* bytes = reinterpret_cast<uint8_t*>(*description);
        std::memcpy(bytes, &d, sizeof d);
        if (!extensions.empty())
            std::memcpy(bytes + sizeof d, extensions.data(), extensions.size());
        if (gamma.size())
            std::memcpy(bytes + sizeof d + extensions.size(), gamma.bytes.data(), gamma.size());
        return description;
    }

    void deliver(Outgoing& o, int64_t decodeDuration)
    {
        OpaqueICMEncodedFrame frame;
        frame.data = o.packet.data.data();
        frame.size = o.packet.data.size();
        frame.decodeTime = o.decodeTime;
        frame.displayTime = o.packet.pts;
        frame.decodeDuration = decodeDuration;
        frame.displayDuration = o.info.duration;
        frame.flags = o.packet.key ? MediaSampleFlags(0) : MediaSampleFlags(mediaSampleNotSync);
        frame.validTimeFlags = kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid |
                               kICMValidTime_DecodeTimeStampIsValid | kICMValidTime_DecodeDurationIsValid |
                               kICMValidTime_DisplayOffsetIsValid;
        // When no description can be made, the callback still runs, with memFullErr and a null
        // frame, so the receiver learns that a frame was lost.
        frame.description = describe(o.info);
        if (output.encodedFrameOutputCallback)
            output.encodedFrameOutputCallback(output.encodedFrameOutputRefCon, this,
                                              frame.description ? noErr : OSStatus(memFullErr),
                                              frame.description ? &frame : nullptr, nullptr);
    }

    void emit(Packet&& packet)
    {
        Outgoing o;
        // Reordered packets come out in decode order, so the remembered data is found by display
        // time and not by position. Without an entry, the duration stays 0 and there is no gamma.
        auto it = inFlight.find(packet.pts);
        if (it != inFlight.end()) {
            o.info = it->second;
            inFlight.erase(it);
        }
        o.packet = std::move(packet);
        // Decode and display order are the same here, so the frame can leave at once with its
        // display duration as decode duration.
        if (!reorders) {
            o.decodeTime = o.packet.pts;
            deliver(o, o.info.duration);
            return;
        }
        // Decode times follow the encoder's, moved so that the run's first
        // frame is decoded at its display time; a frame leaves once the next
        // one's decode time gives its decode duration.
        if (!runShiftKnown) {
            // Suppose frames of 100 ticks start at 0 and packets arrive with display times 0, 200,
            // 100 and decode times -100, 0, 100. The shift is 0 - (-100) = 100, the decode times
            // become 0, 100, 200, and the display offsets are 0, 100, -100.
            runShift = runFirstDisplay - o.packet.dts;
            runShiftKnown = true;
        }
        o.decodeTime = o.packet.dts + runShift;
        if (held) {
            // At least one tick, so that two equal decode times cannot produce an empty or
            // negative duration.
            deliver(*held, std::max<int64_t>(o.decodeTime - held->decodeTime, 1));
            held.reset();
        }
        held = std::move(o);
    }

    void endRun()
    {
        if (held) {
            // No later frame can give the last one its duration, so it lasts to the end of the
            // displayed frames: with a display end of 300 and a decode time of 200 it gets 100.
            deliver(*held, std::max<int64_t>(runDisplayEnd - held->decodeTime, 1));
            held.reset();
        }
        // Entries left here belong to frames that never came out. Dropping them keeps a later run
        // that reuses their display times from picking up old data.
        inFlight.clear();
        runStarted = false;
        runShiftKnown = false;
    }
};

namespace {

std::unique_ptr<Encoder> makeEncoder(CodecType type, int32_t width, int32_t height, TimeScale scale,
                                     const SessionSettings& settings, OSStatus* err)
{
    for (const LibavEncoder::Choice& choice : kLibavCodecs) {
        // A compressor chosen by the caller skips the whole table, even for a type that libavcodec
        // could code.
        if (choice.type != type || settings.compressor)
            continue;
        if (choice.chroma420 && ((width & 1) || (height & 1))) {
            PlatformFoundation::SystemLog("compression session: '%c%c%c%c' codes 4:2:0 pictures and needs an even "
                                          "width and height, not %dx%d",
                                          char(type >> 24), char(type >> 16), char(type >> 8), char(type), int(width),
                                          int(height));
            *err = codecParameterErr;
            return nullptr;
        }
        auto encoder = std::make_unique<LibavEncoder>(choice, width, height, scale, settings);
        *err = encoder->open();
        // On failure the local encoder is destroyed on return, which releases whatever open() had
        // allocated.
        return *err == noErr ? std::move(encoder) : nullptr;
    }
    // Reached when no table row applies. The component encoder does its own search of the registry
    // if the settings name no instance.
    auto encoder = std::make_unique<ComponentEncoder>(type, width, height, settings);
    *err = encoder->open();
    if (*err == noCodecErr)
        PlatformFoundation::SystemLog("compression session: no compressor for '%c%c%c%c'", char(type >> 24),
                                      char(type >> 16), char(type >> 8), char(type));
    return *err == noErr ? std::move(encoder) : nullptr;
}

// Returns a value only so that it can initialise a static variable.
bool quietLibav()
{
    qtmovie::routeLibavMessages();
    return true;
}

}  // namespace

OSStatus ICMCompressionSessionCreate(const void*, int32_t width, int32_t height, CodecType cType, TimeScale scale,
                                     ICMCompressionSessionOptionsRef options, const void*,
                                     const ICMEncodedFrameOutputRecord* outputRecord,
                                     ICMCompressionSessionRef* sessionOut)
{
    // The initialiser of a local static runs once, even with several threads creating sessions, so
    // the libavcodec messages are routed a single time.
    static const bool quiet = quietLibav();
    (void)quiet;
    if (!sessionOut)
        return paramErr;
    *sessionOut = nullptr;
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || scale <= 0) {
        PlatformFoundation::SystemLog("compression session: a %dx%d picture at time scale %d cannot be coded",
                                      int(width), int(height), int(scale));
        return codecParameterErr;
    }
    auto session = std::make_unique<OpaqueICMCompressionSession>();
    session->width = width;
    session->height = height;
    session->type = cType;
    session->scale = scale;
    if (options)
        session->settings = options->settings;
    if (outputRecord)
        session->output = *outputRecord;
    OSStatus err = noErr;
    // The encoder is opened here rather than at the first frame. When this fails, the caller gets
    // the error and *sessionOut stays null.
    session->encoder = makeEncoder(cType, width, height, scale, session->settings, &err);
    if (!session->encoder)
        return err;
    session->reorders = cType == kH264CodecType && session->settings.allowReordering && session->settings.allowTemporal;
    *sessionOut = session.release();
    return noErr;
}

// The last release does not flush: frames still in the encoder or held for their duration are
// dropped. ICMCompressionSessionCompleteFrames must come first if they are wanted.
void ICMCompressionSessionRelease(ICMCompressionSessionRef o)
{
    releaseRef(o);
}

OSStatus ICMCompressionSessionEncodeFrame(ICMCompressionSessionRef s, CVPixelBufferRef buffer, TimeValue64 displayTime,
                                          TimeValue64 displayDuration, ICMValidTimeFlags validTimeFlags,
                                          ICMCompressionFrameOptionsRef options,
                                          ICMSourceTrackingCallbackRecord* tracking, void* sourceFrameRefCon)
{
    if (!s || !buffer)
        return paramErr;
    const ICMValidTimeFlags needed = kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid;
    // Both the display time and a positive duration are required, because emit() and endRun()
    // compute decode times and durations from them and do not guess.
    if ((validTimeFlags & needed) != needed || displayDuration <= 0)
        return paramErr;
    std::lock_guard<std::mutex> lock(s->mutex);
    InFlight info;
    info.duration = displayDuration;
    info.hasGamma = CVPixelBufferGetGammaAttachment(buffer, &info.gamma);
    // The first frame after creation or after a completed run fixes the point from which emit()
    // derives its shift of the decode times.
    if (!s->runStarted) {
        s->runStarted = true;
        s->runFirstDisplay = displayTime;
        s->runDisplayEnd = displayTime;
    }
    // Must be recorded before any packet of this frame reaches emit(), which may happen below or
    // in a much later call.
    s->inFlight[displayTime] = info;
    // The maximum is kept because the frame that ends last need not be the last one submitted.
    s->runDisplayEnd = std::max<int64_t>(s->runDisplayEnd, displayTime + displayDuration);
    bool copied = false;
    std::vector<Packet> packets;
    bool force = options && options->forceKeyFrame;
    OSStatus err = s->encoder->encode(buffer, displayTime, force, &copied, &packets);
    if (err != noErr)
        s->inFlight.erase(displayTime);
    // Both encoders are done with the pixels when encode() returns, so the buffer is reported as
    // released here. Encoded means accepted: the packet itself may come out later.
    if (tracking && tracking->sourceTrackingCallback) {
        if (copied)
            tracking->sourceTrackingCallback(tracking->sourceTrackingRefCon, kICMSourceTracking_CopiedPixelBuffer,
                                             sourceFrameRefCon, nullptr);
        ICMSourceTrackingFlags flags =
            kICMSourceTracking_LastCall | kICMSourceTracking_ReleasedPixelBuffer |
            (err == noErr ? kICMSourceTracking_FrameWasEncoded : kICMSourceTracking_FrameWasDropped);
        tracking->sourceTrackingCallback(tracking->sourceTrackingRefCon, flags, sourceFrameRefCon, nullptr);
    }
    // Runs even after an error, because encode() may have drained earlier frames before it failed
    // and those must still be delivered.
    for (Packet& p : packets)
        s->emit(std::move(p));
    return err;
}

// The unnamed arguments are ignored, so a call completes all pending frames rather than those up
// to a given time.
OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef s, Boolean, TimeValue64, TimeValue64)
{
    if (!s)
        return paramErr;
    std::lock_guard<std::mutex> lock(s->mutex);
    // No frame has arrived since the last completion, so calling this twice in a row does no harm.
    if (!s->runStarted)
        return noErr;
    std::vector<Packet> packets;
    OSStatus err = s->encoder->drain(&packets);
    for (Packet& p : packets)
        s->emit(std::move(p));
    // Must follow the loop: the last packet is still held by emit() when frames are reordered, and
    // endRun() is what delivers it.
    s->endRun();
    return err;
}

// The session is only checked for null. The options keep no link to it, so they may outlive it or
// be used with another one.
OSStatus ICMCompressionFrameOptionsCreate(const void*, ICMCompressionSessionRef session,
                                          ICMCompressionFrameOptionsRef* options)
{
    if (!session || !options)
        return paramErr;
    *options = new OpaqueICMCompressionFrameOptions;
    return noErr;
}

ICMCompressionFrameOptionsRef ICMCompressionFrameOptionsRetain(ICMCompressionFrameOptionsRef o)
{
    return retainRef(o);
}

void ICMCompressionFrameOptionsRelease(ICMCompressionFrameOptionsRef o)
{
    releaseRef(o);
}

OSStatus ICMCompressionFrameOptionsSetForceKeyFrame(ICMCompressionFrameOptionsRef o, Boolean force)
{
    if (!o)
        return paramErr;
    o->forceKeyFrame = force != 0;
    return noErr;
}
