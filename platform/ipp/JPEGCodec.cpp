/*
 * Codes raw pixel rows to baseline JPEG and back through libjpeg-turbo, with memory and file
 * streams at either end. Each setter validates its arguments and records them, and clears the
 * readiness marks that depended on the old values; the library's pixel work happens in WriteData
 * and ReadData. The library handles and the output block belong to the thread, not to the codec
 * objects, so codecs on one thread share them. Pixel buffers and streams are borrowed and must
 * outlive the calls that use them.
 */
#include "platform/ipp/JPEGCodec.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <turbojpeg.h>

namespace {

// One compressor and one decompressor per thread, made on first use, with the
// compressor's output block: sized for the worst case of the largest picture
// coded so far, so the coder never has to grow it while it writes.
struct TurboState {
    tjhandle compressor = nullptr;
    tjhandle decompressor = nullptr;
    unsigned char* block = nullptr;
    unsigned long blockSize = 0;

    TurboState() = default;
    TurboState(const TurboState&) = delete;
    TurboState& operator=(const TurboState&) = delete;
    ~TurboState()
    {
        if (compressor)
            tjDestroy(compressor);
        if (decompressor)
            tjDestroy(decompressor);
        // The block comes from tjAlloc or from the library's own growth, so tjFree must release
        // it, not free or delete.
        if (block)
            tjFree(block);
    }
};

TurboState& turbo()
{
    // Built on a thread's first call and destroyed when that thread ends, so no lock is needed
    // around the handles.
    thread_local TurboState state;
    return state;
}

// A handle whose last call failed may be left half-way through a picture
// (the header reader does not clean up after corrupt data): the next call
// gets a new one.
void dropHandle(tjhandle* handle)
{
    if (*handle)
        tjDestroy(*handle);
    *handle = nullptr;
}

// The message is copied before the handle goes, because tjGetErrorStr2 returns text that lives
// inside it. Callers pass the address of the TurboState member, so it becomes null and the next
// use makes a new handle.
std::string failureText(const char* what, tjhandle* handle)
{
    const std::string text = std::string(what) + tjGetErrorStr2(*handle);
    dropHandle(handle);
    return text;
}

// The library's pixel format for a picture of that many channels in that
// colour order; -1 when they do not go together.
int turboPixelFormat(int channels, int colour)
{
    if (channels == 3 && colour == kJPEGColourRGB)
        return TJPF_RGB;
    if (channels == 3 && colour == kJPEGColourBGR)
        return TJPF_BGR;
    if (channels == 4 && colour == kJPEGColourRGBA)
        return TJPF_RGBA;
    if (channels == 4 && colour == kJPEGColourBGRA)
        return TJPF_BGRA;
    return -1;
}

// The largest side the coder takes (the format's 16-bit sizes).
constexpr int kMaxSide = 65535;

// What is wrong with a picture's layout ("" when nothing is); `what` names
// it in the message. Sets the library's pixel format.
std::string checkLayout(const char* what, int step, IppiSize size, int channels, int colour, int sampling,
                        int precision, int* format)
{
    *format = turboPixelFormat(channels, colour);
    // Gray and YCbCr are refused here as well: these are the orders of raw pixels in memory, not
    // of the coded picture.
    if (*format < 0)
        return std::string(what) + " colour " + std::to_string(colour) + " with " + std::to_string(channels) +
               " channels not supported";
    // This sampling describes the raw rows, where every pixel has all its channels; the coded
    // picture's chroma sampling is chosen in SetParams.
    if (sampling != kJPEGSampling444 || precision != 8)
        return std::string(what) + " must be fully sampled with 8-bit precision";
    // The sign test comes first because a negative step cast to size_t would look huge and pass. A
    // 100-pixel row of 3 channels needs a step of at least 300, so 299 is refused; larger steps
    // leave padding between rows.
    if (step < 1 || size_t(step) < size_t(size.width) * size_t(channels))
        return std::string(what) + " line step too small";
    return {};
}

}  // namespace

// ---- streams ----

