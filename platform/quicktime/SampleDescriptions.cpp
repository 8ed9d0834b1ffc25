// File form of the sample descriptions kept in memory form.
#include "platform/quicktime/AtomWriter.h"
#include "platform/quicktime/Movies.h"

#include <cstring>

namespace qtfile {
namespace {

// Field layout of a fixed part: a positive entry is a number field of that
// many bytes to turn big-endian, a negative one bytes copied as they are.
const std::vector<int> kCommon = {4, 4, 4, 2, 2};
const std::vector<int> kImage = {4, 4, 4, 2, 2, 2, 2, 4, 4, 4, 2, 2, 4, 4, 4, 2, -32, 2, 2};
const std::vector<int> kSound0 = {4, 4, 4, 2, 2, 2, 2, 4, 2, 2, 2, 2, 4};
const std::vector<int> kSound1 = {4, 4, 4, 2, 2, 2, 2, 4, 2, 2, 2, 2, 4, 4, 4, 4, 4};
const std::vector<int> kSound2 = {4, 4, 4, 2, 2, 2, 2, 4, 2, 2, 2, 2, 4, 4, 8, 4, 4, 4, 4, 4, 4};
const std::vector<int> kText = {4, 4, 4, 2, 2, 4, 4, 2, 2, 2, 2, 2, 2, 2, 4, 2, 2, 2, -1, -1, 2, 2, 2, 2};

bool hostIsLittleEndian()
{
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace

std::vector<uint8_t> fileFormOfDescription(uint32_t mediaType, const uint8_t* desc, size_t size)
{
    std::vector<uint8_t> out(desc, desc + size);
    const std::vector<int>* layout = &kCommon;
    if (mediaType == VideoMediaType) {
        layout = &kImage;
    } else if (mediaType == SoundMediaType) {
        int16_t version = 0;
        if (size >= 18)
            std::memcpy(&version, desc + 16, 2);
        layout = version == 2 ? &kSound2 : version == 1 ? &kSound1 : &kSound0;
    } else if (mediaType == TextMediaType) {
        layout = &kText;
    }
    if (!hostIsLittleEndian())
        return out;
    size_t pos = 0;
    for (int width : *layout) {
        size_t n = size_t(width < 0 ? -width : width);
        if (pos + n > size)
            break;
        if (width > 1) {
            for (size_t i = 0; i < n; ++i)
                out[pos + i] = desc[pos + n - 1 - i];
        }
        pos += n;
    }
    return out;
}

}  // namespace qtfile
