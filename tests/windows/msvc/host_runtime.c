/* The freestanding hosts' output, environment and comparisons (see
 * host_runtime.h). */
#include "host_runtime.h"

/* Writes "name value" lines to standard output and reads settings with Win32 calls alone. The
   host_out functions turn their value into text and end in write_text. Failed checks, and text or
   paths that are missing or do not fit, go to host_fail, which prints a FAILED line and ends the
   process with exit code 1; the number readers return 0 instead. */
#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static void write_text(const char *text) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (unsigned long)host_length(text), &written,
              0);
}

int host_length(const char *text) {
    int n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

/* The loop stops at the first difference or at the end of a, and the bytes reached are equal only
   if both strings end there: "ab" against "abc" compares the zero byte with c. */
int host_equal(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

void host_out(const char *name, const char *value) {
    write_text(name);
    write_text(" ");
    write_text(value);
    write_text("\n");
}

void host_out_int(const char *name, long value) {
    char digits[16];
    char *at = digits + sizeof digits - 1;
    /* Negated as unsigned, since the lowest long has no positive counterpart. */
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    *at = '\0';
    do {
        *--at = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--at = '-';
    host_out(name, at);
}

void host_out_address(const char *name, const void *address) {
    static const char digits[] = "0123456789abcdef";
    char text[2 + 2 * sizeof address + 1];
    unsigned long long value = (unsigned long long)address;
    int i;
    text[0] = '0';
    text[1] = 'x';
    for (i = 0; i < (int)(2 * sizeof address); ++i)
        text[2 + i] = digits[(value >> (4 * (2 * sizeof address - 1 - i))) & 15u];
    text[2 + 2 * sizeof address] = '\0';
    host_out(name, text);
}

void host_fail(const char *what) {
    host_out("FAILED", what);
    ExitProcess(1);
}

void host_check(int ok, const char *what) {
    if (!ok) host_fail(what);
}

long host_env_int(const char *name) {
    char text[16];
    unsigned long n = GetEnvironmentVariableA(name, text, sizeof text);
    long value = 0;
    unsigned long i;
    /* For a value that does not fit, the call returns the size needed and text is not usable. */
    if (n == 0 || n >= sizeof text) return 0;
    for (i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

unsigned long long host_env_hex(const char *name) {
    char text[24];
    unsigned long n = GetEnvironmentVariableA(name, text, sizeof text);
    unsigned long long value = 0;
    unsigned long i;
    /* At least one digit must follow 0x, and only lower-case letters count: 0x1f gives 1 * 16 + 15
       = 31, 0x1F gives 0. */
    if (n < 3 || n >= sizeof text || text[0] != '0' || text[1] != 'x') return 0;
    for (i = 2; i < n; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return 0;
        value = value * 16 + (unsigned)digit;
    }
    return value;
}

void host_env_text(const char *name, char *room, unsigned long size) {
    unsigned long n = GetEnvironmentVariableA(name, room, size);
    if (n == 0 || n >= size) host_fail(name);
}

void host_module_path(void *module, char *room, unsigned long size) {
    unsigned long n = GetModuleFileNameA(module, room, size);
    /* On truncation GetModuleFileNameA returns size itself, so n == size is a failure too. */
    if (n == 0 || n >= size) host_fail("GetModuleFileNameA");
}
