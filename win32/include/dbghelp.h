// The stand-in's debug-help header: the two lookup records and lookups of the shapes of
// SymFromAddr and SymGetLineFromAddr64, answered from the dynamic symbol table.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// 88 bytes before the name, as on x86-64 Windows; callers allocate MaxNameLen more characters.
typedef struct _SYMBOL_INFO {
    ULONG SizeOfStruct;
    ULONG TypeIndex;
    ULONG64 Reserved[2];
    ULONG Index;
    ULONG Size;
    ULONG64 ModBase;
    ULONG Flags;
    ULONG64 Value;
    ULONG64 Address;
    ULONG Register;
    ULONG Scope;
    ULONG Tag;
    ULONG NameLen;
    ULONG MaxNameLen;
    CHAR Name[1];
} SYMBOL_INFO, *PSYMBOL_INFO;

// 40 bytes, as on x86-64 Windows.
typedef struct _IMAGEHLP_LINE64 {
    DWORD SizeOfStruct;
    PVOID Key;
    DWORD LineNumber;
    CHAR* FileName;
    DWORD64 Address;
} IMAGEHLP_LINE64, *PIMAGEHLP_LINE64;

// The symbol that covers `address` (through StandinSymbolize): fills Name (at most MaxNameLen
// characters with the NUL), NameLen, Address and ModBase. `process` is not looked at.
BOOL WINAPI SymFromAddr(HANDLE process, DWORD64 address, PDWORD64 displacement,
                        PSYMBOL_INFO symbol);
// Source lines are not known to the stand-in: always FALSE with ERROR_NOT_SUPPORTED.
BOOL WINAPI SymGetLineFromAddr64(HANDLE process, DWORD64 address, PDWORD displacement,
                                 PIMAGEHLP_LINE64 line);

#ifdef __cplusplus
}
#endif
