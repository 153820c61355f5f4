// The host runtime library, all of it.
#pragma once
#include "callback.h"
#include "corelib_status.h"
#include "dsio.h"
#include "errors.h"
#include "frame_buffer.h"
#include "memory.h"
#include "strings.h"
#include "winapi.h"
