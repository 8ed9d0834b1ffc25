// What libav says while the recorder encodes: its information and warnings
// (an encoder's statistics at its close, frames it still held) mean nothing to
// the user and are dropped; an error goes to the console log as one line.
#pragma once

namespace qtmovie {

// Sets the routing for the whole process; once is enough, more calls do
// nothing.
void routeLibavMessages();

}  // namespace qtmovie
