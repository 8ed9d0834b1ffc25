#pragma once

#include "libraries/nqmedialib/Cloneable.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"
#include "libraries/nqmedialib/SubProject.h"
#include "libraries/nqmedialib/Subject.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <memory>
#include <sstream>
#include <string>

namespace NqMediaLib {

// The XML text of a value: what its stream output writes. (Strings have their
// own overload.)
template <class T> std::string xml_representation(T const& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// A single value of the project model with change notification, metadata and
// an XML form ("Attribute" element with a "value" attribute).
template <class T> class Attribute : public SubProject, public Cloneable, public Subject {
public:
    typedef T type;

    Attribute(T const& value, boost::weak_ptr<ThreadSafe const> threadSafe)
        : m_value(value), threadSafe(threadSafe), metaDataMap(nullptr)
    {
    }

    Attribute(Attribute<T> const& other)
        : SubProject(other), Cloneable(), Subject(other), m_value(other.m_value), threadSafe(other.threadSafe),
          metaDataMap(nullptr)
    {
        if (other.metaDataMap)
            metaDataMap = new MetaDataMap(*other.metaDataMap);  // shares the metadata attributes
    }

    Attribute& operator=(Attribute const&) = delete;

    ~Attribute() override { delete metaDataMap; }

    std::string description() const override { return std::string(); }

    // The value, copied under the project's read lock.
    T value() const
    {
        ReadWriteMutex::ScopedReadLock lock(mutex());
        return m_value;
    }

    // Stores a new value, notifies once and returns the previous value.
    T setValue(T const& value)
    {
        T previous(m_value);
        m_value = value;
        notify();
        return previous;
    }

    Attribute<T>* clone() const override
    {
        ReadWriteMutex::ScopedReadLock lock(mutex());
        return new Attribute<T>(*this);
    }

    boost::weak_ptr<ThreadSafe const> projectMutex() const override { return threadSafe; }
    // Makes the (empty) metadata map; an existing map is kept.
    void generateMetaDataMap() const override { this->makeMetaDataMap(metaDataMap); }
    MetaDataMap* metaDataPtr() const override { return metaDataMap; }

    void xmlName(XMLOptions& options) const override { options << "Attribute"; }
    void xmlAttributes(XMLOptions& options) const override
    {
        std::string const text = xml_representation(m_value);
        options << "value=\"";
        options << text;
        options << "\"";
    }
    void xmlBody(XMLOptions&, int) const override {}

private:
    T m_value;
    boost::weak_ptr<ThreadSafe const> threadSafe;
    mutable MetaDataMap* metaDataMap;
};

}  // namespace NqMediaLib
