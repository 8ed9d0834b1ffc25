/*
 * Gathers reported screen rectangles in one malloc'ed array, padded, clipped and merged, until a
 * caller takes it. Reports enter through the static callback, which forwards them to the virtual
 * screenRefreshRects; getDirtyRects gives the filled array away and puts an empty one in its
 * place. The array must exist before startReceiving, and reports must stop before the derived part
 * is destroyed. The mutex keeps a report, a handover and a move of the clip area apart.
 */
#include "VyrCapture/Source/DirtyRectCollector.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "VyrCapture/Source/DirtyRectProvider.h"
#include "platform/display/CGDisplay.h"
#include "platform/display/DisplaySources.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

namespace {

constexpr unsigned int kInitialCapacity = 100;
constexpr unsigned int kGrowthSlack = 5;
constexpr uint32_t kMaxQueriedDisplays = 10;
// Far beyond any real report; keeps the array size computation in range.
constexpr unsigned long long kMaxRects = 1u << 24;

CGRect* allocateRects(unsigned int capacity)
{
    // A capacity of 0 still asks for one element, so a null result can only mean failure. The
    // memory comes from malloc because whoever takes the array releases it with free().
    auto* array = static_cast<CGRect*>(std::malloc(sizeof(CGRect) * (capacity ? capacity : 1)));
    if (!array)
        throw std::bad_alloc();
    return array;
}

CGRect areaAsRect(const tagVyrRect* area)
{
    return CGRectMake(static_cast<CGFloat>(area->x), static_cast<CGFloat>(area->y), static_cast<CGFloat>(area->width),
                      static_cast<CGFloat>(area->height));
}

// Width and height grow to the next multiple of 4 above their integral part;
// the origin stays.
CGRect padded(CGRect r)
{
    // Only the integral part chooses the step: 10 becomes 10 + 4 - 2 = 12, 8 becomes 12, and 10.5
    // becomes 12.5.
    const int w = static_cast<int>(r.size.width);
    const int h = static_cast<int>(r.size.height);
    r.size.width = r.size.width + 4 - static_cast<CGFloat>(w % 4);
    r.size.height = r.size.height + 4 - static_cast<CGFloat>(h % 4);
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// DirtyRectCollector

DirtyRectCollector::DirtyRectCollector(tagVyrRect* clipArea, DirtyRectProvider* source) : area(clipArea)
{
    Object::setObject(provider, source);
}

DirtyRectCollector::~DirtyRectCollector()
{
    // Must come before the release, since it calls the provider. After ~DirtyRegionCollector it
    // finds m_receiving false and returns at once.
    stopReceiving();
    if (provider)
        provider->release();
    provider = nullptr;
    PthreadMutex::Lock lock(mutex);
    std::free(rects);
    rects = nullptr;
}

void DirtyRectCollector::startReceiving()
{
    if (!provider || m_receiving)
        return;
    provider->setDirtyRectReceiver(&DirtyRectCollector::screenRefreshCallback, this);
    // Set only once the provider has accepted the receiver: if that call throws, the flag stays
    // false and the base destructor does not try to stop anything.
    m_receiving = true;
}

void DirtyRectCollector::stopReceiving()
{
    // The mutex must not be held here: unregistering can wait for a running report, and that
    // report takes the mutex.
    if (!provider || !m_receiving)
        return;
    m_receiving = false;
    try {
        provider->setDirtyRectReceiver(nullptr, nullptr);
    } catch (const std::exception&) {
        // Stopping never registers anything, so nothing can fail here.
    }
}

void DirtyRectCollector::screenRefreshCallback(unsigned int n, const CGRect* reported, void* info)
{
    // Runs on the provider's thread: nothing may escape it.
    try {
        // startReceiving passed `this` as a DirtyRectCollector*, so the cast back has to name that
        // same type; the virtual call then finds the subclass.
        static_cast<DirtyRectCollector*>(info)->screenRefreshRects(n, reported);
    } catch (const std::exception& e) {
        PlatformFoundation::SystemLog("screen refresh report dropped: %s", e.what());
    }
}

void DirtyRectCollector::clearDirtyRects()
{
    // Allocated before the lock is taken, so a failure leaves the held rectangles untouched and
    // reports are not kept waiting.
    CGRect* fresh = allocateRects(kInitialCapacity);
    PthreadMutex::Lock lock(mutex);
    std::free(rects);
    rects = fresh;
    count = 0;
    capacity = kInitialCapacity;
}

// Takes no lock: the constructor calls it before startReceiving, when no report can reach the
// array yet.
void DirtyRectCollector::reallocateRectArray()
{
    rects = allocateRects(kInitialCapacity);
    count = 0;
    capacity = kInitialCapacity;
}

void DirtyRectCollector::setAreaOrigin(int x, int y)
{
    // A report reads the area under the same lock, so it never clips against a new x with an old
    // y.
    PthreadMutex::Lock lock(mutex);
    area->x = x;
    area->y = y;
}

unsigned int DirtyRectCollector::heldCount() const
{
    PthreadMutex::Lock lock(mutex);
    return count;
}

unsigned int DirtyRectCollector::heldCapacity() const
{
    PthreadMutex::Lock lock(mutex);
    return capacity;
}

// ---------------------------------------------------------------------------
// DirtyRegionCollector

DirtyRegionCollector::DirtyRegionCollector(tagVyrRect* clipArea, DirtyRectProvider* source)
    : DirtyRectCollector(clipArea, source)
{
    reallocateRectArray();
    // Reports start only now that the collector is complete: the first one
    // can arrive on another thread at once.
    startReceiving();
}

DirtyRegionCollector::~DirtyRegionCollector()
{
    // No report may reach screenRefreshRects once this part is gone.
    stopReceiving();
}

// The caller holds the mutex and passes a capacity of at least count, because count rectangles are
// copied. Allocating first keeps the old array valid if that throws.
void DirtyRegionCollector::resizeArray(unsigned int newCapacity)
{
    CGRect* array = allocateRects(newCapacity);
    if (count > 0)
        std::memcpy(array, rects, sizeof(CGRect) * count);
    std::free(rects);
    rects = array;
    capacity = newCapacity;
}

void DirtyRegionCollector::screenRefreshRects(unsigned int n, const CGRect* reported)
{
    PthreadMutex::Lock lock(mutex);
    if (n > 0 && !reported)
        return;
    // Added in 64 bits so that the sum cannot wrap. Both the limit check and the allocation can
    // throw, and both come before the first change to the held rectangles, so a dropped report
    // leaves them intact.
    const unsigned long long needed = static_cast<unsigned long long>(count) + n;
    if (needed + kGrowthSlack > kMaxRects)
        throw std::length_error("too many screen refresh rectangles");
    // Room for all n is made up front, so the append below needs no check. With 98 held and 10
    // reported, 108 exceeds 100 and the capacity becomes 113.
    if (needed > capacity)
        resizeArray(static_cast<unsigned int>(needed + kGrowthSlack));
    const CGRect clip = areaAsRect(area);

    for (unsigned int i = 0; i < n; ++i) {
        CGRect r = CGRectInset(reported[i], 0, 0);
        if (CGRectIsNull(r))
            continue;
        r = CGRectIntersection(padded(r), clip);
        if (CGRectIsNull(r) || CGRectIsEmpty(r))
            continue;
        // Growing by 1 also catches a held rectangle that only shares an edge: with one at x 0 to
        // 8 and r at 8 to 12, the grown one starts at 7 and overlaps. The union takes r itself,
        // giving 0 to 12.
        const CGRect grown = CGRectInset(r, -1, -1);
        bool merged = false;
        for (unsigned int l = 0; l < count; ++l)
            if (CGRectIntersectsRect(grown, rects[l])) {
                rects[l] = CGRectUnion(r, rects[l]);
                // No break here: r may join several held rectangles, which then overlap each other
                // and are united by the passes below.
                merged = true;
            }
        if (!merged)
            rects[count++] = r;
    }

    // A union can reach rectangles that were already compared, so passes repeat until one joins
    // nothing. Each join lowers count, so this ends.
    bool mergedAny = true;
    while (mergedAny) {
        mergedAny = false;
        for (unsigned int j = 0; j < count; ++j)
            for (unsigned int k = j + 1; k < count; ++k)
                if (CGRectIntersectsRect(rects[j], rects[k])) {
                    rects[j] = CGRectUnion(rects[j], rects[k]);
                    // The last rectangle fills the gap at k, but k moves on without comparing it
                    // to j; the extra pass that mergedAny forces does so.
                    std::swap(rects[k], rects[count - 1]);
                    --count;
                    mergedAny = true;
                }
    }
}

void DirtyRegionCollector::getDirtyRects(CGRect** out, unsigned int* outCount, bool)
{
    CGRect* fresh = allocateRects(kInitialCapacity);
    PthreadMutex::Lock lock(mutex);
    *out = rects;
    // The whole area replaces whatever was gathered, even when that was nothing. Slot 0 is there
    // in either case, as the capacity never drops below kInitialCapacity.
    if (anyDisplaysInRectCaptured(areaAsRect(area))) {
        rects[0] = areaAsRect(area);
        *outCount = 1;
    } else {
        *outCount = count;
    }
    rects = fresh;
    count = 0;
    capacity = kInitialCapacity;
}

bool DirtyRegionCollector::anyDisplaysInRectCaptured(const CGRect& rect)
{
    // Asked for every frame with the collector's lock held: a display
    // source whose displays are never held answers without reading its
    // displays, which costs the X backend a round trip to its server each.
    if (!PlatformDisplay::currentBackend()->displaysCanBeCaptured())
        return false;
    CGDirectDisplayID displays[kMaxQueriedDisplays];
    uint32_t found = 0;
    // A failed query counts as no captured display, so the gathered rectangles are used.
    if (CGGetDisplaysWithRect(rect, kMaxQueriedDisplays, displays, &found) != kCGErrorSuccess)
        return false;
    for (uint32_t i = 0; i < found; ++i)
        if (CGDisplayIsCaptured(displays[i]))
            return true;
    return false;
}

}  // namespace VyrCapture
