#pragma once

#include <map>
#include <ostream>
#include <sstream>
#include <string>

namespace NqMediaLib {

// Where model objects write their XML. Writers fetch outStream() for every
// piece they write, so the frame writer can collect parts separately.
// Element identities (the "id" attribute) are numbered from 1 in the order the
// objects are first written through one options object.
class XMLOptions {
public:
    explicit XMLOptions(std::ostream& out);
    XMLOptions(XMLOptions const&) = delete;
    XMLOptions& operator=(XMLOptions const&) = delete;

    std::ostream& outStream() const { return *m_current; }
    unsigned identOf(void const* object);

    // Sends outStream() to another stream for its lifetime.
    class Redirect {
    public:
        Redirect(XMLOptions& options, std::ostream& to);
        Redirect(Redirect const&) = delete;
        Redirect& operator=(Redirect const&) = delete;
        ~Redirect();

    private:
        XMLOptions& m_options;
        std::ostream* m_previous;
    };

private:
    std::ostream* m_current;
    std::map<void const*, unsigned> m_idents;
};

// Writes a value into the options' stream and hands the stream back.
template <class T> std::ostream& operator<<(XMLOptions& options, T const& value)
{
    options.outStream() << value;
    return options.outStream();
}

class XMLIdentified {
public:
    virtual ~XMLIdentified();
    virtual void xmlIdent(XMLOptions& options) const = 0;
};

// An object that writes itself as one XML element. toXML writes the frame:
//
//   <indent><Name id="N"[ extra][ attributes]/>          (no content)
//   <indent><Name id="N"[ extra][ attributes]>           (with content)
//   ...content lines written by xmlBody at depth + 1...
//   <indent></Name>
//
// each line ended by "\n"; the indentation is genIndent(depth), two blanks a
// level. Nothing is escaped: the parts are written as the object gives them.
class XMLable : public virtual XMLIdentified {
public:
    ~XMLable() override;

    void xmlIdent(XMLOptions& options) const override;
    virtual void toXML(XMLOptions& options, int depth, std::string extraAttributes) const;

    virtual void xmlName(XMLOptions& options) const = 0;
    virtual void xmlAttributes(XMLOptions& options) const = 0;
    virtual void xmlBody(XMLOptions& options, int depth) const = 0;

    static std::string genIndent(int depth);
};

// The XML text of a string value: the characters unchanged.
std::string xml_representation(std::string const& value);

}  // namespace NqMediaLib
