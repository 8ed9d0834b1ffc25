// What can be described in the movie recovery file: the media whose samples
// the records describe, the label that opens each record, and the track's
// header and sample description blocks.
#pragma once

#include "platform/quicktime/Movies.h"

#include <cstdio>

class QTRecoverable {
public:
    virtual ~QTRecoverable() = default;
    virtual Media media() const = 0;
    // Four characters, for example "QTVS".
    virtual const char* sampleLabel() const = 0;
    virtual void writeSampleDescription(SampleDescription** description, FILE* file) = 0;
    virtual void writeRecoveryHeader(FILE* file) = 0;

protected:
    // The sample description block: the description's size, then the
    // description as it lies in memory (which starts with its size again).
    static void writeDescriptionBlock(SampleDescription** description, FILE* file);
};
