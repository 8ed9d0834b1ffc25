#pragma once

#include "NqMediaLib/src/model/Interpolater.h"
#include "NqMediaLib/src/model/KeyFrame.h"
#include "NqMediaLib/src/model/KeyFrameMapUtil.h"
#include "NqMediaLib/src/model/KeyFrameStore.h"
#include "NqMediaLib/src/model/Parameter.h"
#include "NqMediaLib/src/model/ParameterDispatcher.h"
#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/LazyShared.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace NqMediaLib {

// Storage and editing of a keyframed parameter: keyframes by tick time, the
// name attribute, the project handle, the metadata and dispatch. How values
// between keyframes are found and the XML form are left to LeftParameter and
// InterpolatingParam.
//
// Locking: queries hold the project's read lock while they run (except
// numKeyFrames and keyframeTimes); edits take no lock beyond the one of their
// checks. Serialising edits, and keeping readers away while one runs, is the
// caller's duty (the project runs commands under its write lock).
//
// Every edit checks before it changes anything: a failing edit leaves the
// parameter as it was and sends no notification; a successful one notifies once.
template <class T> class ParameterImpl : public Parameter<T> {
public:
    ParameterImpl(boost::weak_ptr<ThreadSafe const> threadSafe, std::string const& name)
        : Parameter<T>(), keyFrames(), parameterName(name), nameAttribute(), threadSafe(threadSafe),
          metaDataMap(nullptr), keyFrameMapUtil(&KeyFrameMapUtil<T>::shared())
    {
    }

    // A deep copy: own keyframe objects and name attribute, the same project,
    // shared metadata attributes, no observers.
    ParameterImpl(ParameterImpl<T> const& other)
        : Parameter<T>(other), keyFrames(other.keyFrames), parameterName(other.parameterName), nameAttribute(),
          threadSafe(other.threadSafe), metaDataMap(nullptr), keyFrameMapUtil(&KeyFrameMapUtil<T>::shared())
    {
        if (boost::shared_ptr<Attribute<std::string>> const name = other.nameAttribute.ifBuilt())
            nameAttribute.set(boost::shared_ptr<Attribute<std::string>>(name->clone()));
        if (other.metaDataMap)
            metaDataMap = new MetaDataMap(*other.metaDataMap);
    }

    ParameterImpl& operator=(ParameterImpl const&) = delete;

    ~ParameterImpl() override { delete metaDataMap; }

    // --- SubProject hooks

    boost::weak_ptr<ThreadSafe const> projectMutex() const override { return threadSafe; }
    // Makes the (empty) metadata map; an existing map is kept.
    void generateMetaDataMap() const override { this->makeMetaDataMap(metaDataMap); }
    MetaDataMap* metaDataPtr() const override { return metaDataMap; }

    // --- Identified

    // The name attribute is made when first asked for; until then the name
    // is the one given at construction.
    boost::shared_ptr<Attribute<std::string>> identAttribute() override { return madeNameAttribute(); }
    boost::shared_ptr<Attribute<std::string> const> identAttribute() const override { return madeNameAttribute(); }
    std::string ident() const override
    {
        if (boost::shared_ptr<Attribute<std::string>> const name = nameAttribute.ifBuilt())
            return name->value();
        ReadWriteMutex::ScopedReadLock lock(this->mutex());  // as the attribute's value() would
        return parameterName;
    }

    // --- dispatch, as a plain Parameter<T>; raises boost::bad_weak_ptr when no
    // shared pointer owns the parameter.

    void receiveDispatcher(ParameterDispatcher* dispatcher) override
    {
        boost::shared_ptr<Parameter<T>> const self = this->shared_from_this();
        dispatcher->receive(self);
    }

    void receiveDispatcher(ConstParameterDispatcher* dispatcher) const override
    {
        boost::shared_ptr<Parameter<T> const> const self = this->shared_from_this();
        dispatcher->receive(self);
    }

    // Makes room for count keyframes in all (for a loader that knows how
    // many come).
    void reserveKeyFrames(std::size_t count) { keyFrames.reserve(count); }

    // --- editing

    void addKeyFrame(long long time, T const& value) override
    {
        if (this->hasKeyFrameAtTime(time))
            throw KeyFrameException(time);
        keyFrames.add(time, value);
        this->notify();
    }

    void addKeyFrame(boost::shared_ptr<KeyFrame<T>> keyframe) override
    {
        if (!keyframe)
            throw NqMediaLibException("an empty keyframe cannot be added to a parameter");
        long long const time = keyframe->time;
        if (this->hasKeyFrameAtTime(time))
            throw KeyFrameException(time);
        keyFrames.add(std::move(keyframe));
        this->notify();
    }

    T changeKeyFrame(long long time, T const& value) override
    {
        if (!this->hasKeyFrameAtTime(time))
            throw KeyFrameException(time);
        auto const at = keyFrames.find(time);
        T previous(at->value());
        keyFrames.setValue(at, value);
        this->notify();
        return previous;
    }

    boost::shared_ptr<KeyFrame<T>> changeKeyFrame(long long time, boost::shared_ptr<KeyFrame<T>> keyframe) override
    {
        if (!keyframe)
            throw NqMediaLibException("an empty keyframe cannot be stored in a parameter");
        if (!this->hasKeyFrameAtTime(time))
            throw KeyFrameException(time);
        boost::shared_ptr<KeyFrame<T>> previous = keyFrames.replace(keyFrames.find(time), std::move(keyframe));
        this->notify();
        return previous;
    }

    boost::shared_ptr<KeyFrame<T>> removeKeyFrame(long long time) override
    {
        if (!this->hasKeyFrameAtTime(time))
            throw KeyFrameException(time);
        boost::shared_ptr<KeyFrame<T>> removed = keyFrames.remove(keyFrames.find(time));
        this->notify();
        return removed;
    }

    void moveKeyFrame(long long from, long long to) override
    {
        if (!this->hasKeyFrameAtTime(from))
            throw KeyFrameException(from);
        if (this->hasKeyFrameAtTime(to))
            throw KeyFrameException(to);
        // Moving the entry allocates nothing, so it cannot fail half-way.
        keyFrames.move(keyFrames.find(from), to);
        this->notify();
    }

    // Shifts every keyframe by offset ticks, as new keyframe objects, with one
    // notification for the whole shift. Every new time is checked before
    // anything is removed: when one would leave the 64-bit range, the shift
    // raises KeyFrameException with that keyframe's time and changes nothing.
    // Each keyframe keeps its own value (also at times a double cannot tell
    // apart), and a keyframe at LLONG_MAX (where walks end) moves like the others.
    void moveKeyframes(long long offset) override
    {
        {
            ReadWriteMutex::ScopedReadLock lock(this->mutex());
            for (auto const& entry : keyFrames) {
                long long shifted;
                if (__builtin_add_overflow(entry.time, offset, &shifted))
                    throw KeyFrameException(entry.time);
            }
            // Every time moves by the same offset, so the order stays.
            keyFrames.shift(offset);
        }
        this->notify();
    }

    void setupSharedClone(boost::shared_ptr<ParameterInterface>) override {}

    // --- queries

    T valueAtTime(double time) const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        if (keyFrames.empty())
            throw KeyFrameException(0);
        auto const first = keyFrames.begin();
        if (keyFrames.size() == 1)
            return first->value();
        if (std::isnan(time))
            throw NqMediaLibException("the value of a parameter was asked at a time that is not a number");
        auto const last = std::prev(keyFrames.end());
        if (time < static_cast<double>(first->time))
            return first->value();
        if (time > static_cast<double>(last->time))
            return last->value();

        // The tick time truncated toward zero; the double of the last keyframe
        // time may round up to 2^63, which does not fit.
        long long const whole = time >= 9223372036854775807.0 ? LLONG_MAX : static_cast<long long>(time);
        typename KeyFrameStore<T>::const_iterator later;
        if (std::fmod(time, 1.0) > 0.0) {
            later = keyFrames.upperBound(whole);
        } else {
            later = keyFrames.lowerBound(whole);
            if (later != keyFrames.end() && static_cast<double>(later->time) == time)
                return later->value();
        }
        if (later == keyFrames.end())
            return last->value();  // the time equals the last keyframe's as a double
        if (later == first)
            return first->value();
        auto const earlier = std::prev(later);

        boost::shared_ptr<Interpolater<T>> const interpolater = this->interpolaterAtTime(time);
        if (!interpolater)
            throw NqMediaLibException("a parameter has no interpolater at time " + std::to_string(whole));
        // The span goes through a 32-bit float, exact up to 2^24 ticks.
        std::uint64_t const span = static_cast<std::uint64_t>(later->time) - static_cast<std::uint64_t>(earlier->time);
        double const fraction =
            (time - static_cast<double>(earlier->time)) / static_cast<double>(static_cast<float>(span));
        return interpolater->interpolate(earlier->value(), later->value(), fraction);
    }

    boost::shared_ptr<KeyFrame<T> const> keyframeAtTime(long long time) const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        auto const found = keyFrames.find(time);
        if (found == keyFrames.end())
            throw KeyFrameException(time);
        return keyFrames.objectOf(*found);
    }

    bool hasKeyFrameAtTime(long long time) const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return keyFrames.contains(time);
    }

    // Whether a keyframe time k has start <= k <= start + length; the end is
    // clamped to the 64-bit range, and a negative length contains nothing.
    bool hasKeyFrameInRange(Range<long long> range) const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        long long const start = range.start;
        long long end;
        if (__builtin_add_overflow(start, range.length, &end))
            end = range.length > 0 ? LLONG_MAX : LLONG_MIN;
        if (end < start)
            return false;
        auto const found = keyFrames.lowerBound(start);
        return found != keyFrames.end() && found->time <= end;
    }

    long long firstKeyFrameTime() const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return keyFrameMapUtil->firstKeyFrameTime(keyFrames);
    }

    long long nextKeyFrameTime(long long time) const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return keyFrameMapUtil->nextKeyFrameTime(keyFrames, time);
    }

    long long previousKeyFrameTime(long long time) const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return keyFrameMapUtil->previousKeyFrameTime(keyFrames, time);
    }

    int numKeyFrames() const override { return static_cast<int>(keyFrames.size()); }

    boost::shared_ptr<std::vector<long long>> keyframeTimes() const override
    {
        boost::shared_ptr<std::vector<long long>> times(new std::vector<long long>());
        times->reserve(keyFrames.size());
        for (auto const& entry : keyFrames)
            times->push_back(entry.time);
        return times;
    }

    // Start at the first keyframe, length up to the last; KeyFrameException(0)
    // without keyframes, NqMediaLibException when the length does not fit.
    Range<long long> keyframeRange() const override
    {
        ParameterIterator<T> it = this->begin();
        long long const first = it->first;
        long long last = first;
        for (; it != this->end(); ++it)
            last = it->first;
        long long length;
        if (__builtin_sub_overflow(last, first, &length))
            throw NqMediaLibException("the keyframes of a parameter span more than a range can hold");
        return Range<long long>(first, length);
    }

    bool valuesDifferAtTimes(long long a, long long b) const override
    {
        T const first = this->valueAtTime(static_cast<double>(a));
        T const second = this->valueAtTime(static_cast<double>(b));
        return !(first == second);
    }

protected:
    boost::shared_ptr<Attribute<std::string>> const& madeNameAttribute() const
    {
        return nameAttribute.get(
            [this] { return boost::make_shared<Attribute<std::string>>(parameterName, threadSafe); });
    }

    KeyFrameStore<T> keyFrames;
    std::string parameterName;  // the name given at construction
    LazyShared<Attribute<std::string>> nameAttribute;
    boost::weak_ptr<ThreadSafe const> threadSafe;
    mutable MetaDataMap* metaDataMap;
    KeyFrameMapUtil<T> const* keyFrameMapUtil;
};

}  // namespace NqMediaLib
