#pragma once

// Observers of the metadata stream reader that turn each record into a
// keyframe of a parameter: the record's time, counted from the stream's start,
// becomes project ticks, and the first record that falls on a tick wins.

#include "NqMediaLib/src/model/Parameter.h"
#include "NqMediaLib/src/model/Rect.h"
#include "VyrCapture/Source/BinaryReader.h"
#include "VyrCapture/Source/DirtyRectArray.h"
#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/ProjectEditRate.h"
#include "libraries/nqmedialib/Values.h"
#include "platform/foundation/CGGeometry.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <list>
#include <optional>
#include <string>

namespace ScreenMetaDataLoader_NS {

typedef NqMediaLib::ProjectEditRate::EditRate EditRate;

// Ticks of editRate in a span of seconds: rate x seconds + 0.5, truncated
// toward zero (the nearest tick for spans of zero or more seconds, halves
// upward). Empty when the span is not finite or the ticks would not fit in
// 64 bits.
std::optional<long long> tryConvertToNqTime(double seconds, EditRate editRate);

// The same; raises NqMediaLib::ValueException<double> carrying the seconds
// when there is no such tick.
long long convertToNqTime(double seconds, EditRate editRate);

// Whether a record at ticks still has to be added to a parameter: false when
// the parameter holds a keyframe at that time already (the first record on a
// tick wins). A setter is its parameter's only writer while it loads, and
// records mostly come in ascending time: once keyframes were added to a
// parameter that started empty, a tick after the last one added needs no
// lookup. lastAdded is the setter's own record of that.
template <class P> bool needsKeyFrame(P const& parameter, std::optional<long long> const& lastAdded, long long ticks)
{
    if (lastAdded && ticks > *lastAdded)
        return true;
    return !parameter.hasKeyFrameAtTime(ticks);
}

// Notes an added keyframe for needsKeyFrame; only a parameter that was empty
// before the first one gets the shortcut.
template <class P> void keyFrameAdded(P const& parameter, std::optional<long long>& lastAdded, long long ticks)
{
    if (lastAdded) {
        if (ticks > *lastAdded)
            lastAdded = ticks;
    } else if (parameter.numKeyFrames() == 1) {
        lastAdded = ticks;
    }
}

// Base of the setters: keeps the stream's start time and hands each record on
// with its time in project ticks. The project's edit rate is read at every
// record; a project that no longer exists raises NqMediaLibException. Records
// whose time gives no tick (not finite, out of range) are skipped.
template <class T> class ParamSetter : public VyrCapture::BinaryReader<T>::ParseObserver {
public:
    explicit ParamSetter(boost::weak_ptr<NqMediaLib::ProjectEditRate const> editRate)
        : m_editRate(editRate), m_startTime(0.0)
    {
    }
    ~ParamSetter() override = default;

    void startTimeRead(double start) override { m_startTime = start; }

    void dataRead(double time, T const& value) override
    {
        boost::shared_ptr<NqMediaLib::ProjectEditRate const> const project = m_editRate.lock();
        if (!project)
            throw NqMediaLib::NqMediaLibException("the project of this screen metadata no longer exists");
        std::optional<long long> const ticks = tryConvertToNqTime(time - m_startTime, project->editRate());
        if (ticks)
            dataRead(*ticks, value);
    }

    virtual void dataRead(long long ticks, T const& value) = 0;

    double startTime() const { return m_startTime; }

private:
    boost::weak_ptr<NqMediaLib::ProjectEditRate const> m_editRate;
    double m_startTime;
};

class RectParamSetter : public ParamSetter<CGRect> {
public:
    typedef NqMediaLib::Parameter<NqMediaLib::Rect<float>> ParameterType;

    RectParamSetter(boost::shared_ptr<ParameterType> parameter,
                    boost::weak_ptr<NqMediaLib::ProjectEditRate const> editRate)
        : ParamSetter<CGRect>(editRate), m_parameter(parameter)
    {
    }

