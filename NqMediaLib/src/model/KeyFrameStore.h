#pragma once

#include "NqMediaLib/src/model/KeyFrame.h"

#include <sys/mman.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace NqMediaLib {

// The allocator of keyframe arrays. Small arrays come from the heap. An array
// of megabytes (a recording's cursor stream: a million keyframes) is mapped on
// its own in whole 2 MiB pages and offered to the kernel for huge pages: its
// first touch then costs a page fault per 2 MiB instead of one per 4 KiB,
// which on a virtual machine was most of a load's time. Where the kernel
// keeps huge pages off, the mapping is an ordinary one.
template <class T> class KeyFrameArrayAllocator {
public:
    typedef T value_type;

    KeyFrameArrayAllocator() = default;
    template <class U> KeyFrameArrayAllocator(KeyFrameArrayAllocator<U> const&) noexcept {}

    T* allocate(std::size_t count)
    {
        if (count > SIZE_MAX / sizeof(T))
            throw std::bad_array_new_length();
        std::size_t const bytes = count * sizeof(T);
        if (!mapped(bytes))
            return static_cast<T*>(::operator new(bytes));
        // Mapped a huge page longer, then cut to whole huge pages.
        std::size_t const size = mappedSize(bytes);
        void* const memory =
            ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            throw std::bad_alloc();
        std::uintptr_t const start = reinterpret_cast<std::uintptr_t>(memory);
        std::uintptr_t const aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
        if (aligned > start)
            ::munmap(memory, aligned - start);
        if (start + kHugePage > aligned)
            ::munmap(reinterpret_cast<void*>(aligned + size), start + kHugePage - aligned);
        ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a refusal leaves ordinary pages
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* memory, std::size_t count) noexcept
    {
        std::size_t const bytes = count * sizeof(T);
        if (mapped(bytes))
            ::munmap(memory, mappedSize(bytes));
        else
            ::operator delete(memory);
    }

    template <class U> bool operator==(KeyFrameArrayAllocator<U> const&) const noexcept { return true; }
    template <class U> bool operator!=(KeyFrameArrayAllocator<U> const&) const noexcept { return false; }

private:
    static constexpr std::size_t kHugePage = std::size_t(2) << 20;

    static bool mapped(std::size_t bytes)
    {
#if defined(__SANITIZE_ADDRESS__)
        (void)bytes;
        return false;  // the address checker watches heap arrays only
#else
        return bytes >= 2 * kHugePage;  // at most a third of the mapping unused
#endif
    }
    static std::size_t mappedSize(std::size_t bytes)
    {
        return (bytes + kHugePage - 1) / kHugePage * kHugePage;
    }
};

