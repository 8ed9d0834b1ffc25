#pragma once

#include "libraries/nqmedialib/NqObject.h"
#include "libraries/nqmedialib/ThreadSafe.h"
#include "libraries/nqmedialib/XMLable.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <map>
#include <string>

namespace NqMediaLib {

template <class T> class Attribute;

// Metadata of a model object: each key maps to an attribute holding its text.
typedef std::map<std::string, boost::shared_ptr<Attribute<std::string>>> MetaDataMap;

// A part of a project (NqObject is a virtual base, so a model object that is
// also a Media holds one): it knows its project (the handle given at construction),
// reaches the project's lock through it and keeps metadata.
class SubProject : public virtual NqObject, public ThreadSafe, public XMLable {
public:
    SubProject() = default;
    SubProject(SubProject const&) = default;
    ~SubProject() override;

    // The lock of the project the object belongs to; raises NqMediaLibException
    // when the project no longer exists.
    ReadWriteMutex& mutex() const override;
    virtual boost::weak_ptr<ThreadSafe const> projectMutex() const = 0;

    // Stores one metadata entry: a new attribute for a new key, a new value
    // for the attribute of an existing key (which stays the same object).
    virtual void addMetaData(std::string const& key, std::string const& value) const;
    virtual void generateMetaDataMap() const = 0;
    virtual MetaDataMap* metaDataPtr() const = 0;

protected:
    // What every generateMetaDataMap does with the holder's map: makes it
    // when there is none; an existing map is kept, with what it holds.
    static void makeMetaDataMap(MetaDataMap*& map);
};

}  // namespace NqMediaLib
