#pragma once

#include "foundation/VyrException.h"
