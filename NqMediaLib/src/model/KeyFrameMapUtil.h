#pragma once

#include "NqMediaLib/src/model/KeyFrame.h"
#include "NqMediaLib/src/model/KeyFrameStore.h"
#include "NqMediaLib/src/model/XMLRepresentation.h"
#include "libraries/nqmedialib/XMLable.h"

#include <boost/shared_ptr.hpp>

#include <climits>
#include <map>

namespace NqMediaLib {

// Time questions about a keyframe map. No time after the last keyframe is
// answered with LLONG_MAX (which also ends every walk over keyframes), no time
// before the first with LLONG_MIN. Nothing here locks: callers hold the
// project's read lock.
template <class T> class KeyFrameMapUtil {
public:
    typedef std::map<long long, boost::shared_ptr<KeyFrame<T>>> Map;

    static KeyFrameMapUtil<T>* create() { return new KeyFrameMapUtil<T>(); }
    // The one instance the parameters of value type T share: the helper keeps
    // no state, so a parameter needs no copy of its own.
    static KeyFrameMapUtil<T> const& shared()
    {
        static KeyFrameMapUtil<T> const instance;
        return instance;
    }
    virtual ~KeyFrameMapUtil() = default;

    long long firstKeyFrameTime(Map const& map) const { return map.empty() ? LLONG_MAX : map.begin()->first; }

    long long nextKeyFrameTime(Map const& map, long long time) const
    {
        auto const next = map.upper_bound(time);
        return next == map.end() ? LLONG_MAX : next->first;
    }

    long long previousKeyFrameTime(Map const& map, long long time) const
    {
        auto const bound = map.lower_bound(time);
        if (bound == map.begin())
            return LLONG_MIN;
        return std::prev(bound)->first;
    }

    // The "Keyframes" element of the map at the given depth, its "Keyframe"
    // lines one deeper; nothing at all for an empty map.
    void keyframeXML(Map const& map, XMLOptions& options, int depth) const
    {
        writeKeyframes(
            map, options, depth, [](auto const& entry) { return entry.first; },
            [](auto const& entry) -> T const& { return entry.second->value; });
    }

    // The same questions and element for a parameter's keyframe store.
    long long firstKeyFrameTime(KeyFrameStore<T> const& store) const
    {
        return store.empty() ? LLONG_MAX : store.front().time;
    }

    long long nextKeyFrameTime(KeyFrameStore<T> const& store, long long time) const
    {
        auto const next = store.upperBound(time);
        return next == store.end() ? LLONG_MAX : next->time;
    }

    long long previousKeyFrameTime(KeyFrameStore<T> const& store, long long time) const
    {
        auto const bound = store.lowerBound(time);
        if (bound == store.begin())
            return LLONG_MIN;
        return std::prev(bound)->time;
    }

    void keyframeXML(KeyFrameStore<T> const& store, XMLOptions& options, int depth) const
    {
        writeKeyframes(
            store, options, depth, [](auto const& entry) { return entry.time; },
            [](auto const& entry) -> T const& { return entry.value(); });
    }

protected:
    KeyFrameMapUtil() = default;

private:
    // The "Keyframes" element of the keyframes in `keyframes`, in order, each
    // entry's time and value read by the two given functions.
    template <class Keyframes, class TimeOf, class ValueOf>
    static void writeKeyframes(Keyframes const& keyframes, XMLOptions& options, int depth, TimeOf timeOf,
                               ValueOf valueOf)
    {
        if (keyframes.empty())
            return;
        options << XMLable::genIndent(depth);
        options << "<Keyframes>\n";
        for (auto const& entry : keyframes) {
            options << XMLable::genIndent(depth + 1);
            std::string const text = xml_representation(valueOf(entry));
            options << "<Keyframe time=\"";
            options << timeOf(entry);
            options << "\" value=\"";
            options << text;
            options << "\"/>\n";
        }
        options << XMLable::genIndent(depth);
        options << "</Keyframes>\n";
    }
};

}  // namespace NqMediaLib
