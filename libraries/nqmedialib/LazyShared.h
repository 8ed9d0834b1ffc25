#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <thread>
#include <utility>

namespace NqMediaLib {

// A part of a model object that is made only when somebody first asks for it:
// most parts of most objects (a media's transform vectors, a parameter's name
// attribute and interpolator sub-parameter) keep their defaults for the
// object's whole life, and making them all up front made a parsed project many
// times larger than its file.
//
// get() may be called from several reader threads at once (accessors run
// under the project's read lock, which many readers share): each may make a
// candidate, one of them is stored and every caller gets that one; the others
// are dropped unseen. A factory that throws leaves the part unmade. Once made,
// the part stays the same object for the holder's life.
template <class T> class LazyShared {
public:
    LazyShared() = default;
    LazyShared(LazyShared const&) = delete;
    LazyShared& operator=(LazyShared const&) = delete;

    // Whether the part has been made (or given).
    bool built() const { return m_state.load(std::memory_order_acquire) == Built; }

    // The part, made by make() on the first call.
    template <class Make> boost::shared_ptr<T> const& get(Make&& make) const
    {
        if (!built())
            store(make());
        return m_value;
    }

    // The part when it has been made, else an empty pointer.
    boost::shared_ptr<T> ifBuilt() const { return built() ? m_value : boost::shared_ptr<T>(); }

    // Gives the part while the holder is being constructed (no other thread
    // can see it yet).
    void set(boost::shared_ptr<T> value)
    {
        m_value = std::move(value);
        m_state.store(Built, std::memory_order_release);
    }

    // Drops the part (from the holder's destructor).
    void reset() { m_value.reset(); }

private:
    enum State { Unbuilt, Storing, Built };

    void store(boost::shared_ptr<T> candidate) const
    {
        int expected = Unbuilt;
        if (m_state.compare_exchange_strong(expected, Storing, std::memory_order_acq_rel)) {
            m_value = std::move(candidate);
            m_state.store(Built, std::memory_order_release);
            return;
        }
        // Another reader stores its candidate: wait for that one (a few
        // instructions away) and drop ours.
        while (m_state.load(std::memory_order_acquire) != Built)
            std::this_thread::yield();
    }

    mutable boost::shared_ptr<T> m_value;
    mutable std::atomic<int> m_state{Unbuilt};
};

}  // namespace NqMediaLib