JPEGStatus JPEGMemoryOutput::write(const Ipp8u* data, size_t length)
{
    // Written as a subtraction because m_position never exceeds m_capacity, whereas position plus
    // length could wrap. With capacity 100 and position 90, a write of 20 is refused since only 10
    // bytes are left.
    if (length > m_capacity - m_position)
        return kJPEGErrBuffer;
    // memcpy must not be given a null pointer even for zero bytes, so an empty write skips it.
    if (length > 0)
        std::memcpy(m_buffer + m_position, data, length);
    m_position += length;
    return kJPEGOK;
}

// A flush that fails here goes unreported; call close() first to learn whether the file was
// completely written.
JPEGFileOutput::~JPEGFileOutput()
{
    if (m_file)
        std::fclose(m_file);
}

JPEGStatus JPEGFileOutput::open(const std::string& path)
{
    // An open file must be closed before the object can take another one.
    if (m_file)
        return kJPEGErrOrder;
    // Never through a symbolic link: the folder may be shared.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return kJPEGErrFile;
    // On success the stream owns the descriptor and fclose releases both; on failure the
    // descriptor is still ours to close.
    m_file = fdopen(fd, "wb");
    if (!m_file) {
        ::close(fd);
        return kJPEGErrFile;
    }
    m_position = 0;
    return kJPEGOK;
}

JPEGStatus JPEGFileOutput::close()
{
    if (!m_file)
        return kJPEGErrOrder;
    // fclose gives up the stream even when its flush fails, so the pointer is cleared either way
    // and never closed twice. The position is kept and can still be read after closing.
    const bool ok = std::fclose(m_file) == 0;
    m_file = nullptr;
    return ok ? kJPEGOK : kJPEGErrFile;
}

JPEGStatus JPEGFileOutput::write(const Ipp8u* data, size_t length)
{
    if (!m_file)
        return kJPEGErrOrder;
    if (length > 0 && std::fwrite(data, 1, length, m_file) != length)
        return kJPEGErrFile;
    m_position += length;
    return kJPEGOK;
}

JPEGStatus JPEGFileInput::open(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kJPEGErrFile;
    struct stat info {};
    // Checked on the open descriptor rather than the path, so the file tested is the file read.
    // Directories, pipes and devices are refused.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return kJPEGErrFile;
    }
    // Bytes of an earlier file are dropped only once the new one has been accepted.
    m_bytes.clear();
    Ipp8u chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal arrived before any data was read: try again rather than fail.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return kJPEGErrFile;
        }
        if (n == 0)
            break;
        m_bytes.insert(m_bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return kJPEGOK;
}

// ---- encoder ----

JPEGStatus CJPEGEncoder::fail(JPEGStatus status, const std::string& message)
{
    m_error = message;
    return status;
}

// The format is reset before any check, so a refused source leaves the encoder unable to pass
// WriteHeader, even if an earlier source was good. The pixels are not copied: they must stay valid
// and unchanged until WriteData returns.
JPEGStatus CJPEGEncoder::SetSource(const Ipp8u* pixels, int step, IppiSize size, int channels, int colour, int sampling,
                                   int precision)
{
    m_headerDone = false;
    m_pixelFormat = -1;
    if (!pixels)
        return fail(kJPEGErrParams, "no source pixels");
    if (size.width < 1 || size.height < 1 || size.width > kMaxSide || size.height > kMaxSide)
        return fail(kJPEGErrParams,
                    "source size " + std::to_string(size.width) + "x" + std::to_string(size.height) + " out of range");
    int format = -1;
    const std::string wrong = checkLayout("source", step, size, channels, colour, sampling, precision, &format);
    if (!wrong.empty())
        return fail(kJPEGErrParams, wrong);
    m_pixels = pixels;
    m_step = step;
    m_size = size;
    m_pixelFormat = format;
    return kJPEGOK;
}

// Changing the destination also cancels the header, so WriteHeader must be called again before
// WriteData. The stream is not owned.
JPEGStatus CJPEGEncoder::SetDestination(JPEGOutput* output)
{
    m_headerDone = false;
    m_output = output;
    if (!output)
        return fail(kJPEGErrParams, "no destination");
    return kJPEGOK;
}

