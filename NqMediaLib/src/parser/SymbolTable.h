#pragma once

#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/NqObject.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>
#include <type_traits>

namespace NqMediaLib {

class Source;
class Media;
class Track;
class Effect;
class ScreenMetaData;
template <class T> class Parameter;

// An id that the table of its kind does not hold: "No source with id 77". The
// parser adds the element and the line being read.
class UnknownIdent : public ValueException<unsigned int> {
public:
    UnknownIdent(std::string const& kind, unsigned int id)
        : ValueException<unsigned int>("No " + kind + " with id " + std::to_string(id), id)
    {
    }
};

// What one table holds, for messages.
template <class Stored> char const* symbolKind()
{
    typedef std::remove_cv_t<Stored> Kind;
    if constexpr (std::is_same_v<Kind, Source>)
        return "source";
    else if constexpr (std::is_same_v<Kind, Media>)
        return "media";
    else if constexpr (std::is_same_v<Kind, Track>)
        return "track";
    else if constexpr (std::is_same_v<Kind, Effect>)
        return "effect";
    else if constexpr (std::is_same_v<Kind, ScreenMetaData>)
        return "screen metadata";
    else
        return "parameter";
}

// Looks an id up in one table of the symbol table. An id the table does not
// hold raises UnknownIdent naming the table's kind and the id. A stored object
// of another class than T gives an empty pointer.
template <class T, class Table> boost::shared_ptr<T const> symbolFinder(Table& table, unsigned int id)
{
    typedef typename Table::mapped_type::element_type Stored;
    auto const found = table.find(id);
    if (found == table.end())
        throw UnknownIdent(symbolKind<Stored>(), id);
    if constexpr (std::is_same_v<std::remove_cv_t<Stored>, std::remove_cv_t<T>>)
        return found->second;
    else
        return boost::dynamic_pointer_cast<T const>(found->second);
}

// The table from numeric ids to the model objects of one parse: sources,
// media, tracks, double parameters, effects and screen metadata, each kind in
// a table of its own, so one id may name an object of each kind. Registering
// an id again in the same table replaces the earlier object.
class SymbolTable : public NqObject {
public:
    SymbolTable();
    ~SymbolTable() override;

    template <class T> void addSymbol(unsigned int id, boost::shared_ptr<T> object) { tableFor<T>()[id] = object; }

    template <class P> void addParameterSymbol(unsigned int id, boost::shared_ptr<P> parameter)
    {
        m_parameters[id] = parameter;
    }

    template <class T> boost::shared_ptr<T const> symbolForIdent(unsigned int id)
    {
        return symbolFinder<T>(tableFor<T>(), id);
    }

    // Whether any of the six tables holds the id.
    bool hasSymbolForIdent(unsigned int id) const;

    // Whether the table of T's kind holds the id.
    template <class T> bool hasSymbolOfKind(unsigned int id) { return tableFor<T>().count(id) != 0; }

    typedef std::map<unsigned int, boost::shared_ptr<Source const>> SourceTable;
    typedef std::map<unsigned int, boost::shared_ptr<Media const>> MediaTable;
    typedef std::map<unsigned int, boost::shared_ptr<Track const>> TrackTable;
    typedef std::map<unsigned int, boost::shared_ptr<Parameter<double> const>> ParameterTable;
    typedef std::map<unsigned int, boost::shared_ptr<Effect const>> EffectTable;
    typedef std::map<unsigned int, boost::shared_ptr<ScreenMetaData const>> ScreenMetaDataTable;

    // The tables as they stand, for diagnostics.
    SourceTable const& sources() const { return m_sources; }
    MediaTable const& media() const { return m_media; }
    TrackTable const& tracks() const { return m_tracks; }
    ParameterTable const& parameters() const { return m_parameters; }
    EffectTable const& effects() const { return m_effects; }
    ScreenMetaDataTable const& screenMetaData() const { return m_screenMetaData; }

private:
    // The table of T's kind: the kind T is, else the kind it derives from
    // (exact kinds first, so that a kind may stay an incomplete type).
    template <class T> auto& tableFor()
    {
        typedef std::remove_cv_t<T> U;
        if constexpr (std::is_same_v<U, Source>)
            return m_sources;
        else if constexpr (std::is_same_v<U, Media>)
            return m_media;
        else if constexpr (std::is_same_v<U, Track>)
            return m_tracks;
        else if constexpr (std::is_same_v<U, Parameter<double>>)
            return m_parameters;
        else if constexpr (std::is_same_v<U, Effect>)
            return m_effects;
        else if constexpr (std::is_same_v<U, ScreenMetaData>)
            return m_screenMetaData;
        else if constexpr (std::is_base_of_v<Source, U>)
            return m_sources;
        else if constexpr (std::is_base_of_v<Media, U>)
            return m_media;
        else if constexpr (std::is_base_of_v<Track, U>)
            return m_tracks;
        else if constexpr (std::is_base_of_v<Parameter<double>, U>)
            return m_parameters;
        else if constexpr (std::is_base_of_v<Effect, U>)
            return m_effects;
        else {
            static_assert(std::is_base_of_v<ScreenMetaData, U>, "no symbol table for this kind of object");
            return m_screenMetaData;
        }
    }

    SourceTable m_sources;
    MediaTable m_media;
    TrackTable m_tracks;
    ParameterTable m_parameters;
    EffectTable m_effects;
    ScreenMetaDataTable m_screenMetaData;
};

}  // namespace NqMediaLib
