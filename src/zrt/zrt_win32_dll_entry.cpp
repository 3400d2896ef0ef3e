// The entry point of sealwire.dll alone (the static archive's programs have
// their own): the C runtime's, except at the end of the process.
#include <windows.h>

// The C runtime's entry point of a DLL (mingw-w64's crtdll.c): it calls
// DllMain and, at process detach, the DLL's atexit list and the destructors
// of its static objects.
extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

// The DLL's entry point (linked with --entry). A detach with a non-NULL
// reserved is the end of the process: Windows has already ended the other
// threads wherever they were, holding the log's line counters, OpenSSL's
// locks or the session cache's, half through a handshake. Nothing may run
// then that waits for them or touches what they changed, so the C
// runtime's exit list (OpenSSL's clean-up, the log file's closer: it waited
// for the line a killed thread had begun, for ever) is not run; the system
// takes back the memory, handles and the log file. The DLL is pinned, so
// no other detach of the process comes.
extern "C" BOOL WINAPI sw_dll_entry(HANDLE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) return TRUE;
    return DllMainCRTStartup(module, reason, reserved);
}
