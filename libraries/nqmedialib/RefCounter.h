#pragma once

#include <atomic>
#include <ostream>
#include <utility>

namespace NqMediaLib {

// An intrusively counted object (vector nodes). The count starts at 0; retain
// adds one, release takes one and deletes the object when it falls to zero.
class RefCounter {
public:
    RefCounter() = default;
    RefCounter(RefCounter const&) : m_count(0) {}
    RefCounter& operator=(RefCounter const&) { return *this; }
    virtual ~RefCounter();

    void retain() const { m_count.fetch_add(1, std::memory_order_relaxed); }
    void release() const
    {
        if (m_count.fetch_sub(1, std::memory_order_acq_rel) <= 1)
            delete this;
    }
    int refCount() const { return m_count.load(); }

private:
    mutable std::atomic<int> m_count{0};
};

// Keeps a RefCounter object alive: copying retains, destruction releases,
// assignment retains the new object and releases the old.
template <class T> class refcount_ptr {
public:
    refcount_ptr() = default;
    explicit refcount_ptr(T* object) : m_object(object) { retainObject(); }
    refcount_ptr(refcount_ptr const& other) : m_object(other.m_object) { retainObject(); }
    refcount_ptr(refcount_ptr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    template <class U> refcount_ptr(refcount_ptr<U> const& other) : m_object(other.get()) { retainObject(); }
    ~refcount_ptr() { releaseObject(); }

    refcount_ptr& operator=(refcount_ptr const& other)
    {
        refcount_ptr copy(other);
        std::swap(m_object, copy.m_object);
        return *this;
    }
    refcount_ptr& operator=(refcount_ptr&& other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    bool operator==(refcount_ptr const& other) const { return m_object == other.m_object; }
    bool operator!=(refcount_ptr const& other) const { return m_object != other.m_object; }

private:
    void retainObject() const
    {
        if (m_object)
            m_object->retain();
    }
    void releaseObject() const
    {
        if (m_object)
            m_object->release();
    }

    T* m_object = nullptr;
};

// Writes the address of the object held (the null address when empty).
template <class T> std::ostream& operator<<(std::ostream& out, refcount_ptr<T> const& pointer)
{
    return out << static_cast<void const*>(pointer.get());
}

}  // namespace NqMediaLib
