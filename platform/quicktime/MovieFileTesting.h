// Test hook of the movie-file layer.
#pragma once

#include "platform/quicktime/Movies.h"

// Moves the end of the movie's data forward by bytes, leaving a hole in the
// file, so that tests reach sample offsets past 4 GiB without writing them.
OSErr QTMovieSkipDataForTesting(Movie movie, int64_t bytes);