JPEGStatus CJPEGEncoder::SetParams(int mode, int colour, int sampling, int restartInterval, int huffmanOptimise,
                                   int quality)
{
    m_headerDone = false;
    // Stays -1 on each refusal below, including an unknown sampling, and WriteHeader takes that as
    // parameters not set.
    m_subsampling = -1;
    if (mode != kJPEGModeBaseline)
        return fail(kJPEGErrParams, "only the baseline mode is supported");
    if (colour != kJPEGColourYCbCr)
        return fail(kJPEGErrParams, "only YCbCr pictures are written");
    if (restartInterval != 0 || huffmanOptimise != 0)
        return fail(kJPEGErrParams, "restart intervals and Huffman optimisation are not supported");
    if (quality < 1 || quality > 100)
        return fail(kJPEGErrParams, "quality " + std::to_string(quality) + " out of range");
    switch (sampling) {
    case kJPEGSampling444:
        m_subsampling = TJSAMP_444;
        break;
    case kJPEGSampling422:
        m_subsampling = TJSAMP_422;
        break;
    case kJPEGSampling411:
        m_subsampling = TJSAMP_411;
        break;
    default:
        return fail(kJPEGErrParams, "sampling " + std::to_string(sampling) + " not supported");
    }
    m_quality = quality;
    return kJPEGOK;
}

// Writes no bytes: the library produces the header together with the data in WriteData. This only
// checks that the three setters succeeded, in whichever order they were called, and opens the way
// for WriteData.
JPEGStatus CJPEGEncoder::WriteHeader()
{
    if (m_pixelFormat < 0 || !m_output || m_subsampling < 0)
        return fail(kJPEGErrOrder, "source, destination and parameters must be set first");
    m_headerDone = true;
    return kJPEGOK;
}

JPEGStatus CJPEGEncoder::WriteData()
{
    if (!m_headerDone)
        return fail(kJPEGErrOrder, "the header must be written first");
    TurboState& t = turbo();
    if (!t.compressor && !(t.compressor = tjInitCompress()))
        return fail(kJPEGErrInternal, "the JPEG coder cannot be made");
    // The bound depends on size and sampling only, not on quality, and tjBufSize returns -1 cast
    // to unsigned long when it cannot give one.
    const unsigned long worst = tjBufSize(m_size.width, m_size.height, m_subsampling);
    if (worst == static_cast<unsigned long>(-1))
        return fail(kJPEGErrParams, "picture too large");
    // The block only grows, so a run of pictures of the same size allocates once. The old content
    // is not needed, hence free and allocate instead of a copying reallocation.
    if (t.blockSize < worst) {
        if (t.block)
            tjFree(t.block);
        // Zeroed before allocating, so a failed allocation leaves a null block with size 0 and the
        // next call tries again.
        t.blockSize = 0;
        t.block = tjAlloc(int(worst));
        if (!t.block)
            return fail(kJPEGErrInternal, "out of memory for the coded picture");
        t.blockSize = worst;
    }
    // Passed as local copies because the library overwrites both: the size goes in as the block's
    // capacity and comes back as the coded length.
    unsigned char* block = t.block;
    unsigned long size = t.blockSize;
    const int rc = tjCompress2(t.compressor, m_pixels, m_size.width, m_step, m_size.height, m_pixelFormat, &block,
                               &size, m_subsampling, m_quality, TJFLAG_ACCURATEDCT);
    // Done before the result is tested, since the old block is no longer valid even if coding then
    // failed. The new capacity is unknown, and size 0 makes the next call allocate afresh.
    if (block != t.block) {
        // The coder grew the block after all: it is the one to keep.
        t.block = block;
        t.blockSize = 0;
    }
    if (rc != 0)
        return fail(kJPEGErrInternal, failureText("JPEG coding failed: ", &t.compressor));
    // The picture goes out in a single write, so a memory output that is too small receives none
    // of it.
    const JPEGStatus status = m_output->write(block, size);
    if (status == kJPEGErrBuffer)
        return fail(status, "the coded picture of " + std::to_string(size) + " bytes does not fit its buffer");
    if (status != kJPEGOK)
        return fail(status, "the coded picture cannot be written");
    return kJPEGOK;
}

// ---- decoder ----

JPEGStatus CJPEGDecoder::fail(JPEGStatus status, const std::string& message)
{
    m_error = message;
    return status;
}

// Forgets the header and destination of the previous source; ReadHeader and SetDestination must
// both follow before ReadData.
JPEGStatus CJPEGDecoder::SetSource(JPEGInput* input)
{
    m_headerRead = false;
    m_pixelFormat = -1;
    m_input = input;
    if (!input)
        return fail(kJPEGErrParams, "no source");
    return kJPEGOK;
}

