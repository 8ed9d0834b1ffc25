/*
 * Implements counted descriptions of pixel blocks that live elsewhere. A context points straight
 * at the caller's block, while an image reaches its pixels through a data provider that it
 * retains. Creating either one checks the sizes against the row bytes first and gives null on
 * failure. Both also retain their colour space, and the last release gives back what the object
 * holds before deleting it. The getters accept null, and the objects they return are borrowed, not
 * retained.
 */
#include "platform/foundation/CGBitmap.h"

#include <atomic>
#include <cstring>
#include <new>

const char* const kCGColorSpaceGenericRGB = "kCGColorSpaceGenericRGB";

struct CGColorSpace {
    std::atomic<int> refs{1};
    const char* name = nullptr;
};

struct CGDataProvider {
    std::atomic<int> refs{1};
    // Handed back unchanged to releaseData; nothing here looks into it.
    void* info = nullptr;
    const void* data = nullptr;
    size_t size = 0;
    CGDataProviderReleaseDataCallback releaseData = nullptr;
};

struct CGContext {
    std::atomic<int> refs{1};
    void* data = nullptr;
    size_t width = 0, height = 0, bitsPerComponent = 0, bytesPerRow = 0;
    CGColorSpaceRef space = nullptr;
    CGBitmapInfo info = 0;
};

struct CGImage {
    std::atomic<int> refs{1};
    size_t width = 0, height = 0, bitsPerComponent = 0, bitsPerPixel = 0, bytesPerRow = 0;
    CGColorSpaceRef space = nullptr;
    CGBitmapInfo info = 0;
    CGDataProviderRef provider = nullptr;
};

namespace {
// Returns the same pointer so that a retain can sit inside an assignment. Null passes through,
// which lets contexts and images be made without a colour space.
template <class T> T* retainRef(T* object)
{
    if (object)
        object->refs.fetch_add(1);
    return object;
}
// True just for the call that takes the count from 1 to 0, because fetch_sub returns the value
// before the subtraction: with two references the first release sees 2 and the second sees 1. The
// step is atomic, so two threads releasing together cannot both be told to delete.
template <class T> bool dropRef(T* object)
{
    return object && object->refs.fetch_sub(1) == 1;
}
}  // namespace

CGColorSpaceRef CGColorSpaceCreateWithName(const char* name)
{
    if (!name || std::strcmp(name, kCGColorSpaceGenericRGB) != 0)
        return nullptr;
    auto* space = new (std::nothrow) CGColorSpace;
    // The constant's pointer is stored, not the caller's, so the name stays valid after the
    // argument is gone.
    if (space)
        space->name = kCGColorSpaceGenericRGB;
    return space;
}
CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef space)
{
    return retainRef(space);
}
void CGColorSpaceRelease(CGColorSpaceRef space)
{
    if (dropRef(space))
        delete space;
}
const char* CGColorSpaceGetName(CGColorSpaceRef space)
{
    return space ? space->name : nullptr;
}

CGDataProviderRef CGDataProviderCreateWithData(void* info, const void* data, size_t size,
                                               CGDataProviderReleaseDataCallback releaseData)
{
    auto* provider = new (std::nothrow) CGDataProvider;
    // The release callback is not called on this path, so the caller still has to dispose of the
    // block.
    if (!provider)
        return nullptr;
    provider->info = info;
    provider->data = data;
    provider->size = size;
    provider->releaseData = releaseData;
    return provider;
}
CGDataProviderRef CGDataProviderRetain(CGDataProviderRef provider)
{
    return retainRef(provider);
}
void CGDataProviderRelease(CGDataProviderRef provider)
{
    if (!dropRef(provider))
        return;
    // Runs before the delete because its arguments are read from the provider.
    if (provider->releaseData)
        provider->releaseData(provider->info, provider->data, provider->size);
    delete provider;
}
const void* CGDataProviderGetBytePointer(CGDataProviderRef provider)
{
    return provider ? provider->data : nullptr;
}

CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent, size_t bytesPerRow,
                                   CGColorSpaceRef space, CGBitmapInfo bitmapInfo)
{
    if (!data || width == 0 || height == 0 || bitsPerComponent != 8)
        return nullptr;
    // The mask strips the byte order bits. The two "skip" layouts count as 4 components, since
    // their unused byte still takes up space: at width 10 a row needs 40 bytes, against 30 for
    // kCGImageAlphaNone. Larger row bytes are accepted as padding.
    const size_t components = (bitmapInfo & kCGBitmapAlphaInfoMask) == kCGImageAlphaNone ? 3 : 4;
    if (bytesPerRow < width * components)
        return nullptr;
    auto* context = new (std::nothrow) CGContext;
    if (!context)
        return nullptr;
    context->data = data;
    context->width = width;
    context->height = height;
    context->bitsPerComponent = bitsPerComponent;
    context->bytesPerRow = bytesPerRow;
    context->space = CGColorSpaceRetain(space);
    context->info = bitmapInfo;
    return context;
}
void CGContextRelease(CGContextRef context)
{
    if (!dropRef(context))
        return;
    // The pixel block is left alone; it belongs to whoever created the context.
    CGColorSpaceRelease(context->space);
    delete context;
}
void* CGBitmapContextGetData(CGContextRef c)
{
    return c ? c->data : nullptr;
}
size_t CGBitmapContextGetWidth(CGContextRef c)
{
    return c ? c->width : 0;
}
size_t CGBitmapContextGetHeight(CGContextRef c)
{
    return c ? c->height : 0;
}
size_t CGBitmapContextGetBitsPerComponent(CGContextRef c)
{
    return c ? c->bitsPerComponent : 0;
}
size_t CGBitmapContextGetBytesPerRow(CGContextRef c)
{
    return c ? c->bytesPerRow : 0;
}
CGBitmapInfo CGBitmapContextGetBitmapInfo(CGContextRef c)
{
    return c ? c->info : 0;
}
CGColorSpaceRef CGBitmapContextGetColorSpace(CGContextRef c)
{
    return c ? c->space : nullptr;
}

CGImageRef CGImageCreate(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel, size_t bytesPerRow,
                         CGColorSpaceRef space, CGBitmapInfo bitmapInfo, CGDataProviderRef provider,
                         const CGFloat* /*decode*/, bool /*shouldInterpolate*/, CGColorRenderingIntent /*intent*/)
{
    if (!provider || width == 0 || height == 0 || bitsPerComponent == 0 || bitsPerPixel < bitsPerComponent)
        return nullptr;
    // Row length is compared in bits, so a pixel need not fill whole bytes: width 10 at 24 bits
    // needs 240, which 30 row bytes meet and 29 (232) do not. The provider must hold the last
    // row's padding too.
    if (bytesPerRow * 8 < width * bitsPerPixel || provider->size < bytesPerRow * height)
        return nullptr;
    auto* image = new (std::nothrow) CGImage;
    if (!image)
        return nullptr;
    image->width = width;
    image->height = height;
    image->bitsPerComponent = bitsPerComponent;
    image->bitsPerPixel = bitsPerPixel;
    image->bytesPerRow = bytesPerRow;
    image->space = CGColorSpaceRetain(space);
    image->info = bitmapInfo;
    // The image's own reference lets the creator release the provider right after this call.
    image->provider = CGDataProviderRetain(provider);
    return image;
}
void CGImageRelease(CGImageRef image)
{
    if (!dropRef(image))
        return;
    // If this was the provider's last reference, its release callback runs here.
    CGDataProviderRelease(image->provider);
    CGColorSpaceRelease(image->space);
    delete image;
}
size_t CGImageGetWidth(CGImageRef i)
{
    return i ? i->width : 0;
}
size_t CGImageGetBitsPerPixel(CGImageRef i)
{
    return i ? i->bitsPerPixel : 0;
}
size_t CGImageGetBytesPerRow(CGImageRef i)
{
    return i ? i->bytesPerRow : 0;
}
CGBitmapInfo CGImageGetBitmapInfo(CGImageRef i)
{
    return i ? i->info : 0;
}
CGDataProviderRef CGImageGetDataProvider(CGImageRef i)
{
    return i ? i->provider : nullptr;
}
