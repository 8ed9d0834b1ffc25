// The base image decompressor ('imdc', 'base'): the delegate of image
// decompressor components. A decompressor opens it, makes itself its target and
// hands it every call it does not handle. The base turns a decompression into
// calls on its target:
//   PreDecompress  -> Initialize (once per target), Preflight
//   BandDecompress -> BeginBand, DrawBand, EndBand (one band per frame)
// and wraps a target's draw procedure into a work function for decoding on
// another thread (GetBaseMPWorkFunction).
#pragma once

#include "platform/quicktime/Components.h"

// Registers the base decompressor once per process (again after it was
// unregistered) and returns it.
Component RegisterBaseImageDecompressorComponent();
