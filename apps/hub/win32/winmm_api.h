// The Windows multimedia MIDI API (winmm), included the same way by every
// file that uses it: windows.h without its min/max macros first (mmsystem.h
// needs its types), then mmsystem.h. Only the toolchain's own headers.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>
// After windows.h, whose types it needs.
#include <mmsystem.h>
