/* A Windows host that links nothing of sealwire: it loads sealwire.dll with
 * LoadLibraryA, finds every export with GetProcAddress and calls through the
 * function-pointer types of sealwire.h (an MD5 against RFC 1321's digest,
 * Base64 with the buffer handed back, a plain exchange with the Linux device
 * server). It also reads the DLL's version resource as Explorer does, through
 * version.dll. Built like link_host.c: clang-cl /TC /W4 /WX, lld-link
 * /SAFESEH. */
#include "sealwire.h"

#include "host_runtime.h"

#define EXCHANGE_CMD 0x5EA2u

/* GetProcAddress matches names exactly, so these must be spelled as the DLL exports them,
   "ssl_destory_rsa_ctx" included. An export added to the DLL goes unchecked here until its name is
   added. */
static const char *const export_names[] = {
    "ssl_init",           "ssl_uninit",          "ssl_get_detail_error", "SetLastDetailError",
    "ssl_get_detail_text", "ssl_set_option",     "ssl_set_log_callback",
    "ssl_base64_encode",  "ssl_base64_decode",   "ssl_base64_encodeEx",  "ssl_base64_decodeEx",
    "ssl_free_buffer",    "ssl_md5_digest",      "ssl_des_encrypt",      "ssl_des_decrypt",
    "ssl_aes_encrypt",    "ssl_aes_decrypt",     "ssl_generate_key",     "ssl_create_rsa_ctx",
    "ssl_destory_rsa_ctx", "ssl_get_rsa_type",   "ssl_rsa_encrypt",      "ssl_rsa_decrypt",
    "ssl_create",         "ssl_destroy",         "ssl_set_cert",         "ssl_connect",
    "ssl_accept",         "ssl_send",            "ssl_recv",             "ssl_close",
    "ssl_verify_cert",    "ssl_set_client_ca",   "ssl_get_peer_subject", "ssl_generate_packet",
    "ssl_parse_packet",   "ssl_tcp_send_msg",    "ssl_tcp_send_msgs",
};

/* Set by host_main before the first find, which looks every name up in it. */
static void *dll;
static unsigned char reply[256];
static char body[] = "a plain exchange from a host that loads sealwire.dll itself";
/* Holds the whole version resource; the pointers VerQueryValueA gives point into it, so it must
   outlive their use. Being static it also stays out of the stack frame, where a frame larger than
   a page makes the compiler call a stack probe that normally comes with the C runtime. */
static unsigned char version_info[8192];

/* GetProcAddress's result as the generic function pointer C converts from. */
typedef void (*any_function)(void);

/* Does not return on a missing export: the host ends with the name as its message, so callers use
   the result unchecked. They must cast it to the export's own type before calling, since on x86 a
   wrong calling convention would unbalance the stack. */
static any_function find(const char *name) {
    host_farproc f = GetProcAddress(dll, name);
    if (f == 0) host_fail(name);
    return (any_function)f;
}

static void resolve_all(void) {
    unsigned i;
    for (i = 0; i < sizeof export_names / sizeof export_names[0]; ++i) {
        find(export_names[i]);
        /* Printed only after the lookup succeeded, so the last such line shows how far the loop
           came. */
        host_out("resolved", export_names[i]);
    }
    /* Calls GetProcAddress directly because find would end the host on the null that is wanted
       here. */
    host_check(GetProcAddress(dll, "ssl_no_such_export") == 0, "an unknown name resolves");
}

static void check_md5(void) {
    ssl_md5_digest_fn md5 = (ssl_md5_digest_fn)find("ssl_md5_digest");
    /* 32 hex digits and the terminating null. */
    char digest[33];
    int digest_len = (int)sizeof digest;
    host_check(md5((const unsigned char *)"abc", 3, digest, &digest_len) == 0, "ssl_md5_digest");
    /* The digest itself is the message, so a mismatch shows what was computed. */
    host_check(host_equal(digest, "900150983cd24fb0d6963f7d28e17f72"), digest);
    host_out("md5", digest);
}

