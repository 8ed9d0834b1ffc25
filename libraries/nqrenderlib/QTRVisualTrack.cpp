/*
 * Keeps one fragment and one vertex shader setting for the whole process, both behind one mutex.
 * Setters replace a whole Shader and getters return a copy, so no caller sees half of an update.
 */
#include "libraries/nqrenderlib/QTRVisualTrack.h"

#include "libraries/nqrenderlib/ExporterProgressHandler.h"

#include <mutex>

namespace NqRenderLib {

ExporterProgressHandler::~ExporterProgressHandler() = default;

namespace {

// A static inside a function is created on first use, safely across threads, so start-up order
// does not matter.
std::mutex& shaderMutex()
{
    static std::mutex mutex;
    return mutex;
}

QTRVisualTrack::Shader& fragment()
{
    static QTRVisualTrack::Shader shader;
    return shader;
}

QTRVisualTrack::Shader& vertex()
{
    static QTRVisualTrack::Shader shader;
    return shader;
}

}  // namespace

void QTRVisualTrack::setFragmentShader(const std::string& file, const std::string& entry, const std::string& texture)
{
    std::lock_guard<std::mutex> lock(shaderMutex());
    fragment() = Shader{file, entry, texture};
}

void QTRVisualTrack::setVertexShader(const std::string& file, const std::string& entry,
                                     const std::string& modelviewproj)
{
    std::lock_guard<std::mutex> lock(shaderMutex());
    vertex() = Shader{file, entry, modelviewproj};
}

QTRVisualTrack::Shader QTRVisualTrack::fragmentShader()
{
    std::lock_guard<std::mutex> lock(shaderMutex());
    // The copy is made before the lock is released.
    return fragment();
}

QTRVisualTrack::Shader QTRVisualTrack::vertexShader()
{
    std::lock_guard<std::mutex> lock(shaderMutex());
    return vertex();
}

}  // namespace NqRenderLib
