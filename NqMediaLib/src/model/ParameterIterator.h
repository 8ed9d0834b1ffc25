#pragma once

#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"
#include "libraries/nqmedialib/ThreadSafe.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <climits>
#include <list>
#include <memory>
#include <utility>

namespace NqMediaLib {

template <class T> class Parameter;

// A walk over the keyframes of one parameter in ascending time, yielding
// (time, value at that time). The iterator holds the project's read lock for
// its whole life; LLONG_MAX marks the end. Every dereference makes a new pair
// that stays valid until the iterator is destroyed.
//
//   for (auto it = parameter.begin(); it != parameter.end(); ++it)
//       use(it->first, it->second);
//
// Iterators are not copied (a copy would have to share the lock and the pairs);
// they can be moved.
template <class T> class ParameterIterator {
public:
    typedef std::pair<long long, T const> value_type;

    // Raises NqMediaLibException, before any lock is taken, when the
    // parameter's project no longer exists.
    ParameterIterator(Parameter<T> const* parameter, long long time) : m_time(time), m_parameter(parameter)
    {
        boost::shared_ptr<ThreadSafe const> const project = parameter->projectMutex().lock();
        if (!project)
            throw NqMediaLibException("the project of this parameter no longer exists");
        m_lock.reset(new ReadWriteMutex::ScopedReadLock(project->mutex()));
    }

    ParameterIterator(ParameterIterator&& other) noexcept = default;
    ParameterIterator(ParameterIterator const&) = delete;
    ParameterIterator& operator=(ParameterIterator const&) = delete;
    ParameterIterator& operator=(ParameterIterator&&) = delete;

    virtual ~ParameterIterator()
    {
        m_pairs.clear();
        m_lock.reset();
    }

    value_type const* operator->() const
    {
        std::unique_ptr<value_type> pair(new value_type(m_time, m_parameter->valueAtTime(static_cast<double>(m_time))));
        m_pairs.push_back(std::move(pair));
        return m_pairs.back().get();
    }

    ParameterIterator& operator++()
    {
        m_time = m_parameter->nextKeyFrameTime(m_time);
        return *this;
    }

    bool operator==(ParameterIterator const& other) const
    {
        return m_parameter == other.m_parameter && m_time == other.m_time;
    }
    bool operator!=(ParameterIterator const& other) const { return !(*this == other); }

    long long time() const { return m_time; }
    std::size_t pairCount() const { return m_pairs.size(); }

private:
    long long m_time;
    Parameter<T> const* m_parameter;
    boost::shared_ptr<ReadWriteMutex::ScopedReadLock> m_lock;
    mutable std::list<std::unique_ptr<value_type>> m_pairs;
};

}  // namespace NqMediaLib