static void check_base64(void) {
    ssl_base64_encodeEx_fn encode = (ssl_base64_encodeEx_fn)find("ssl_base64_encodeEx");
    ssl_free_buffer_fn release = (ssl_free_buffer_fn)find("ssl_free_buffer");
    char *text = 0;
    int text_len = 0;
    host_check(encode("sealwire", 8, &text, &text_len, 0) == 0, "ssl_base64_encodeEx");
    /* Eight bytes make two full groups of three and one of two, so 3 * 4 = 12 characters, the last
       a single '='. */
    host_check(text_len == 12 && host_equal(text, "c2VhbHdpcmU="), "Base64 text");
    /* The DLL allocated the text, so it goes back through the DLL's own release function; the host
       has no C runtime heap to free it with. */
    release(text);
}

/* The log callback in the host's own calling convention: the line of a
   refused option comes to it, with the library's detail text. */
static int heard_lines;
static void SEALWIRE_CALL hear(void *user, int level, const char *function, int line,
                               const char *message) {
    (void)user;
    (void)function;
    (void)line;
    (void)message;
    /* Lines of other levels are left out, so they cannot disturb the exact count in check_options. */
    if (level == SSL_LOG_ERROR) ++heard_lines;
}

/* The order matters: the callback is set before the refused option so that its line is heard, and
   the detail text is read before another library call can replace it. The count is never reset, so
   this can run only once per process. */
static void check_options(void) {
    ssl_set_log_callback_fn set_callback = (ssl_set_log_callback_fn)find("ssl_set_log_callback");
    ssl_set_option_fn set_option = (ssl_set_option_fn)find("ssl_set_option");
    ssl_get_detail_text_fn detail_text = (ssl_get_detail_text_fn)find("ssl_get_detail_text");
    char text[128];
    host_check(set_callback(hear, 0) == 0, "ssl_set_log_callback");
    host_check(set_option("SEALWIRE_TLS_VERIFY", "hots") == -1, "ssl_set_option refuses");
    host_check(heard_lines == 1, "the refusal's line heard");
    host_check(detail_text(text, (int)sizeof text) > 0, "ssl_get_detail_text");
    /* Taken off before the exchange and the batch, whose log lines then no longer reach hear. */
    host_check(set_callback(0, 0) == 0, "ssl_set_log_callback(NULL)");
    host_out("detail_text", text);
}

static void check_exchange(void) {
    ssl_tcp_send_msg_fn send_msg = (ssl_tcp_send_msg_fn)find("ssl_tcp_send_msg");
    char key[64];
    const int body_len = host_length(body);
    ssl_msg req;
    ssl_msg rsp;
    int i, rc;
    host_env_text("SEALWIRE_SERVER_KEY", key, sizeof key);
    req.cmd = EXCHANGE_CMD;
    req.buf = (unsigned char *)body;
    req.buf_len = body_len;
    req.extra = 0;
    rsp.cmd = 0;
    rsp.buf = reply;
    /* Goes in as the room available and comes back as the reply's length, which is why it is
       compared with body_len after the call. */
    rsp.buf_len = (int)sizeof reply;
    rsp.extra = 0;
    rc = send_msg("127.0.0.1", (int)host_env_int("SEALWIRE_PLAIN_PORT"), &req, &rsp, key, false,
                  SSL_BODY_PLAIN, 10000);
    host_out_int("exchange_result", rc);
    host_check(rc == SSL_TCP_OK, "ssl_tcp_send_msg");
    host_check(rsp.buf_len == body_len, "reply length");
    /* The server is expected to echo the body, so the request doubles as the expected reply. */
    for (i = 0; i < body_len; ++i) host_check(reply[i] == (unsigned char)body[i], "reply body");
    host_out_int("exchange_cmd", (long)EXCHANGE_CMD);
}

/* A batch on the host's thread: a good job and one with a bad port, each
 * with its own result. */
