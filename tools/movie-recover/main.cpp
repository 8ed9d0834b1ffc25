// movie-recover: rebuilds a readable movie after its recorder was killed.
//
//   movie-recover RECOVERY.bif MOVIE.mov OUTPUT.mov [--time-scale N]
//
// RECOVERY.bif is the movie's recovery file ("screen.bif" in the recording's
// recovery folder), MOVIE.mov the movie the recorder was writing (it holds
// the samples but no header) and OUTPUT.mov the new movie, which must be
// another file. The video time scale is that of the recorder's own frame
// format (30000) unless given.
//
// The recovery file must belong to the movie. When it does not, nothing is
// written and the exit code is 1; when it belongs only up to a point (a
// sample that is not the movie's), OUTPUT.mov holds the samples before that
// point, standard error says how many and why, and the exit code is 3.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/foundation/StandardOutput.h"
#include "tools/movie-recover/MovieRecovery.h"

int main(int argc, char** argv)
{
    std::string paths[3];
    int count = 0;
    int32_t timeScale = 30000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--time-scale" && i + 1 < argc) {
            timeScale = std::atoi(argv[++i]);
        } else if (a.rfind("--", 0) == 0 || count == 3) {
            count = -1;
            break;
        } else {
            paths[count++] = a;
        }
    }
    if (count != 3 || timeScale <= 0) {
        std::fprintf(stderr, "usage: movie-recover RECOVERY.bif MOVIE.mov OUTPUT.mov [--time-scale N]\n");
        return 2;
    }
    try {
        const MovieRecovery::Outcome outcome = MovieRecovery::rebuildMovie(paths[0], paths[1], paths[2], timeScale);
        PlatformFoundation::printStandardOutput("%s: %u tracks, %llu samples", paths[2].c_str(), outcome.tracks,
                                                static_cast<unsigned long long>(outcome.samples));
        if (outcome.missingSamples > 0)
            PlatformFoundation::printStandardOutput(" (%llu samples whose data never reached the movie left out)",
                                                    static_cast<unsigned long long>(outcome.missingSamples));
        PlatformFoundation::printStandardOutput("\n");
        if (outcome.unmatchedSamples > 0) {
            std::fprintf(stderr,
                         "movie-recover: %s belongs to %s only up to a point: its %s; %s holds the %llu samples "
                         "before it, the %llu from it on are left out\n",
                         paths[0].c_str(), paths[1].c_str(), outcome.mismatch.c_str(), paths[2].c_str(),
                         static_cast<unsigned long long>(outcome.samples),
                         static_cast<unsigned long long>(outcome.unmatchedSamples));
            return 3;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "movie-recover: %s\n", e.what());
        return 1;
    }
}
