/*
 * Changes an attribute through a command that can be undone. The constructor only records the
 * target and the new value; execute swaps that value in and keeps what setValue returns, which
 * unexecute later writes back. Undo is therefore refused until execute has succeeded once.
 */
#pragma once

#include "NqMediaLib/src/model/CommandSupport.h"
#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/Command.h"
#include "libraries/nqmedialib/Exceptions.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace NqMediaLib {

// The undoable edit that gives an attribute a new value. Execute stores the
// value and keeps the one it replaced; undo writes the kept value back. Each
// change notifies the attribute's observers once.
//
// Written as <SetAttributeValueCmd attribute="0x..." value="..."/>.
template <class T> class SetAttributeValueCmd : public Command {
public:
    SetAttributeValueCmd(boost::shared_ptr<Attribute<T> const> attribute, T value)
        : Command(), m_attribute(attribute), m_value(value), m_oldValue()
    {
    }

    // A copy refers to no attribute.
    SetAttributeValueCmd(SetAttributeValueCmd const&) : Command(), m_attribute(), m_value(), m_oldValue() {}

    ~SetAttributeValueCmd() override = default;

    std::string description() const override { return std::string(); }
    // The clone has no attribute and a value-initialised value, so executing it raises
    // NqMediaLibException.
    SetAttributeValueCmd* clone() const override { return new SetAttributeValueCmd(*this); }

    bool execute(CommandHandler*) override
    {
        T copy(m_value);
        // This local reference keeps the attribute alive until setValue returns, whatever happens
        // to the member meanwhile.
        boost::shared_ptr<Attribute<T> const> const attribute = m_attribute;
        T previous = editable(attribute).setValue(copy);
        // Recorded only after setValue has returned, so a throw there leaves the old value and the
        // flag as they were. With 3 in the attribute and 5 in the command, execute stores 5 and
        // keeps 3; unexecute writes 3 again.
        m_oldValue = previous;
        m_executed = true;
        return true;
    }

    bool unexecute(CommandHandler*) override
    {
        // The flag is needed because m_oldValue starts value-initialised: a 0 there could be a
        // real old value or none at all.
        if (!m_executed)
            throw NqMediaLibException("an attribute change can only be undone after it was done");
        T copy(m_oldValue);
        editable(m_attribute).setValue(copy);
        return true;
    }

    void xmlName(XMLOptions& options) const override { options << "SetAttributeValueCmd"; }
    void xmlAttributes(XMLOptions& options) const override
    {
        std::ostream& out = options.outStream();
        out << "attribute=\"" << static_cast<void const*>(m_attribute.get()) << "\" value=\"";
        writeCommandValue(out, m_value);
        out << "\"";
    }
    void xmlBody(XMLOptions&, int) const override {}

    boost::shared_ptr<Attribute<T> const> attribute() const { return m_attribute; }
    T const& value() const { return m_value; }
    T const& oldValue() const { return m_oldValue; }

private:
    static Attribute<T>& editable(boost::shared_ptr<Attribute<T> const> const& attribute)
    {
        if (!attribute)
            throw NqMediaLibException("the attribute command has no attribute");
        // The command holds the attribute as const, and this cast is its one way to write. The
        // attribute object itself must not have been created const, or the write is undefined.
        return const_cast<Attribute<T>&>(*attribute);
    }

    boost::shared_ptr<Attribute<T> const> m_attribute;
    T m_value;
    T m_oldValue;
    bool m_executed = false;
};

}  // namespace NqMediaLib
