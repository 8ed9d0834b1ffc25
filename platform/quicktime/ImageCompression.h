// Image descriptions: the sample description of a video media.
//
// In memory the record's fields are in the host's byte order (the movie file
// holds them big-endian; the movie writer converts). The record is packed to
// 2-byte alignment so that it is exactly 86 bytes, the size of its file form;
// codec-specific bytes may follow it inside the same handle.
#pragma once

#include "platform/quicktime/MacTypes.h"

typedef OSType CodecType;
typedef uint32_t CodecQ;

// Codec types the movie writers compress with.
enum : CodecType {
    kAnimationCodecType = FourCC("rle "),
    kH264CodecType = FourCC("avc1"),
    kMPEG4VisualCodecType = FourCC("mp4v"),
    kJPEGCodecType = FourCC("jpeg"),
};

enum : CodecQ {
    codecMinQuality = 0x000,
    codecLowQuality = 0x100,
    codecNormalQuality = 0x200,
    codecHighQuality = 0x300,
    codecMaxQuality = 0x3FF,
    codecLosslessQuality = 0x400
};

#pragma pack(push, 2)
struct ImageDescription {
    int32_t idSize;   // total size of the description, extensions included
    CodecType cType;  // codec four-character code
    int32_t resvd1;
    int16_t resvd2;
    int16_t dataRefIndex;
    int16_t version;
    int16_t revisionLevel;
    int32_t vendor;
    CodecQ temporalQuality;
    CodecQ spatialQuality;
    int16_t width;
    int16_t height;
    Fixed hRes;
    Fixed vRes;
    int32_t dataSize;
    int16_t frameCount;
    unsigned char name[32];  // Pascal string
    int16_t depth;
    int16_t clutID;
};
#pragma pack(pop)
static_assert(sizeof(ImageDescription) == 86, "ImageDescription must be 86 bytes");

typedef ImageDescription* ImageDescriptionPtr;
typedef ImageDescription** ImageDescriptionHandle;
