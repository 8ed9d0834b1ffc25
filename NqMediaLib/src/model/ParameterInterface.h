/*
 * Lets code handle a parameter without knowing its value type. Keyframe times pass as whole ticks
 * in long long, and code that needs the typed parameter hands a dispatcher to receiveDispatcher,
 * whose const form takes a ConstParameterDispatcher.
 */
#pragma once

#include "NqMediaLib/src/model/Range.h"
#include "libraries/nqmedialib/Cloneable.h"
#include "libraries/nqmedialib/SubProject.h"
#include "libraries/nqmedialib/Subject.h"

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace NqMediaLib {

class ParameterDispatcher;
class ConstParameterDispatcher;

// What every time-keyed parameter offers whatever its value type: keyframe
// times, counts, shifting, cloning and dispatch by value type.
class ParameterInterface : public SubProject, public Cloneable, public Subject {
public:
    ParameterInterface() = default;
    // Cloneable is default-constructed while SubProject and Subject are copied from the source.
    // Naming all three bases makes that choice explicit.
    ParameterInterface(ParameterInterface const& other) : SubProject(other), Cloneable(), Subject(other) {}
    ParameterInterface& operator=(ParameterInterface const&) = delete;
    ~ParameterInterface() override;

    virtual std::string ident() const = 0;
    virtual Range<long long> keyframeRange() const = 0;
    virtual void moveKeyframes(long long offset) = 0;
    virtual int numKeyFrames() const = 0;
    // Must not return an empty pointer: RemoveParameterKeyFrameCmd loops over the vector directly,
    // and its order decides which keyframe goes when several map to the command's time.
    virtual boost::shared_ptr<std::vector<long long>> keyframeTimes() const = 0;
    virtual void moveKeyFrame(long long from, long long to) = 0;
    virtual long long previousKeyFrameTime(long long time) const = 0;
    virtual long long nextKeyFrameTime(long long time) const = 0;
    virtual void receiveDispatcher(ParameterDispatcher* dispatcher) = 0;
    virtual void receiveDispatcher(ConstParameterDispatcher* dispatcher) const = 0;
    virtual void setupSharedClone(boost::shared_ptr<ParameterInterface> clone) = 0;
    virtual bool valuesDifferAtTimes(long long a, long long b) const = 0;
    // The narrowed return type spares callers a cast from Cloneable.
    ParameterInterface* clone() const override = 0;
};

}  // namespace NqMediaLib
