#pragma once

#include <string>

namespace NqRenderLib {

// The shader programs that the renders of this process are asked to apply.
// This renderer draws without OpenGL: it keeps the settings and an export
// that has a fragment shader set says once that it goes on without it.
class QTRVisualTrack {
public:
    struct Shader {
        std::string file;
        std::string entry;
        std::string extra;  // the fragment shader's texture, the vertex shader's model-view-projection name
    };

    static void setFragmentShader(const std::string& file, const std::string& entry, const std::string& texture);
    static void setVertexShader(const std::string& file, const std::string& entry, const std::string& modelviewproj);
    static Shader fragmentShader();
    static Shader vertexShader();
};

}  // namespace NqRenderLib
