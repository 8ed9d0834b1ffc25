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
// OUTPUT.mov is written under a new name beside it and takes its name only
// when complete, so a failure or a stop signal leaves nothing new and an
// earlier file there as it was. The exit code is 0 only when every sample
// the recovery file describes is in OUTPUT.mov and the movie holds no more
// samples after them (but the one a killed recorder may have left without
// its record). When the recovery file does not belong to the movie or is
// damaged (or no sample of it lies in the movie), nothing is written and the
// exit code is 1; when it belongs only up to a point, the movie is cut short,
// or the movie holds more samples than the recovery file describes,
// OUTPUT.mov holds what could be rebuilt, standard error says what was kept
// and what was left out, and the exit code is 3.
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
    // Stopped (Ctrl+C, say), it leaves nothing beside OUTPUT.
    MovieRecovery::removeUnfinishedMovieOnStopSignals();
    try {
        const MovieRecovery::Outcome outcome = MovieRecovery::rebuildMovie(paths[0], paths[1], paths[2], timeScale);
        PlatformFoundation::printStandardOutput("%s: %u tracks, %llu samples\n", paths[2].c_str(), outcome.tracks,
                                                static_cast<unsigned long long>(outcome.samples));
        if (outcome.complete())
            return 0;
        // A partial rebuild: what it holds and what it lacks.
        std::fprintf(stderr, "movie-recover: %s holds %llu of the %llu samples that %s describes", paths[2].c_str(),
                     static_cast<unsigned long long>(outcome.samples),
                     static_cast<unsigned long long>(outcome.describedSamples), paths[0].c_str());
        if (outcome.dataAfter > 0)
            std::fprintf(stderr, ", and %s holds %llu bytes of samples after them that %s does not describe",
                         paths[1].c_str(), static_cast<unsigned long long>(outcome.dataAfter), paths[0].c_str());
        std::fprintf(stderr, ":\n");
        if (outcome.unmatchedSamples > 0)
            std::fprintf(stderr,
                         "movie-recover: %s belongs to %s only up to a point: its %s; %s holds the %llu samples "
                         "before it, the %llu from it on are left out\n",
                         paths[0].c_str(), paths[1].c_str(), outcome.mismatch.c_str(), paths[2].c_str(),
                         static_cast<unsigned long long>(outcome.samples),
                         static_cast<unsigned long long>(outcome.unmatchedSamples));
        if (outcome.missingSamples > 0)
            std::fprintf(stderr,
                         "movie-recover: %llu samples are left out: their data never reached %s (the movie is cut "
                         "short)\n",
                         static_cast<unsigned long long>(outcome.missingSamples), paths[1].c_str());
        if (outcome.dataAfter > 0)
            std::fprintf(stderr,
                         "movie-recover: the samples of the last %llu bytes of %s are left out: %s is cut short or "
                         "is another recording's\n",
                         static_cast<unsigned long long>(outcome.dataAfter), paths[1].c_str(), paths[0].c_str());
        return 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "movie-recover: %s\n", e.what());
        return 1;
    }
}
