/*
 * Makes a timeline's caption settings with their defaults, each a separate attribute that holds
 * the same weak project handle.
 */
#include "libraries/nqmedialib/CaptionAttributes.h"

namespace NqMediaLib {

boost::shared_ptr<CaptionAttributes> CaptionAttributes::create(boost::weak_ptr<ThreadSafe const> handle)
{
    // The constructor is private, so boost::make_shared could not reach it; the new object goes
    // straight into its owning pointer.
    return boost::shared_ptr<CaptionAttributes>(new CaptionAttributes(handle));
}

CaptionAttributes::CaptionAttributes(boost::weak_ptr<ThreadSafe const> handle)
    : m_enabled(new Attribute<bool>(false, handle)), m_fontName(new Attribute<std::string>("Helvetica", handle)),
      m_fontSize(new Attribute<int>(24, handle)), m_backgroundColor(new Attribute<Color>(Color(0, 0, 0, 1), handle)),
      m_foregroundColor(new Attribute<Color>(Color(1, 1, 1, 1), handle)),
      m_language(new Attribute<Language>(Language("en"), handle))
{
}

CaptionAttributes::~CaptionAttributes() = default;

}  // namespace NqMediaLib