    using ParamSetter<CGRect>::dataRead;
    void dataRead(long long ticks, CGRect const& value) override
    {
        if (!needsKeyFrame(*m_parameter, m_lastAdded, ticks))
            return;
        m_parameter->addKeyFrame(
            ticks, NqMediaLib::Rect<float>(value.origin.x, value.origin.y, value.size.width, value.size.height));
        keyFrameAdded(*m_parameter, m_lastAdded, ticks);
    }

private:
    boost::shared_ptr<ParameterType> m_parameter;
    std::optional<long long> m_lastAdded;
};

class PointParamSetter : public ParamSetter<CGPoint> {
public:
    typedef NqMediaLib::Parameter<NqMediaLib::Point> ParameterType;

    PointParamSetter(boost::shared_ptr<ParameterType> parameter,
                     boost::weak_ptr<NqMediaLib::ProjectEditRate const> editRate)
        : ParamSetter<CGPoint>(editRate), m_parameter(parameter)
    {
    }

    using ParamSetter<CGPoint>::dataRead;
    void dataRead(long long ticks, CGPoint const& value) override
    {
        if (!needsKeyFrame(*m_parameter, m_lastAdded, ticks))
            return;
        m_parameter->addKeyFrame(ticks, NqMediaLib::Point(value.x, value.y, 0.0));
        keyFrameAdded(*m_parameter, m_lastAdded, ticks);
    }

private:
    boost::shared_ptr<ParameterType> m_parameter;
    std::optional<long long> m_lastAdded;
};

// Drops the value 16: the cursor-action stream's baseline record, which
// carries no button action.
class IntParamSetter : public ParamSetter<int> {
public:
    typedef NqMediaLib::Parameter<int> ParameterType;
    static const int kBaselineValue = 16;

    IntParamSetter(boost::shared_ptr<ParameterType> parameter,
                   boost::weak_ptr<NqMediaLib::ProjectEditRate const> editRate)
        : ParamSetter<int>(editRate), m_parameter(parameter)
    {
    }

    using ParamSetter<int>::dataRead;
    void dataRead(long long ticks, int const& value) override
    {
        if (!needsKeyFrame(*m_parameter, m_lastAdded, ticks) || value == kBaselineValue)
            return;
        m_parameter->addKeyFrame(ticks, value);
        keyFrameAdded(*m_parameter, m_lastAdded, ticks);
    }

private:
    boost::shared_ptr<ParameterType> m_parameter;
    std::optional<long long> m_lastAdded;
};

class RectCollectionParamSetter : public ParamSetter<VyrCapture::DirtyRectArray> {
public:
    typedef std::list<NqMediaLib::Rect<float>> RectList;
    typedef NqMediaLib::Parameter<RectList> ParameterType;

    RectCollectionParamSetter(boost::shared_ptr<ParameterType> parameter,
                              boost::weak_ptr<NqMediaLib::ProjectEditRate const> editRate)
        : ParamSetter<VyrCapture::DirtyRectArray>(editRate), m_parameter(parameter)
    {
    }

    using ParamSetter<VyrCapture::DirtyRectArray>::dataRead;
    void dataRead(long long ticks, VyrCapture::DirtyRectArray const& value) override
    {
        if (!needsKeyFrame(*m_parameter, m_lastAdded, ticks))
            return;
        RectList rects;
        for (uint32_t i = 0; i < value.count(); ++i) {
            CGRect const& rect = value[i];
            rects.emplace_back(rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
        }
        m_parameter->addKeyFrame(ticks, rects);
        keyFrameAdded(*m_parameter, m_lastAdded, ticks);
    }

private:
    boost::shared_ptr<ParameterType> m_parameter;
    std::optional<long long> m_lastAdded;
};

class StringParamSetter : public ParamSetter<std::string> {
public:
    typedef NqMediaLib::Parameter<std::string> ParameterType;

    StringParamSetter(boost::shared_ptr<ParameterType> parameter,
                      boost::weak_ptr<NqMediaLib::ProjectEditRate const> editRate)
        : ParamSetter<std::string>(editRate), m_parameter(parameter)
    {
    }

    using ParamSetter<std::string>::dataRead;
    void dataRead(long long ticks, std::string const& value) override
    {
        if (!needsKeyFrame(*m_parameter, m_lastAdded, ticks))
            return;
        m_parameter->addKeyFrame(ticks, value);
        keyFrameAdded(*m_parameter, m_lastAdded, ticks);
    }

private:
    boost::shared_ptr<ParameterType> m_parameter;
    std::optional<long long> m_lastAdded;
};

}  // namespace ScreenMetaDataLoader_NS
