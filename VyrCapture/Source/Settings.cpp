/*
 * Loads tuning numbers from a property list and answers later queries from the dictionary kept in
 * memory. The constructor stores that dictionary only once the file has been read and its root
 * checked, so an empty m_dictionary stands for every way of loading nothing. Both value()
 * overloads go through number(), which decides whether an entry is usable.
 */
#include "VyrCapture/Source/Settings.h"

#include <cmath>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

using PlatformFoundation::PlistValue;
using PlatformFoundation::SystemLog;

Settings* Settings::s_instance = nullptr;

Settings* Settings::instance()
{
    static std::once_flag once;
    // A thread that arrives during the first load waits in call_once, so the pointer is set before
    // it is returned.
    std::call_once(once, [] { s_instance = new Settings(tuningFilePath()); });
    return s_instance;
}

std::optional<std::string> Settings::tuningFilePath()
{
    return PlatformFoundation::resourcePath(kTuningFileName);
}

Settings::Settings(const std::optional<std::string>& path)
{
    if (!path) {
        SystemLog("no resources folder; default tuning values are used");
        return;
    }
    std::string error;
    auto plist = PlatformFoundation::readPropertyListFile(*path, &error);
    if (!plist) {
        SystemLog("tuning file not loaded (%s); default tuning values are used", error.c_str());
        return;
    }
    if (!plist->isDictionary()) {
        SystemLog("tuning file %s does not hold a dictionary; default tuning values are used", path->c_str());
        return;
    }
    // Unusable entries are only reported here and stay in the dictionary; number() turns them away
    // at each query.
    for (size_t i = 0; i < plist->keys().size(); ++i) {
        const PlistValue& v = plist->values()[i];
        if (!v.isNumber() || std::isnan(v.asDouble().value_or(0.0)))
            SystemLog("tuning value \"%s\" in %s is not a number; its default is used", plist->keys()[i].c_str(),
                      path->c_str());
    }
    m_dictionary = std::move(*plist);
}

const PlistValue* Settings::number(const std::string& key) const
{
    if (!m_dictionary)
        return nullptr;
    const PlistValue* v = m_dictionary->find(key);
    // A real that is not a number has no value to give (and no integer one).
    if (!v || !v->isNumber() || std::isnan(v->asDouble().value_or(0.0)))
        return nullptr;
    return v;
}

int Settings::value(const std::string& key, int defaultValue) const
{
    const PlistValue* v = number(key);
    // The default covers both a null from number() and a number for which asInt32() gives nothing.
    return v ? v->asInt32().value_or(defaultValue) : defaultValue;
}

double Settings::value(const std::string& key, double defaultValue) const
{
    const PlistValue* v = number(key);
    return v ? v->asDouble().value_or(defaultValue) : defaultValue;
}

}  // namespace VyrCapture
