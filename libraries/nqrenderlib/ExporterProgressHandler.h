#pragma once

#include <string>

namespace NqRenderLib {

// Receives an export's progress. The exporter calls it at most once per
// output frame with flag false and the fraction of the frames done (0 to 1),
// and once more at the end with flag true: the value is then 1 when the movie
// is complete, or the fraction reached when the export failed, and the text
// says why it failed (empty on success). Calls come on the thread that runs
// the export.
class ExporterProgressHandler {
public:
    virtual ~ExporterProgressHandler();
    virtual void exporterProgressUpdate(bool finished, double fraction, const std::string& message) = 0;
};

}  // namespace NqRenderLib
