#pragma once

// ThreadPriorities is declared beside the tuning settings it reads.
#include "VyrCapture/Source/Settings.h"
