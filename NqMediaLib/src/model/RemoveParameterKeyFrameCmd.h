#pragma once

#include "NqMediaLib/src/model/CommandSupport.h"
#include "NqMediaLib/src/model/KeyFrame.h"
#include "NqMediaLib/src/model/ParameterInterface.h"
#include "libraries/nqmedialib/Command.h"
#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/Parametric.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace NqMediaLib {

// The undoable edit that takes one keyframe out of a parameter; undo puts the
// very same keyframe object back (at its own time), redo takes it out again.
//
// The command's time is counted in the parametric's time; the parametric maps
// it back to the parameter's tick time (truncated toward zero). Mapping a
// keyframe time to the parametric time and back need not land on that
// keyframe again (a scaling parametric, truncation), so the mapped-back time is
// used only when a keyframe stands there that maps to the command's time;
// otherwise the command removes the first keyframe of the parameter that maps
// to its time: the keyframe the command was made for.
//
// Written as <RemoveParameterKeyFrameCmd parametric="0x..." parameter="0x..."
// time="..." removedValue="0x..."/>.
template <class P> class RemoveParameterKeyFrameCmd : public Command {
public:
    typedef typename P::type T;

    RemoveParameterKeyFrameCmd(boost::shared_ptr<Parametric const> parametric, boost::shared_ptr<P const> parameter,
                               long long time)
        : Command(), m_parametric(parametric), m_parameter(parameter), m_time(time), m_removedValue()
    {
    }

    // A copy is attached to no parameter.
    RemoveParameterKeyFrameCmd(RemoveParameterKeyFrameCmd const& other)
        : Command(other), m_parametric(), m_parameter(), m_time(0), m_removedValue()
    {
    }

    ~RemoveParameterKeyFrameCmd() override = default;

    std::string description() const override { return std::string(); }
    RemoveParameterKeyFrameCmd* clone() const override { return new RemoveParameterKeyFrameCmd(*this); }

    bool execute(CommandHandler*) override
    {
        P& parameter = editable();
        boost::shared_ptr<KeyFrame<T>> removed = parameter.removeKeyFrame(keyframeTime());
        m_removedValue = removed;
        return true;
    }

    bool unexecute(CommandHandler*) override
    {
        if (!m_removedValue)
            throw NqMediaLibException("a keyframe removal can only be undone after it was done");
        editable().addKeyFrame(m_removedValue);
        return true;
    }

    void xmlName(XMLOptions& options) const override { options << "RemoveParameterKeyFrameCmd"; }
    void xmlAttributes(XMLOptions& options) const override
    {
        options.outStream() << "parametric=\"" << static_cast<void const*>(m_parametric.get()) << "\" parameter=\""
                            << static_cast<void const*>(m_parameter.get()) << "\" time=\"" << m_time
                            << "\" removedValue=\"" << static_cast<void const*>(m_removedValue.get()) << "\"";
    }
    void xmlBody(XMLOptions&, int) const override {}

    boost::shared_ptr<Parametric const> parametric() const { return m_parametric; }
    boost::shared_ptr<P const> parameter() const { return m_parameter; }
    long long time() const { return m_time; }
    boost::shared_ptr<KeyFrame<T>> removedValue() const { return m_removedValue; }

private:
    P& editable() const
    {
        if (!m_parameter)
            throw NqMediaLibException("the keyframe command has no parameter");
        return const_cast<P&>(*m_parameter);
    }

    // The parametric time of a keyframe time, or false when it has none.
    bool parametricTime(boost::shared_ptr<ParameterInterface const> const& parameter, long long keyframeTime,
                        long long& result) const
    {
        double const time = m_parametric->fromParameterTime(parameter, static_cast<double>(keyframeTime));
        if (!(time > -9223372036854775809.0 && time < 9223372036854775808.0))
            return false;
        result = static_cast<long long>(time);
        return true;
    }

    long long keyframeTime() const
    {
        if (!m_parametric)
            return m_time;
        boost::shared_ptr<ParameterInterface const> const parameter = m_parameter;
        long long const mapped =
            truncatedTickTime(m_parametric->toParameterTime(parameter, static_cast<double>(m_time)));
        long long back;
        if (m_parameter->hasKeyFrameAtTime(mapped) && parametricTime(parameter, mapped, back) && back == m_time)
            return mapped;
        boost::shared_ptr<std::vector<long long>> const times = m_parameter->keyframeTimes();
        for (long long const keyframeTime : *times)
            if (parametricTime(parameter, keyframeTime, back) && back == m_time)
                return keyframeTime;
        return mapped;  // no keyframe maps to the time: the removal raises KeyFrameException
    }

    boost::shared_ptr<Parametric const> m_parametric;
    boost::shared_ptr<P const> m_parameter;
    long long m_time;
    boost::shared_ptr<KeyFrame<T>> m_removedValue;
};

}  // namespace NqMediaLib