// Guards the keyframe objects that readers make on demand (see KeyFrameStore).
// One lock for every parameter: objects are made rarely, and a lock per
// parameter would cost every parameter its room.
inline std::mutex& keyFrameObjectMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The keyframes of one parameter: (time, value) entries in ascending time in
// one array. A parameter may hold hundreds of thousands of keyframes (a
// recording's cursor stream), and an object and a tree node for each made
// loading and parsing slow and the model many times larger than its data.
//
// Keyframe objects (KeyFrame<T>, shared with whoever holds them) exist only
// where somebody needs one:
//  - a keyframe given as an object (addKeyFrame or changeKeyFrame with an
//    object) keeps that object, and the object holds its value: a holder that
//    changes it changes the parameter's keyframe, as it always did;
//  - any other keyframe gets its object when first asked for (by a query, a
//    removal or a replacement); the entry's value stays the one read, and
//    every edit of the value changes the object too, so the object always
//    shows the keyframe's value and stays the same object while the keyframe
//    is there.
// Objects are made under the project's read lock, which many readers share:
// the making is serialised by keyFrameObjectMutex(). Edits run alone (the
// project's write lock), so they touch entries freely.
template <class T> class KeyFrameStore {
public:
    class Entry {
    public:
        Entry(long long time, T const& value) : time(time), m_value(value) {}

        // The keyframe's value.
        T const& value() const { return m_given ? m_object->value : m_value; }

        long long time;

    private:
        friend class KeyFrameStore<T>;

        T m_value;                                        // the value, unless the object was given
        mutable boost::shared_ptr<KeyFrame<T>> m_object;  // the keyframe object, once there is one
        bool m_given = false;                             // whether m_object was given (and holds the value)
    };

    typedef std::vector<Entry, KeyFrameArrayAllocator<Entry>> Entries;
    typedef typename Entries::const_iterator const_iterator;
    typedef typename Entries::iterator iterator;

    KeyFrameStore() = default;

    // A copy has the same times and values and no keyframe objects: its
    // objects, when asked for, are its own.
    KeyFrameStore(KeyFrameStore const& other)
    {
        m_entries.reserve(other.m_entries.size());
        for (Entry const& entry : other.m_entries)
            m_entries.emplace_back(entry.time, entry.value());
    }
    KeyFrameStore& operator=(KeyFrameStore const&) = delete;

    bool empty() const { return m_entries.empty(); }
    std::size_t size() const { return m_entries.size(); }
    void reserve(std::size_t count) { m_entries.reserve(count); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    Entry const& front() const { return m_entries.front(); }
    Entry const& back() const { return m_entries.back(); }

    // The first entry at or after time / after time.
    const_iterator lowerBound(long long time) const
    {
        return std::lower_bound(m_entries.begin(), m_entries.end(), time,
                                [](Entry const& entry, long long t) { return entry.time < t; });
    }
    const_iterator upperBound(long long time) const
    {
        return std::upper_bound(m_entries.begin(), m_entries.end(), time,
                                [](long long t, Entry const& entry) { return t < entry.time; });
    }
    const_iterator find(long long time) const
    {
        const_iterator const found = lowerBound(time);
        return found != end() && found->time == time ? found : end();
    }
    bool contains(long long time) const
    {
        // Keyframes mostly arrive in ascending time: a time after the last
        // keyframe is answered without a search.
        if (m_entries.empty() || time > m_entries.back().time)
            return false;
        return find(time) != end();
    }

    // --- edits; the time must not hold a keyframe yet

    void add(long long time, T const& value)
    {
        if (m_entries.empty() || time > m_entries.back().time)
            m_entries.emplace_back(time, value);
        else
            m_entries.emplace(mutableAt(lowerBound(time)), time, value);
    }

    void add(boost::shared_ptr<KeyFrame<T>> keyframe)
    {
        long long const time = keyframe->time;
        add(time, keyframe->value);
        Entry& entry = *mutableAt(find(time));
        entry.m_object = std::move(keyframe);
        entry.m_given = true;
    }

    // --- edits of an existing keyframe (at a position from find)

    // Sets the value; the keyframe's object, if any, shows it.
    void setValue(const_iterator at, T const& value)
    {
        Entry& entry = *mutableAt(at);
        if (entry.m_given) {
            entry.m_object->value = value;
            return;
        }
        T previous(entry.m_value);
        entry.m_value = value;
        if (entry.m_object) {
            try {
                entry.m_object->value = value;
            } catch (...) {
                entry.m_value = std::move(previous);
                throw;
            }
        }
    }

    // Puts keyframe in the place of the entry's object (its time becomes the
    // entry's); returns the object it replaces.
    boost::shared_ptr<KeyFrame<T>> replace(const_iterator at, boost::shared_ptr<KeyFrame<T>> keyframe)
    {
        boost::shared_ptr<KeyFrame<T>> previous = objectOf(*at);
        Entry& entry = *mutableAt(at);
        keyframe->time = entry.time;
        entry.m_object = std::move(keyframe);
        entry.m_given = true;
        return previous;
    }

    // Takes the entry out; returns its object.
    boost::shared_ptr<KeyFrame<T>> remove(const_iterator at)
    {
        boost::shared_ptr<KeyFrame<T>> removed = objectOf(*at);
        m_entries.erase(mutableAt(at));
        return removed;
    }

    // Gives the entry at from the time to (which holds no keyframe), its
    // object too, and moves it to its place. Allocates nothing.
    void move(const_iterator from, long long to)
    {
        iterator const place = mutableAt(lowerBound(to));  // searched while the order holds
        iterator const entry = mutableAt(from);
        entry->time = to;
        if (entry->m_object)
            entry->m_object->time = to;
        if (place > entry + 1)
            std::rotate(entry, entry + 1, place);
        else if (place <= entry)
            std::rotate(place, entry, entry + 1);
    }

    // Adds offset to every time (which must not overflow); the keyframes drop
    // their objects and get new ones when asked for.
    void shift(long long offset)
    {
        for (Entry& entry : m_entries) {
            if (entry.m_given)
                entry.m_value = entry.m_object->value;
            entry.m_object.reset();
            entry.m_given = false;
            entry.time += offset;
        }
    }

    // --- objects

    // The entry's keyframe object, made when first asked for.
    boost::shared_ptr<KeyFrame<T>> objectOf(Entry const& entry) const
    {
        if (entry.m_given)
            return entry.m_object;
        std::lock_guard<std::mutex> const lock(keyFrameObjectMutex());
        if (!entry.m_object)
            entry.m_object = boost::make_shared<KeyFrame<T>>(entry.time, entry.m_value);
        return entry.m_object;
    }

private:
    iterator mutableAt(const_iterator at) { return m_entries.begin() + (at - m_entries.cbegin()); }

    Entries m_entries;
};

}  // namespace NqMediaLib
