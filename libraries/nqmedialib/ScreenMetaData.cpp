/*
 * Serves the parameters of a recording's streams, building each on first request. A setter records
 * a path under its Stream index and drops the old parameter; an accessor picks the stream, the
 * parameter type and the matching loader method, and lazy does the rest. The per-stream arrays
 * belong to one object and are guarded by its m_loadMutex, whereas the loader is a single pointer
 * shared by all objects. Until a loader is installed, a stream not yet loaded yields an empty
 * pointer, and asking again later can succeed.
 */
#include "libraries/nqmedialib/ScreenMetaData.h"

#include <atomic>

namespace NqMediaLib {

namespace {

// Atomic, so one thread may install a loader while another reads the pointer. It does not keep the
// loader alive: the loader must outlast every load that uses it.
std::atomic<ScreenMetaDataLoader*> installedLoader{nullptr};

// For these streams lazy skips the file check and calls the loader even when no path was set.
bool madeWithoutFile(ScreenMetaData::Stream stream)
{
    return stream == ScreenMetaData::CaretLocation || stream == ScreenMetaData::KeyboardAction ||
           stream == ScreenMetaData::CursorOpacity;
}

}  // namespace

boost::shared_ptr<ScreenMetaData> ScreenMetaData::create(boost::weak_ptr<ThreadSafe const> handle,
                                                         boost::weak_ptr<FileRepresentation const> file,
                                                         boost::weak_ptr<ProjectEditRate const> editRate,
                                                         boost::weak_ptr<Parametric const> parametric)
{
    return boost::shared_ptr<ScreenMetaData>(new ScreenMetaData(handle, file, editRate, parametric));
}

ScreenMetaData::ScreenMetaData(boost::weak_ptr<ThreadSafe const> handle, boost::weak_ptr<FileRepresentation const> file,
                               boost::weak_ptr<ProjectEditRate const> editRate,
                               boost::weak_ptr<Parametric const> parametric)
    : m_handle(handle), m_file(file), m_editRate(editRate), m_parametric(parametric)
{
}

ScreenMetaData::~ScreenMetaData() = default;

// Parameters already kept are still returned after the loader changes; only later loads use the
// new one.
void ScreenMetaData::setLazyLoader(ScreenMetaDataLoader* loader)
{
    installedLoader.store(loader);
}

ScreenMetaDataLoader* ScreenMetaData::lazyLoader()
{
    return installedLoader.load();
}

char const* ScreenMetaData::streamName(Stream stream)
{
    // The order must match Stream: CursorLocation is 2 and picks the third name. A stream added
    // without a name here would give a null pointer.
    static char const* const names[StreamCount] = {
        "caretLocation", "cursorAction",   "cursorLocation",  "cursorOpacity",
        "dirtyRects",    "keyboardAction", "recordingRegion", "topmostWindowCoordinates",
        "slideTitles",   "slideTexts",     "slideComments"};
    return stream >= 0 && stream < StreamCount ? names[stream] : "";
}

// Setting the same path again also forces a reload. Parameters handed out earlier live on with
// their holders.
void ScreenMetaData::setFile(Stream stream, std::string const& file)
{
    std::lock_guard<std::mutex> lock(m_loadMutex);
    m_files[stream] = file;
    m_set[stream] = true;
    m_loaded[stream].reset();  // a new file is read anew
    m_isLoaded[stream] = false;
}

// Returns a copy, since another thread may replace the stored path once the lock is released.
std::string ScreenMetaData::file(Stream stream) const
{
    std::lock_guard<std::mutex> lock(m_loadMutex);
    return stream >= 0 && stream < StreamCount ? m_files[stream] : std::string();
}

// Tells whether a setter was called for the stream, not whether the file exists.
bool ScreenMetaData::hasFile(Stream stream) const
{
    std::lock_guard<std::mutex> lock(m_loadMutex);
    return stream >= 0 && stream < StreamCount && m_set[stream];
}

// P must be the type the stream was loaded with: m_loaded stores it as void and the cast back is
// unchecked. The lock is held during the load, so threads asking together load once, and the
// loader must not call back into this object's locked methods.
template <class P, class Load> boost::shared_ptr<P> ScreenMetaData::lazy(Stream stream, Load load) const
{
    std::lock_guard<std::mutex> lock(m_loadMutex);
    // The flag, not the pointer, marks a finished load, so an empty result from the loader is kept
    // too and not retried.
    if (m_isLoaded[stream])
        return boost::static_pointer_cast<P>(m_loaded[stream]);
    ScreenMetaDataLoader* const loader = lazyLoader();
    if (!loader)
        return boost::shared_ptr<P>();
    std::string const& path = m_files[stream];
    // Nothing is marked as loaded here, so a file that appears later is found by the next call.
    if (!madeWithoutFile(stream) && !loader->fileExists(path))
        return boost::shared_ptr<P>();
    // If the loader throws, the flag stays false and the next call tries again.
    boost::shared_ptr<P> const parameter = (loader->*load)(path, streamName(stream), m_handle, m_editRate);
    m_loaded[stream] = parameter;
    m_isLoaded[stream] = true;
    return parameter;
}

boost::shared_ptr<Parameter<Rect<float>>> ScreenMetaData::caretLocation() const
{
    return lazy<Parameter<Rect<float>>>(CaretLocation, &ScreenMetaDataLoader::loadRects);
}

boost::shared_ptr<Parameter<int>> ScreenMetaData::cursorAction() const
{
    return lazy<Parameter<int>>(CursorAction, &ScreenMetaDataLoader::loadInts);
}

boost::shared_ptr<Parameter<Point>> ScreenMetaData::cursorLocation() const
{
    return lazy<Parameter<Point>>(CursorLocation, &ScreenMetaDataLoader::loadPoints);
}

boost::shared_ptr<Parameter<double>> ScreenMetaData::cursorOpacity() const
{
    return lazy<Parameter<double>>(CursorOpacity, &ScreenMetaDataLoader::loadDoubles);
}

boost::shared_ptr<Parameter<std::list<Rect<float>>>> ScreenMetaData::dirtyRects() const
{
    return lazy<Parameter<std::list<Rect<float>>>>(DirtyRects, &ScreenMetaDataLoader::loadRectCollection);
}

// Uses the same loader method as cursorAction; only the path and name arguments tell the two
// apart.
boost::shared_ptr<Parameter<int>> ScreenMetaData::keyboardAction() const
{
    return lazy<Parameter<int>>(KeyboardAction, &ScreenMetaDataLoader::loadInts);
}

boost::shared_ptr<Parameter<Rect<float>>> ScreenMetaData::recordingRegion() const
{
    return lazy<Parameter<Rect<float>>>(RecordingRegion, &ScreenMetaDataLoader::loadRects);
}

boost::shared_ptr<Parameter<Rect<float>>> ScreenMetaData::topmostWindowCoordinates() const
{
    return lazy<Parameter<Rect<float>>>(TopmostWindowCoordinates, &ScreenMetaDataLoader::loadRects);
}

// The three slide streams all load as strings but are kept separately, so asking for titles does
// not load texts or comments.
boost::shared_ptr<Parameter<std::string>> ScreenMetaData::slideTitles() const
{
    return lazy<Parameter<std::string>>(SlideTitles, &ScreenMetaDataLoader::loadStrings);
}

boost::shared_ptr<Parameter<std::string>> ScreenMetaData::slideTexts() const
{
    return lazy<Parameter<std::string>>(SlideTexts, &ScreenMetaDataLoader::loadStrings);
}

boost::shared_ptr<Parameter<std::string>> ScreenMetaData::slideComments() const
{
    return lazy<Parameter<std::string>>(SlideComments, &ScreenMetaDataLoader::loadStrings);
}

}  // namespace NqMediaLib
