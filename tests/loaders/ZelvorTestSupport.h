#pragma once

// What the statistics loader raises for a path, as text ("no error" when it
// loads).

#include "NqMediaLib/src/clipbin/ZelvorStatsLoader.h"
#include "libraries/nqmedialib/MediaFileStats.h"

#include <exception>
#include <string>

namespace LoaderTest {

inline std::string zelvorLoadError(std::string const& path)
{
    NqMediaLib::ZelvorStatsLoader loader;
    boost::shared_ptr<NqMediaLib::MediaFileStats> const stats = NqMediaLib::MediaFileStats::create();
    try {
        loader.loadStats(path, *stats);
    } catch (std::exception const& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace LoaderTest