static void check_batch(void) {
    ssl_tcp_send_msgs_fn send_msgs = (ssl_tcp_send_msgs_fn)find("ssl_tcp_send_msgs");
    ssl_msg req[2];
    ssl_msg rsp[2];
    ssl_tcp_job jobs[2];
    /* One room per job, so that neither reply can overwrite the other. */
    unsigned char rooms[2][256];
    int i;
    for (i = 0; i < 2; ++i) {
        req[i].cmd = EXCHANGE_CMD;
        req[i].buf = (unsigned char *)body;
        req[i].buf_len = host_length(body);
        req[i].extra = 0;
        rsp[i].cmd = 0;
        rsp[i].buf = rooms[i];
        rsp[i].buf_len = (int)sizeof rooms[i];
        rsp[i].extra = 0;
        jobs[i].ip = "127.0.0.1";
        /* Job 1 gets port 0 and must be refused as a bad parameter without spoiling job 0. */
        jobs[i].port = i == 0 ? (int)host_env_int("SEALWIRE_PLAIN_PORT") : 0;
        jobs[i].req = &req[i];
        jobs[i].rsp = &rsp[i];
        jobs[i].key = 0;
        jobs[i].use_ssl = 0;
        jobs[i].encrypt_type = SSL_BODY_PLAIN;
        jobs[i].timeout = 10000;
        /* A start value the call has to replace; a job it never touched would show 99 in the
           batch_result lines. */
        jobs[i].result = 99;
        jobs[i].error_code = jobs[i].ssl_error = jobs[i].system_error = 0;
    }
    /* The call gives 0 although job 1 fails: a job's failure is reported only in its own result. */
    host_check(send_msgs(jobs, 2, 2) == 0, "ssl_tcp_send_msgs");
    /* Both results are printed before they are checked, so the output has them even when a check
       ends the host. */
    host_out_int("batch_result_0", jobs[0].result);
    host_out_int("batch_result_1", jobs[1].result);
    host_check(jobs[0].result == SSL_TCP_OK && rsp[0].buf_len == host_length(body), "batch job 0");
    host_check(jobs[1].result == SSL_TCP_ERR_PARAM && jobs[1].error_code == SSL_DETAIL_ARGUMENT,
               "batch job 1");
}

/* version.dll, found at run time as well. */
typedef unsigned long(HOST_WINAPI *version_size_fn)(const char *path, unsigned long *handle);
typedef int(HOST_WINAPI *version_info_fn)(const char *path, unsigned long handle,
                                          unsigned long size, void *data);
typedef int(HOST_WINAPI *version_query_fn)(const void *block, const char *sub_block,
                                           void **value, unsigned int *size);

/* Writes at *at and moves it on to the new terminating null, so the next append continues there.
   There is no bounds check: the caller's room must be large enough. */
static void append(char *room, int *at, const char *text) {
    while (*text != '\0') room[(*at)++] = *text++;
    room[*at] = '\0';
}

/* Always four digits from the low 16 bits, high digit first: 0x0409 gives 0, 4, 0, 9 for the
   shifts 12, 8, 4, 0. */
static void append_hex4(char *room, int *at, unsigned value) {
    static const char digits[] = "0123456789ABCDEF";
    int shift;
    for (shift = 12; shift >= 0; shift -= 4) room[(*at)++] = digits[(value >> shift) & 15u];
    room[*at] = '\0';
}

