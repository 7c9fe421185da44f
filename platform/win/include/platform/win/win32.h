// Win32-named entry points that the ported code calls directly, over the platform layer.
#pragma once

#include "platform/win/types.h"

DWORD GetTickCount();
void Sleep(DWORD ms);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
void OutputDebugStringA(const char* text);
DWORD GetLastError();
void SetLastError(DWORD error);
