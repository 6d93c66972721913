// The two optional lookups through which a printed back trace gets symbol names and source
// positions. They take the shapes of the debug-help functions SymFromAddr and
// SymGetLineFromAddr64; the library installs neither, so traces print addresses only unless a
// program installs its own.
#pragma once

#include <windows.h>
// The debug-help declarations build on the types of windows.h.
#include <dbghelp.h>

namespace eskfoundation::util {

using SymbolLookupFunction = BOOL (*)(HANDLE process, DWORD64 address, DWORD64* displacement,
                                      SYMBOL_INFO* symbol);
using LineLookupFunction = BOOL (*)(HANDLE process, DWORD64 address, DWORD* displacement,
                                    IMAGEHLP_LINE64* line);

// Installs both hooks; null removes one. The hooks are stored under the symbolizer lock, so the
// call waits for a lookup in progress on another thread, and every later lookup sees the new
// pair. A hook is called only with that lock held, one call at a time in the whole process.
void SetSymbolizerHooks(SymbolLookupFunction symbolLookup, LineLookupFunction lineLookup);

}  // namespace eskfoundation::util