// Each output pointer may be null when the caller does not need that value. m_headerRead is set
// last, so a failure at any step keeps SetDestination and ReadData closed.
JPEGStatus CJPEGDecoder::ReadHeader(int* width, int* height, int* channels, int* colour, int* sampling, int* precision)
{
    m_headerRead = false;
    if (!m_input)
        return fail(kJPEGErrOrder, "the source must be set first");
    if (!m_input->data() || m_input->size() == 0 || m_input->size() > 0x7FFFFFFFu)
        return fail(kJPEGErrData, "no JPEG data");
    TurboState& t = turbo();
    if (!t.decompressor && !(t.decompressor = tjInitDecompress()))
        return fail(kJPEGErrInternal, "the JPEG decoder cannot be made");
    int w = 0, h = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(t.decompressor, m_input->data(), static_cast<unsigned long>(m_input->size()), &w, &h,
                            &subsampling, &colourspace) != 0)
        return fail(kJPEGErrData, failureText("not a JPEG picture: ", &t.decompressor));
    if (w < 1 || h < 1)
        return fail(kJPEGErrData, "JPEG picture without pixels");
    m_width = w;
    m_height = h;
    if (width)
        *width = w;
    if (height)
        *height = h;
    // Describes the coded picture, not the rows to be delivered: a gray one can still be decoded
    // into 3 or 4 channels, as the library expands it. Its sampling comes out as -1.
    if (channels)
        *channels = colourspace == TJCS_GRAY ? 1 : 3;
    if (colour)
        *colour = colourspace == TJCS_GRAY    ? kJPEGColourGray
                  : colourspace == TJCS_YCbCr ? kJPEGColourYCbCr
                  : colourspace == TJCS_RGB   ? kJPEGColourRGB
                                              : kJPEGColourUnknown;
    if (sampling)
        *sampling = subsampling == TJSAMP_444   ? kJPEGSampling444
                    : subsampling == TJSAMP_422 ? kJPEGSampling422
                    : subsampling == TJSAMP_440 ? kJPEGSampling244
                    : subsampling == TJSAMP_411 ? kJPEGSampling411
                                                : -1;
    if (precision)
        *precision = 8;
    m_headerRead = true;
    return kJPEGOK;
}

JPEGStatus CJPEGDecoder::SetDestination(Ipp8u* pixels, int step, IppiSize size, int channels, int colour, int sampling,
                                        int precision)
{
    m_pixelFormat = -1;
    if (!m_headerRead)
        return fail(kJPEGErrOrder, "the header must be read first");
    if (!pixels)
        return fail(kJPEGErrParams, "no destination pixels");
    // No scaling or cropping is offered, and an exact match guarantees that the rows ReadData
    // writes are those the caller allowed for.
    if (size.width != m_width || size.height != m_height)
        return fail(kJPEGErrParams, "destination size differs from the picture's");
    int format = -1;
    const std::string wrong = checkLayout("destination", step, size, channels, colour, sampling, precision, &format);
    if (!wrong.empty())
        return fail(kJPEGErrParams, wrong);
    m_pixels = pixels;
    m_step = step;
    m_pixelFormat = format;
    return kJPEGOK;
}

JPEGStatus CJPEGDecoder::ReadData()
{
    if (!m_headerRead || m_pixelFormat < 0)
        return fail(kJPEGErrOrder, "the header and the destination must be set first");
    TurboState& t = turbo();
    // The handle belongs to the thread: it is missing if this thread has not read a header yet, or
    // if a failed call dropped it.
    if (!t.decompressor)
        return fail(kJPEGErrOrder, "the header must be read first");
    // The library parses the header again from the same bytes, so other decoders may have used the
    // handle since ReadHeader. The input must still hold those bytes.
    if (tjDecompress2(t.decompressor, m_input->data(), static_cast<unsigned long>(m_input->size()), m_pixels, m_width,
                      m_step, m_height, m_pixelFormat, 0) != 0)
        return fail(kJPEGErrData, failureText("JPEG picture does not decode: ", &t.decompressor));
    return kJPEGOK;
}
