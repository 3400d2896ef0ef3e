/* A DLL that only tells that it was loaded: its entry point sets
 * SEALWIRE_PLANTED_LOADED in the process environment. The planted OpenSSL
 * configuration names it as a provider module and as an engine. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) SetEnvironmentVariableW(L"SEALWIRE_PLANTED_LOADED", L"1");
    return TRUE;
}
