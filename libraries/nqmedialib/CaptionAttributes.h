#pragma once

#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/NqObject.h"
#include "libraries/nqmedialib/Values.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

namespace NqMediaLib {

// How a timeline shows its captions: whether at all, in which font and size,
// on which background and in which text colour, and their language. Each
// setting is an attribute changed through SetAttributeValueCmd. Defaults:
// disabled, "Helvetica" 24, opaque black background, opaque white text, "en".
class CaptionAttributes : public NqObject {
public:
    static boost::shared_ptr<CaptionAttributes> create(boost::weak_ptr<ThreadSafe const> handle);
    ~CaptionAttributes() override;

    boost::shared_ptr<Attribute<bool> const> enabledAttr() const { return m_enabled; }
    boost::shared_ptr<Attribute<std::string> const> fontNameAttr() const { return m_fontName; }
    boost::shared_ptr<Attribute<int> const> fontSizeAttr() const { return m_fontSize; }
    boost::shared_ptr<Attribute<Color> const> backgroundColorAttr() const { return m_backgroundColor; }
    boost::shared_ptr<Attribute<Color> const> foregroundColorAttr() const { return m_foregroundColor; }
    boost::shared_ptr<Attribute<Language> const> languageAttr() const { return m_language; }

private:
    explicit CaptionAttributes(boost::weak_ptr<ThreadSafe const> handle);

    boost::shared_ptr<Attribute<bool>> m_enabled;
    boost::shared_ptr<Attribute<std::string>> m_fontName;
    boost::shared_ptr<Attribute<int>> m_fontSize;
    boost::shared_ptr<Attribute<Color>> m_backgroundColor;
    boost::shared_ptr<Attribute<Color>> m_foregroundColor;
    boost::shared_ptr<Attribute<Language>> m_language;
};

}  // namespace NqMediaLib
