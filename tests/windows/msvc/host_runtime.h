/* What the MSVC-style test hosts need from the system. There is no Windows
 * SDK and no MSVC C runtime on the build machine, so the hosts are
 * freestanding programs: their own entry point, no C runtime, and the few
 * kernel32 functions declared here (linked through an import library made
 * from kernel32.def). The library is reached only through sealwire.h. */
#ifndef HOST_RUNTIME_H
#define HOST_RUNTIME_H

#include <stddef.h> /* size_t: the compiler's own header */

#define HOST_API __declspec(dllimport)
#define HOST_WINAPI __stdcall

typedef int(HOST_WINAPI *host_farproc)(void);

HOST_API __declspec(noreturn) void HOST_WINAPI ExitProcess(unsigned int code);
HOST_API int HOST_WINAPI FreeLibrary(void *module);
HOST_API unsigned long HOST_WINAPI GetEnvironmentVariableA(const char *name, char *value,
                                                          unsigned long size);
HOST_API unsigned long HOST_WINAPI GetModuleFileNameA(void *module, char *path,
                                                     unsigned long size);
HOST_API void *HOST_WINAPI GetModuleHandleA(const char *name);
HOST_API host_farproc HOST_WINAPI GetProcAddress(void *module, const char *name);
HOST_API void *HOST_WINAPI GetStdHandle(unsigned long which);
HOST_API void *HOST_WINAPI LoadLibraryA(const char *name);
HOST_API void *HOST_WINAPI VirtualAlloc(void *address, size_t size, unsigned long type,
                                       unsigned long protect);
HOST_API int HOST_WINAPI WriteFile(void *file, const void *data, unsigned long size,
                                   unsigned long *written, void *overlapped);

/* Standard output, a line at a time: "name value\n". */
void host_out(const char *name, const char *value);
void host_out_int(const char *name, long value);
/* "name 0x<hex digits>", as wide as a pointer. */
void host_out_address(const char *name, const void *address);
/* Writes "FAILED what" and ends the process with 1. */
__declspec(noreturn) void host_fail(const char *what);
void host_check(int ok, const char *what);

int host_equal(const char *a, const char *b);
int host_length(const char *text);
/* The value of an environment variable as a number; 0 when unset. */
long host_env_int(const char *name);
/* The value of an environment variable written as 0x<hex>; 0 when unset. */
unsigned long long host_env_hex(const char *name);
/* The value into room; fails the host when it is unset or too long. */
void host_env_text(const char *name, char *room, unsigned long size);
/* The path of a loaded module, into room. */
void host_module_path(void *module, char *room, unsigned long size);

#endif