static void check_version_resource(const char *path) {
    static const char *const names[] = {"FileVersion", "ProductVersion", "ProductName",
                                        "OriginalFilename", "Comments", "CompanyName",
                                        "LegalCopyright"};
    void *version = LoadLibraryA("version.dll");
    version_size_fn info_size;
    version_info_fn info;
    version_query_fn query;
    unsigned long handle = 0, size;
    unsigned short *translation;
    unsigned int length = 0;
    void *value;
    unsigned i;
    host_check(version != 0, "LoadLibraryA version.dll");
    info_size = (version_size_fn)(any_function)GetProcAddress(version, "GetFileVersionInfoSizeA");
    info = (version_info_fn)(any_function)GetProcAddress(version, "GetFileVersionInfoA");
    query = (version_query_fn)(any_function)GetProcAddress(version, "VerQueryValueA");
    host_check(info_size != 0 && info != 0 && query != 0, "version.dll functions");
    size = info_size(path, &handle);
    /* 0 means no version resource could be read; the upper bound keeps the next call within
       version_info. */
    host_check(size != 0 && size <= sizeof version_info, "GetFileVersionInfoSizeA");
    host_check(info(path, 0, size, version_info) != 0, "GetFileVersionInfoA");
    /* The value is an array of pairs of 16-bit words, language then code page. Four bytes are one
       pair, and only the first is used. */
    host_check(query(version_info, "\\VarFileInfo\\Translation", (void **)&translation,
                     &length) != 0 && length >= 4,
               "the version resource's translation");
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        /* The longest path, with OriginalFilename, takes 16 + 8 + 1 + 16 characters and a null, 42
           of the 96 bytes. */
        char sub_block[96];
        int at = 0;
        sub_block[0] = '\0';
        append(sub_block, &at, "\\StringFileInfo\\");
        /* The words 0x0409 and 0x04B0, for example, lead to \StringFileInfo\040904B0\FileVersion. */
        append_hex4(sub_block, &at, translation[0]);
        append_hex4(sub_block, &at, translation[1]);
        append(sub_block, &at, "\\");
        append(sub_block, &at, names[i]);
        /* An empty string fails as a missing one does, with the path that was asked for as the
           message. */
        if (query(version_info, sub_block, &value, &length) == 0 || length == 0)
            host_fail(sub_block);
        host_out(names[i], (const char *)value);
    }
    FreeLibrary(version);
}

void host_main(void) {
    char path[520];
    ssl_init_fn init;
    ssl_uninit_fn uninit;
    /* The DLL's preferred base taken first, as ASLR or another DLL may have
       taken it: the loader must move the DLL. */
    const unsigned long long preferred = host_env_hex("SEALWIRE_DLL_IMAGE_BASE");
    /* An unset variable reads as 0, and VirtualAlloc given address 0 picks a place itself: the
       reservation would succeed without blocking the preferred base. */
    host_check(preferred != 0, "SEALWIRE_DLL_IMAGE_BASE");
    /* 64 KiB, reserved but not committed, is enough: the loader needs the DLL's whole range free.
       This must come before LoadLibraryA. */
    host_check(VirtualAlloc((void *)(size_t)preferred, 0x10000, 0x2000 /* MEM_RESERVE */,
                            0x01 /* PAGE_NOACCESS */) != 0,
               "reserving the preferred base");
    dll = LoadLibraryA("sealwire.dll");
    host_check(dll != 0, "LoadLibraryA sealwire.dll");
    host_module_path(dll, path, sizeof path);
    host_out("module", path);
    /* What a crash report gives: where the DLL was loaded, and an address
       in it. */
    host_out_address("module_base", dll);
    host_out_address("address_ssl_md5_digest", (const void *)find("ssl_md5_digest"));
    resolve_all();
    init = (ssl_init_fn)find("ssl_init");
    uninit = (ssl_uninit_fn)find("ssl_uninit");
    init();
    check_md5();
    check_base64();
    check_options();
    check_exchange();
    check_batch();
    uninit();
    /* Works from the path copied earlier and reads the resource from the file, so it does not need
       the library started. */
    check_version_resource(path);
    /* Comes after the last call into the DLL, because every pointer find gave is invalid once it
       is unloaded. */
    host_check(FreeLibrary(dll) != 0, "FreeLibrary");
    host_out("load_host", "ok");
    /* The entry point has no C runtime to return to, so it ends the process itself; 0 is reached
       only when no check has failed. */
    ExitProcess(0);
}
