// The SWF kit: everything a movie is built from.
#pragma once

#include "platform/swfkit/FAction.h"
#include "platform/swfkit/FBitmap.h"
#include "platform/swfkit/FObj.h"
#include "platform/swfkit/FSWFStream.h"
#include "platform/swfkit/FShape.h"
#include "platform/swfkit/FSound.h"
#include "platform/swfkit/MD5.h"
