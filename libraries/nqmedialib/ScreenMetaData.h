#pragma once

#include "libraries/nqmedialib/NqObject.h"
#include "libraries/nqmedialib/ProjectEditRate.h"
#include "libraries/nqmedialib/ThreadSafe.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <list>
#include <map>
#include <mutex>
#include <string>

namespace NqMediaLib {

template <class T> class Parameter;
template <class T> class Rect;
class Point;
class FileRepresentation;
class Parametric;
class ParameterInterface;

// Turns the stream files of a screen recording into parameters when they are
// first asked for. Each operation gets the stream file, the parameter's name,
// the project's handle and its edit rate, and returns a new parameter.
class ScreenMetaDataLoader {
public:
    typedef boost::weak_ptr<ThreadSafe const> Handle;
    typedef boost::weak_ptr<ProjectEditRate const> EditRateHandle;

    virtual ~ScreenMetaDataLoader() = default;
    virtual boost::shared_ptr<Parameter<Rect<float>>> loadRects(std::string const& path, std::string const& name,
                                                                Handle handle, EditRateHandle editRate) = 0;
    virtual boost::shared_ptr<Parameter<Point>> loadPoints(std::string const& path, std::string const& name,
                                                           Handle handle, EditRateHandle editRate) = 0;
    virtual boost::shared_ptr<Parameter<int>> loadInts(std::string const& path, std::string const& name, Handle handle,
                                                       EditRateHandle editRate) = 0;
    virtual boost::shared_ptr<Parameter<std::list<Rect<float>>>>
    loadRectCollection(std::string const& path, std::string const& name, Handle handle, EditRateHandle editRate) = 0;
    virtual boost::shared_ptr<Parameter<double>> loadDoubles(std::string const& path, std::string const& name,
                                                             Handle handle, EditRateHandle editRate) = 0;
    virtual boost::shared_ptr<Parameter<std::string>> loadStrings(std::string const& path, std::string const& name,
                                                                  Handle handle, EditRateHandle editRate) = 0;
    virtual bool fileExists(std::string const& path) = 0;
};

// The screen metadata of a screen video: the stream files recorded with it
// (cursor, clicks, front-most window, changed areas, recording region, slide
// texts). Its parameters are made by the installed lazy loader the first time
// each is asked for, and kept.
class ScreenMetaData : public NqObject {
public:
    static boost::shared_ptr<ScreenMetaData> create(boost::weak_ptr<ThreadSafe const> handle,
                                                    boost::weak_ptr<FileRepresentation const> file,
                                                    boost::weak_ptr<ProjectEditRate const> editRate,
                                                    boost::weak_ptr<Parametric const> parametric);
    // The loader is kept, not owned; an empty one stops lazy loading.
    static void setLazyLoader(ScreenMetaDataLoader* loader);
    static ScreenMetaDataLoader* lazyLoader();

    ~ScreenMetaData() override;

    // The stream names, in the order the setters below list them.
    enum Stream {
        CaretLocation,
        CursorAction,
        CursorLocation,
        CursorOpacity,
        DirtyRects,
        KeyboardAction,
        RecordingRegion,
        TopmostWindowCoordinates,
        SlideTitles,
        SlideTexts,
        SlideComments,
        StreamCount
    };
    // The parameter name of a stream ("cursorLocation", "slideComments", ...).
    static char const* streamName(Stream stream);

    void setCaretLocationFile(std::string const& file) { setFile(CaretLocation, file); }
    void setCursorActionFile(std::string const& file) { setFile(CursorAction, file); }
    void setCursorLocationFile(std::string const& file) { setFile(CursorLocation, file); }
    void setCursorOpacityFile(std::string const& file) { setFile(CursorOpacity, file); }
    void setDirtyRectsFile(std::string const& file) { setFile(DirtyRects, file); }
    void setKeyboardActionFile(std::string const& file) { setFile(KeyboardAction, file); }
    void setRecordingRegionFile(std::string const& file) { setFile(RecordingRegion, file); }
    void setTopmostWindowCoordinatesFile(std::string const& file) { setFile(TopmostWindowCoordinates, file); }
    void setSlideTitlesFile(std::string const& file) { setFile(SlideTitles, file); }
    void setSlideTextsFile(std::string const& file) { setFile(SlideTexts, file); }
    void setSlideCommentsFile(std::string const& file) { setFile(SlideComments, file); }

    // The file set for a stream; empty when none was set.
    std::string file(Stream stream) const;
    bool hasFile(Stream stream) const;

    boost::weak_ptr<FileRepresentation const> fileRepresentation() const { return m_file; }
    boost::weak_ptr<Parametric const> parametric() const { return m_parametric; }

    // The parameters, loaded on first use. Empty when no loader is installed,
    // or when the stream has no file the loader can find (caret location,
    // keyboard action and cursor opacity are made without a file).
    boost::shared_ptr<Parameter<Rect<float>>> caretLocation() const;
    boost::shared_ptr<Parameter<int>> cursorAction() const;
    boost::shared_ptr<Parameter<Point>> cursorLocation() const;
    boost::shared_ptr<Parameter<double>> cursorOpacity() const;
    boost::shared_ptr<Parameter<std::list<Rect<float>>>> dirtyRects() const;
    boost::shared_ptr<Parameter<int>> keyboardAction() const;
    boost::shared_ptr<Parameter<Rect<float>>> recordingRegion() const;
    boost::shared_ptr<Parameter<Rect<float>>> topmostWindowCoordinates() const;
    boost::shared_ptr<Parameter<std::string>> slideTitles() const;
    boost::shared_ptr<Parameter<std::string>> slideTexts() const;
    boost::shared_ptr<Parameter<std::string>> slideComments() const;

private:
    ScreenMetaData(boost::weak_ptr<ThreadSafe const> handle, boost::weak_ptr<FileRepresentation const> file,
                   boost::weak_ptr<ProjectEditRate const> editRate, boost::weak_ptr<Parametric const> parametric);

    void setFile(Stream stream, std::string const& file);
    template <class P, class Load> boost::shared_ptr<P> lazy(Stream stream, Load load) const;

    boost::weak_ptr<ThreadSafe const> m_handle;
    boost::weak_ptr<FileRepresentation const> m_file;
    boost::weak_ptr<ProjectEditRate const> m_editRate;
    boost::weak_ptr<Parametric const> m_parametric;
    std::string m_files[StreamCount];
    bool m_set[StreamCount] = {};
    mutable std::mutex m_loadMutex;
    mutable bool m_isLoaded[StreamCount] = {};
    mutable boost::shared_ptr<void> m_loaded[StreamCount];
};

}  // namespace NqMediaLib
