#include "NqMediaLib/src/parser/SymbolTable.h"

#include "NqMediaLib/src/model/Parameter.h"
#include "platform/nqmedialib/Media.h"
#include "platform/nqmedialib/Mixer.h"
#include "platform/nqmedialib/ScreenMetaData.h"
#include "platform/nqmedialib/Source.h"

namespace NqMediaLib {

SymbolTable::SymbolTable() = default;

SymbolTable::~SymbolTable() = default;

bool SymbolTable::hasSymbolForIdent(unsigned int id) const
{
    return m_sources.count(id) || m_media.count(id) || m_tracks.count(id) || m_parameters.count(id) ||
           m_effects.count(id) || m_screenMetaData.count(id);
}

}  // namespace NqMediaLib
