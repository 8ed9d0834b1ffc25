/*
 * Answers whether an id is in use for some kind of object, asking the tables one after another and
 * stopping at the first that holds it; nothing is inserted.
 */
#include "NqMediaLib/src/parser/SymbolTable.h"

#include "NqMediaLib/src/model/Parameter.h"
#include "libraries/nqmedialib/Media.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/ScreenMetaData.h"
#include "libraries/nqmedialib/Source.h"

namespace NqMediaLib {

SymbolTable::SymbolTable() = default;

SymbolTable::~SymbolTable() = default;

bool SymbolTable::hasSymbolForIdent(unsigned int id) const
{
    return m_sources.count(id) || m_media.count(id) || m_tracks.count(id) || m_parameters.count(id) ||
           m_effects.count(id) || m_screenMetaData.count(id);
}

}  // namespace NqMediaLib
