/* A 32-bit host that calls as VB6, VBA and C#'s x86 default do: it pushes
 * the arguments and expects the callee to pop them (__stdcall). Every export
 * of sealwire_std.dll, called with all arguments zero (each refuses them or
 * does nothing harmful), must leave the stack where it was; the same call of
 * sealwire.dll's __cdecl export leaves the arguments' bytes behind, which
 * shows that the measure sees them. Then a few calls with real arguments
 * through __stdcall prototypes.
 *
 *   stdcall_host SEALWIRE_DLL STD_DLL TABLE
 *
 * TABLE: "name bytes" lines, the bytes of each export's arguments (from
 * sealwire_std.def). Prints "drift name std cdecl" per export. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sealwire.h"

/* Calls fn with `count` 32-bit arguments pushed right to left and gives by
 * how many bytes esp was lower after the call than before the pushes: 0
 * when fn popped them (__stdcall), 4 * count when it left them (__cdecl). */
static uint32_t stack_left(void *fn, const uint32_t *args, uint32_t count) {
    uint32_t left;
    __asm__ volatile(
        "movl %%esp, %%edi\n\t"
        "movl %[count], %%ecx\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%[args],%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%[fn]\n\t"
        "movl %%edi, %%ecx\n\t"
        "subl %%esp, %%ecx\n\t"
        "movl %%edi, %%esp\n\t"
        : "=&c"(left)
        : [fn] "b"(fn), [args] "S"(args), [count] "m"(count)
        : "eax", "edx", "edi", "memory", "cc");
    return left;
}

static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

typedef int(__stdcall *std_md5_fn)(const unsigned char *, int, char *, int *);
typedef int(__stdcall *std_base64_fn)(const char *, int, char **, int *);
typedef void(__stdcall *std_free_fn)(void *);
typedef int(__stdcall *std_detail_fn)(int *, int *, int *);
typedef void(__stdcall *std_set_detail_fn)(int, int, int);
typedef void(__stdcall *std_void_fn)(void);

static FARPROC need(HMODULE dll, const char *name) {
    FARPROC f = GetProcAddress(dll, name);
    if (f == NULL) {
        printf("FAILED: %s not exported\n", name);
        exit(1);
    }
    return f;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        printf("usage: stdcall_host SEALWIRE_DLL STD_DLL TABLE\n");
        return 2;
    }
    HMODULE cdecl_dll = LoadLibraryA(argv[1]);
    HMODULE std_dll = LoadLibraryA(argv[2]);
    FILE *table = fopen(argv[3], "r");
    if (cdecl_dll == NULL || std_dll == NULL || table == NULL) {
        printf("FAILED: cannot load the DLLs or read the table\n");
        return 1;
    }
    ((std_void_fn)(void (*)(void))need(std_dll, "ssl_init"))();

    static const uint32_t zeros[16];
    char name[128];
    unsigned bytes;
    int exports = 0;
    while (fscanf(table, "%127s %u", name, &bytes) == 2) {
        if (bytes > sizeof zeros || bytes % 4 != 0) {
            printf("FAILED: %s takes %u bytes\n", name, bytes);
            return 1;
        }
        /* ssl_uninit would stop the library under the calls after it. */
        if (strcmp(name, "ssl_uninit") == 0) continue;
        const uint32_t std_left =
            stack_left((void *)need(std_dll, name), zeros, bytes / 4);
        const uint32_t cdecl_left =
            stack_left((void *)need(cdecl_dll, name), zeros, bytes / 4);
        printf("drift %s %u %u\n", name, std_left, cdecl_left);
        check(std_left == 0, name);
        check(cdecl_left == bytes, "the __cdecl export does not leave its arguments");
        ++exports;
    }
    fclose(table);
    check(exports > 30, "the table lists the exports");

    /* Real arguments through __stdcall prototypes. */
    char digest[33] = {0};
    int digest_len = sizeof digest;
    std_md5_fn md5 = (std_md5_fn)(void (*)(void))need(std_dll, "ssl_md5_digest");
    check(md5((const unsigned char *)"abc", 3, digest, &digest_len) == 0 &&
              strcmp(digest, "900150983cd24fb0d6963f7d28e17f72") == 0,
          "ssl_md5_digest of abc");
    char *b64 = NULL;
    int b64_len = 0;
    std_base64_fn encode = (std_base64_fn)(void (*)(void))need(std_dll, "ssl_base64_encode");
    check(encode("hello", 5, &b64, &b64_len) == 0 && b64 != NULL &&
              strncmp(b64, "aGVsbG8=", 8) == 0,
          "ssl_base64_encode of hello");
    ((std_free_fn)(void (*)(void))need(std_dll, "ssl_free_buffer"))(b64);
    ((std_set_detail_fn)(void (*)(void))need(std_dll, "SetLastDetailError"))(7, 8, 9);
    int code = 0, ssl = 0, sys = 0;
    check(((std_detail_fn)(void (*)(void))need(std_dll, "ssl_get_detail_error"))(
              &code, &ssl, &sys) == 0 &&
              code == 7 && ssl == 8 && sys == 9,
          "SetLastDetailError and ssl_get_detail_error");
    ((std_void_fn)(void (*)(void))need(std_dll, "ssl_uninit"))();
    printf("%s: %d exports checked\n", failures == 0 ? "stdcall_host ok" : "stdcall_host failed",
           exports);
    return failures == 0 ? 0 : 1;
}
