#include "ScreenMetaDataLoader/src/MacScreenMetaDataLoader.h"

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "ScreenMetaDataLoader/src/ParamSetter.h"
#include "VyrCapture/Source/BinaryReader.h"
#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"
#include "libraries/nqmedialib/ThreadSafe.h"

#include <boost/filesystem.hpp>

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace ScreenMetaDataLoader_NS {

using NqMediaLib::LeftParameter;
using NqMediaLib::Parameter;
using NqMediaLib::Point;
using NqMediaLib::Rect;

namespace {

// Makes a step parameter of value type V and fills it from the stream file at
// path through a Setter (a ParamSetter over the stream's payload type T).
template <class T, class Setter, class V>
boost::shared_ptr<Parameter<V>> loadFile(std::string const& path, std::string const& name,
                                         NqMediaLib::ScreenMetaDataLoader::Handle handle,
                                         NqMediaLib::ScreenMetaDataLoader::EditRateHandle editRate)
{
    // Checked here too, so that a load for a project that is gone fails the
    // same way whatever the file holds.
    if (editRate.expired())
        throw NqMediaLib::NqMediaLibException("the project of this screen metadata no longer exists");
    boost::shared_ptr<Parameter<V>> const parameter(new LeftParameter<V>(handle, name));
    Setter setter(parameter, editRate);
    VyrCapture::BinaryReader<T> reader;
    std::vector<unsigned char> const bytes = VyrCapture::binary_reader_detail::readWholeFile(path);
    // Records of a fixed size tell from the file's size how many keyframes
    // can come: their room is made once instead of growing record by record.
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, CGPoint> || std::is_same_v<T, CGRect>)
        static_cast<LeftParameter<V>&>(*parameter).reserveKeyFrames(bytes.size() / (sizeof(double) + sizeof(T)));
    // Every record's check and keyframe takes the project's read lock; taken
    // once here (after the file is read, so no writer waits on the disk),
    // those become nested read locks that touch no shared state. Without a
    // project the records fail as they always did.
    boost::shared_ptr<NqMediaLib::ThreadSafe const> const project = handle.lock();
    std::optional<NqMediaLib::ReadWriteMutex::ScopedReadLock> lock;
    if (project)
        lock.emplace(project->mutex());
    reader.parseBytes(setter, bytes.data(), bytes.size());
    return parameter;
}

}  // namespace

boost::shared_ptr<Parameter<Rect<float>>> MacScreenMetaDataLoader::loadRects(std::string const& path,
                                                                             std::string const& name, Handle handle,
                                                                             EditRateHandle editRate)
{
    if (name == "caretLocation") {
        boost::shared_ptr<Parameter<Rect<float>>> const parameter(new LeftParameter<Rect<float>>(handle, name));
        parameter->addKeyFrame(0, Rect<float>(0, 0, 0, 0));
        return parameter;
    }
    return loadFile<CGRect, RectParamSetter, Rect<float>>(path, name, handle, editRate);
}

boost::shared_ptr<Parameter<Point>> MacScreenMetaDataLoader::loadPoints(std::string const& path,
                                                                        std::string const& name, Handle handle,
                                                                        EditRateHandle editRate)
{
    return loadFile<CGPoint, PointParamSetter, Point>(path, name, handle, editRate);
}

boost::shared_ptr<Parameter<int>> MacScreenMetaDataLoader::loadInts(std::string const& path, std::string const& name,
                                                                    Handle handle, EditRateHandle editRate)
{
    if (name == "keyboardAction")
        return boost::shared_ptr<Parameter<int>>(new LeftParameter<int>(handle, name));
    return loadFile<int, IntParamSetter, int>(path, name, handle, editRate);
}

boost::shared_ptr<Parameter<std::list<Rect<float>>>>
MacScreenMetaDataLoader::loadRectCollection(std::string const& path, std::string const& name, Handle handle,
                                            EditRateHandle editRate)
{
    return loadFile<VyrCapture::DirtyRectArray, RectCollectionParamSetter, std::list<Rect<float>>>(path, name, handle,
                                                                                                   editRate);
}

boost::shared_ptr<Parameter<double>> MacScreenMetaDataLoader::loadDoubles(std::string const&, std::string const& name,
                                                                          Handle handle, EditRateHandle)
{
    if (name != "cursorOpacity")
        throw std::runtime_error("MacScreenMetaDataLoader::loadDoubles() not implemented");
    boost::shared_ptr<Parameter<double>> const parameter(new NqMediaLib::InterpolatingParam<double>(handle, name));
    parameter->addKeyFrame(0, 1.0);
    return parameter;
}

boost::shared_ptr<Parameter<std::string>> MacScreenMetaDataLoader::loadStrings(std::string const& path,
                                                                               std::string const& name, Handle handle,
                                                                               EditRateHandle editRate)
{
    return loadFile<std::string, StringParamSetter, std::string>(path, name, handle, editRate);
}

bool MacScreenMetaDataLoader::fileExists(std::string const& path)
{
    if (path.empty())
        return false;
    return boost::filesystem::exists(boost::filesystem::path(path));
}

}  // namespace ScreenMetaDataLoader_NS
