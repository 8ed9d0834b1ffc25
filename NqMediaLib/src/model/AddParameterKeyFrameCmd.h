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

// The undoable edit that puts one keyframe (time, value) into a parameter.
// Undo takes the keyframe object out and keeps it; redo puts that very object
// back, so undo and redo restore the identical keyframe.
//
// Written as <AddParameterKeyFrameCmd parametric="0" parameter="0x..."
// time="..." value="..."/>; the parametric is always empty for additions.
template <class P> class AddParameterKeyFrameCmd : public Command {
public:
    typedef typename P::type T;

    AddParameterKeyFrameCmd(boost::shared_ptr<P const> parameter, long long time, T value)
        : Command(), m_parametric(), m_parameter(parameter), m_time(time), m_value(value), m_removedKeyFrame()
    {
    }

    // A copy is attached to no parameter.
    AddParameterKeyFrameCmd(AddParameterKeyFrameCmd const& other)
        : Command(other), m_parametric(), m_parameter(), m_time(0), m_value(), m_removedKeyFrame()
    {
    }

    ~AddParameterKeyFrameCmd() override = default;

    std::string description() const override { return std::string(); }
    AddParameterKeyFrameCmd* clone() const override { return new AddParameterKeyFrameCmd(*this); }

    bool execute(CommandHandler*) override
    {
        editable().addKeyFrame(keyframeTime(), m_value);
        return true;
    }

    bool unexecute(CommandHandler*) override
    {
        m_removedKeyFrame = editable().removeKeyFrame(keyframeTime());
        return true;
    }

    // Puts back the keyframe object that the last undo took out.
    bool reexecute(CommandHandler*) override
    {
        if (!m_removedKeyFrame)
            throw NqMediaLibException("a keyframe addition can only be redone after it was undone");
        editable().addKeyFrame(m_removedKeyFrame);
        return true;
    }

    void xmlName(XMLOptions& options) const override { options << "AddParameterKeyFrameCmd"; }
    void xmlAttributes(XMLOptions& options) const override
    {
        std::ostream& out = options.outStream();
        out << "parametric=\"" << static_cast<void const*>(m_parametric.get()) << "\" parameter=\""
            << static_cast<void const*>(m_parameter.get()) << "\" time=\"" << m_time << "\" value=\"";
        writeCommandValue(out, m_value);
        out << "\"";
    }
    void xmlBody(XMLOptions&, int) const override {}

    boost::shared_ptr<P const> parameter() const { return m_parameter; }
    long long time() const { return m_time; }
    T const& value() const { return m_value; }
    boost::shared_ptr<KeyFrame<T>> removedKeyFrame() const { return m_removedKeyFrame; }

private:
    P& editable() const
    {
        if (!m_parameter)
            throw NqMediaLibException("the keyframe command has no parameter");
        return const_cast<P&>(*m_parameter);
    }

    long long keyframeTime() const
    {
        if (!m_parametric)
            return m_time;
        boost::shared_ptr<ParameterInterface const> const parameter = m_parameter;
        return truncatedTickTime(m_parametric->toParameterTime(parameter, static_cast<double>(m_time)));
    }

    boost::shared_ptr<Parametric const> m_parametric;
    boost::shared_ptr<P const> m_parameter;
    long long m_time;
    T m_value;
    boost::shared_ptr<KeyFrame<T>> m_removedKeyFrame;
};

}  // namespace NqMediaLib
