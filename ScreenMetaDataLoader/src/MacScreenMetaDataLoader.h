#pragma once

#include "libraries/nqmedialib/ScreenMetaData.h"

#include <list>
#include <string>

namespace ScreenMetaDataLoader_NS {

// The exporter's lazy loader of screen metadata: each load operation makes a
// new step parameter with the given name and fills it with one keyframe per
// project tick from a metadata stream file. A few names are made without a
// file ("caretLocation", "keyboardAction", "cursorOpacity").
//
// Errors: a stream file that cannot be opened raises the reader's
// VyrException; a project that no longer exists raises NqMediaLibException.
// The loader keeps nothing, so any thread may call it.
class MacScreenMetaDataLoader : public NqMediaLib::ScreenMetaDataLoader {
public:
    MacScreenMetaDataLoader() = default;
    ~MacScreenMetaDataLoader() override = default;

    // Rectangle stream; "caretLocation" reads no file and gets one keyframe at
    // tick 0 with an all-zero rectangle.
    boost::shared_ptr<NqMediaLib::Parameter<NqMediaLib::Rect<float>>>
    loadRects(std::string const& path, std::string const& name, Handle handle, EditRateHandle editRate) override;
    // Point stream; each point becomes (x, y, 0).
    boost::shared_ptr<NqMediaLib::Parameter<NqMediaLib::Point>>
    loadPoints(std::string const& path, std::string const& name, Handle handle, EditRateHandle editRate) override;
    // Integer stream without its baseline records (16); "keyboardAction"
    // reads no file and has no keyframes.
    boost::shared_ptr<NqMediaLib::Parameter<int>> loadInts(std::string const& path, std::string const& name,
                                                           Handle handle, EditRateHandle editRate) override;
    // Rectangle-list stream.
    boost::shared_ptr<NqMediaLib::Parameter<std::list<NqMediaLib::Rect<float>>>>
    loadRectCollection(std::string const& path, std::string const& name, Handle handle,
                       EditRateHandle editRate) override;
    // Only "cursorOpacity": an interpolating parameter with 1.0 at tick 0.
    // Any other name raises std::runtime_error before anything is made.
    boost::shared_ptr<NqMediaLib::Parameter<double>> loadDoubles(std::string const& path, std::string const& name,
                                                                 Handle handle, EditRateHandle editRate) override;
    // Text stream.
    boost::shared_ptr<NqMediaLib::Parameter<std::string>> loadStrings(std::string const& path, std::string const& name,
                                                                      Handle handle, EditRateHandle editRate) override;

    // False for an empty path; otherwise whether anything exists at path.
    // Errors of the file-system test propagate.
    bool fileExists(std::string const& path) override;
};

}  // namespace ScreenMetaDataLoader_NS
