/*
 * sealwire: secure communication and cryptography for client programs of
 * servers and devices, as a flat C interface over OpenSSL.
 *
 * Start the library with ssl_init() and stop it with ssl_uninit(); the calls
 * are counted. Buffers the library hands out through an out-pointer are the
 * caller's and are released with ssl_free_buffer(). After a failure,
 * ssl_get_detail_error() tells the calling thread why (where a function sets
 * a detail error).
 *
 * File paths (const char *) are UTF-8. On Windows a path that is not valid
 * UTF-8 is taken in the ANSI code page (CP_ACP), as GetOpenFileNameA, VB6
 * and .NET's CharSet.Ansi give it; bytes that are valid UTF-8 are always
 * read as UTF-8.
 */
#ifndef SEALWIRE_H
#define SEALWIRE_H

/* The version of this header and of the library it came with (the build
 * refuses a header whose version differs from the project's). */
#define SEALWIRE_VERSION_MAJOR 1
#define SEALWIRE_VERSION_MINOR 0
#define SEALWIRE_VERSION_PATCH 0
#define SEALWIRE_VERSION_STRING "1.0.0"

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define SEALWIRE_CALL __cdecl
#if defined(SEALWIRE_BUILDING)
#define SEALWIRE_API
#else
#define SEALWIRE_API __declspec(dllimport)
#endif
#else
#define SEALWIRE_CALL
#if defined(SEALWIRE_BUILDING)
#define SEALWIRE_API __attribute__((visibility("default")))
#else
#define SEALWIRE_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results of ssl_tcp_send_msg ------------------------------------- */
enum {
    SSL_TCP_OK = 0,              /* reply received and handed over in rsp */
    SSL_TCP_ERR_PARAM = -1,      /* bad address, port, request body or reply room */
    SSL_TCP_ERR_CONNECT = -2,    /* TCP connect or TLS set-up failed */
    SSL_TCP_ERR_SEND = -3,       /* request not sent completely in time */
    SSL_TCP_ERR_CLOSED = -4,     /* peer closed/failed before a whole head */
    SSL_TCP_ERR_NOMEM = -5,      /* no memory for the request/reply packet */
    SSL_TCP_ERR_TIMEOUT = -6,    /* no head in time, or rest of reply missing */
    SSL_TCP_ERR_ENCODE = -10,    /* request body cannot be encoded */
    SSL_TCP_ERR_DECODE = -11,    /* reply body cannot be decoded */
    SSL_TCP_ERR_HEAD = -12,      /* reply head refused (magic or length) */
    SSL_TCP_ERR_ROOM = -13       /* decoded reply longer than rsp->buf_len */
};

/* ---- Results of ssl_generate_packet / ssl_parse_packet --------------- */
enum {
    SSL_PACKET_OK = 0,
    SSL_PACKET_ERR = -1,         /* bad argument, encode/decode failure */
    SSL_PACKET_ERR_ROOM = -2     /* the caller's buffer is too small */
};

/* ---- Detail error codes (ssl_get_detail_error's error_code) ---------- */
enum {
    SSL_DETAIL_BASE64 = 0,          /* ssl_base64_decode failed */
    SSL_DETAIL_SOCKET = 1,          /* socket cannot be created */
    SSL_DETAIL_CONNECT = 4,         /* TCP connect failed or timed out */
    SSL_DETAIL_SEND = 5,            /* plain send moved nothing or failed */
    SSL_DETAIL_RECV = 6,            /* plain receive: closed or failed */
    SSL_DETAIL_WAIT = 8,            /* wait before send/receive timed out */
    SSL_DETAIL_NOT_READY = 9,       /* socket not marked ready after wait */
    SSL_DETAIL_TLS_ALLOC = 20,      /* TLS object/context cannot be made */
    SSL_DETAIL_CTX_NEW = 51,        /* SSL_CTX_new failed */
    SSL_DETAIL_SSL_NEW = 52,        /* SSL_new failed */
    SSL_DETAIL_SET_FD = 53,         /* SSL_set_fd failed */
    SSL_DETAIL_HANDSHAKE = 54,      /* TLS handshake failed */
    SSL_DETAIL_TLS_WRITE = 55,      /* TLS write failed */
    SSL_DETAIL_TLS_READ = 56,       /* TLS read failed or peer closed */
    /* ssl_tcp_send_msg's own steps (ssl_error and system_error 0) */
    SSL_DETAIL_ARGUMENT = 60,       /* an argument refused (result -1) */
    SSL_DETAIL_ENCODE = 61,         /* request body cannot be encoded (-10) */
    SSL_DETAIL_NOMEM = 62,          /* no memory for a buffer or packet (-5) */
    SSL_DETAIL_HEAD = 63,           /* reply head refused (-12) */
    SSL_DETAIL_DECODE = 64,         /* reply body cannot be decoded (-11) */
    SSL_DETAIL_ROOM = 65            /* reply longer than the room (-13) */
};

/* ---- Log levels of ssl_set_log_callback's lines ---------------------- */
enum { SSL_LOG_ERROR = 0, SSL_LOG_INFO = 1 };

/* A host's log callback: one call per line the level lets through, on the
 * thread that logs (several threads may call it at once), with the line's
 * fields apart: its function, source line and message (no line feed). It
 * may call the library's exports other than ssl_init, ssl_uninit and
 * ssl_set_log_callback, which are refused there. */
typedef void (SEALWIRE_CALL *ssl_log_fn)(void *user, int level, const char *function, int line,
                                         const char *message);

/* Modes and file types */
enum { SSL_MODE_CLIENT = 0, SSL_MODE_SERVER = 1 };
enum { SSL_RSA_PUBLIC = 1, SSL_RSA_PRIVATE = 2 };
enum { SSL_FILE_PEM = 1, SSL_FILE_ASN1 = 2 };
enum { SSL_BODY_PLAIN = 0, SSL_BODY_AES = 1 };

/* The message record of the packet and exchange functions. */
typedef struct ssl_msg {
    uint32_t cmd;        /* command code carried in the head */
    unsigned char *buf;  /* body to send, or room for a decoded body */
    int32_t buf_len;     /* in: body length or room; out: decoded length */
    uint32_t extra;      /* request: value the head's extra is made from;
                            reply: the received head's extra */
} ssl_msg;

/* ---- Start, stop and diagnostics ------------------------------------- */
/* Starts the library (the calls are counted): call it first. Returns nothing. */
SEALWIRE_API void SEALWIRE_CALL ssl_init(void);
/* Counts one start down; the last one stops the library. Returns nothing. */
SEALWIRE_API void SEALWIRE_CALL ssl_uninit(void);
/* 0 and the thread's last detail error; -1 before ssl_init or for a NULL. */
SEALWIRE_API int SEALWIRE_CALL ssl_get_detail_error(int *error_code, int *ssl_error,
                                                    int *system_error);
/* Sets the calling thread's detail error. Returns nothing. */
SEALWIRE_API void SEALWIRE_CALL SetLastDetailError(int error_code, int ssl_error,
                                                   int system_error);
/* The calling thread's last failure as one line, NUL-terminated and cut to
 * len - 1 bytes; returns the length of the whole text (0 when there is
 * none), -1 for a NULL buf with len > 0 or a negative len. */
SEALWIRE_API int SEALWIRE_CALL ssl_get_detail_text(char *buf, int len);

/* ---- Settings and the log ---------------------------------------------- */
/* Sets one of the settings the environment can give (SEALWIRE_TLS_PIN, ...),
 * checked now: 0, or -1 with the setting unchanged. A NULL value unsets it.
 * Wins over the environment, before or after ssl_init, until set again. */
SEALWIRE_API int SEALWIRE_CALL ssl_set_option(const char *name, const char *value);
/* Sends every line to fn instead of the log's output; NULL gives it back. */
SEALWIRE_API int SEALWIRE_CALL ssl_set_log_callback(ssl_log_fn fn, void *user);

/* ---- Base64, buffers, MD5 -------------------------------------------- */
/* 0: *out text in 64-char lines each with \n, NUL after (ssl_free_buffer); -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_base64_encode(const char *data, int data_len, char **out,
                                                 int *out_len);
/* 0: *out the decoded bytes (ssl_free_buffer); -1 for bad Base64. */
SEALWIRE_API int SEALWIRE_CALL ssl_base64_decode(const char *data, int data_len, char **out,
                                                 int *out_len);
/* As ssl_base64_encode; line_mode 0 gives one unbroken line. 0 or -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_base64_encodeEx(const char *data, int data_len, char **out,
                                                   int *out_len, int line_mode);
/* 0: *out, characters outside the alphabet skipped; -1 for a misplaced '='. */
SEALWIRE_API int SEALWIRE_CALL ssl_base64_decodeEx(const char *data, int data_len, char **out,
                                                   int *out_len);
/* Releases a buffer the library handed out (NULL is ignored). Returns nothing. */
SEALWIRE_API void SEALWIRE_CALL ssl_free_buffer(void *buf);
/* 0: 32 hex digits + NUL in digest (33 bytes, unchecked), *digest_len 32; -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_md5_digest(const unsigned char *data, int data_len,
                                              char *digest, int *digest_len);

/* ---- DES, AES, random keys ------------------------------------------- */
/* 0: *out DES-CBC, PKCS#7, IV 00..07, key's first 8 bytes; (len/8+1)*8 bytes; -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_des_encrypt(const char *key, const unsigned char *data,
                                               int data_len, unsigned char **out, int *out_len);
/* 0: *out of the input's length, zero bytes after the plaintext; -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_des_decrypt(const char *key, const unsigned char *data,
                                               int data_len, unsigned char **out, int *out_len);
/* 0: *out AES-128-CBC, PKCS#7, IV "01234567"+8 zeros, key's first 16 bytes; -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_aes_encrypt(const char *key, const unsigned char *data,
                                               int data_len, unsigned char **out, int *out_len);
/* 0: *out of the input's length, zero bytes after the plaintext; -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_aes_decrypt(const char *key, const unsigned char *data,
                                               int data_len, unsigned char **out, int *out_len);
/* 0: key_len (1 to 255) random bytes in key_buf; -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_generate_key(unsigned char *key_buf, int key_len);

/* ---- RSA --------------------------------------------------------------- */
/* A handle even when no key was read: check ssl_get_rsa_type; NULL: no memory. */
SEALWIRE_API void *SEALWIRE_CALL ssl_create_rsa_ctx(const char *key_file, const char *passphrase,
                                                    int type);
/* 0, or -1 for a handle that is not a live RSA context. */
SEALWIRE_API int SEALWIRE_CALL ssl_destory_rsa_ctx(void *rsa_ctx);
/* 1 public key, 2 private key, 0 no key was read, -1 not an RSA context. */
SEALWIRE_API int SEALWIRE_CALL ssl_get_rsa_type(void *rsa_ctx);
/* 0: *out k bytes per block of up to k-11 input bytes (PKCS#1 v1.5); -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_rsa_encrypt(void *rsa_ctx, const unsigned char *data,
                                               int data_len, unsigned char **out, int *out_len);
/* 0: *out the plaintext of the k-byte blocks, NUL after it; -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_rsa_decrypt(void *rsa_ctx, const unsigned char *data,
                                               int data_len, unsigned char **out, int *out_len);

/* ---- TLS over caller-held sockets -------------------------------------- */
/* A TLS context handle (mode 0 client, 1 server), or NULL. */
SEALWIRE_API void *SEALWIRE_CALL ssl_create(int mode);
/* 0, or -1 for a handle that is not a live TLS context. */
SEALWIRE_API int SEALWIRE_CALL ssl_destroy(void *hssl_ctx);
/* 0 with certificate and key loaded (types 1 PEM, 2 ASN.1); -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_set_cert(void *hssl_ctx, const char *cert_file,
                                            int cert_type, const char *key_file, int key_type);
/* A connection handle after the client handshake over sock, or NULL (detail 54). */
SEALWIRE_API void *SEALWIRE_CALL ssl_connect(void *hssl_ctx, int sock);
/* A connection handle after the server handshake over sock, or NULL (detail 54). */
SEALWIRE_API void *SEALWIRE_CALL ssl_accept(void *hssl_ctx, int sock);
/* Bytes written; 0 when a non-blocking socket would block; -1 on failure. */
SEALWIRE_API int SEALWIRE_CALL ssl_send(void *hssl, const void *buf, int len);
/* Bytes read; 0 when a non-blocking socket has none yet; -1 on failure or close. */
SEALWIRE_API int SEALWIRE_CALL ssl_recv(void *hssl, void *buf, int len);
/* 0 after the close alert, the handle released (not the socket); -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_close(void *hssl);
/* 0 only for exactly these subject and issuer names and a verified chain; -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_verify_cert(void *hssl, const char *subject,
                                               const char *issuer);
/* 0: the server context asks clients for a certificate of these CAs; -1. */
SEALWIRE_API int SEALWIRE_CALL ssl_set_client_ca(void *hssl_ctx, const char *ca_file);
/* 0: the peer's subject (one-line form) in buf; -1: none or no room (buf ""). */
SEALWIRE_API int SEALWIRE_CALL ssl_get_peer_subject(void *hssl, char *buf, int buf_len);

/* ---- Packets and the request/response exchange ------------------------ */
/* SSL_PACKET_OK: the packet in packet, *packet_len its length; -1, -2 no room. */
SEALWIRE_API int SEALWIRE_CALL ssl_generate_packet(unsigned char *packet, int *packet_len,
                                                   const char *key, int encrypt_type,
                                                   const ssl_msg *msg);
/* SSL_PACKET_OK: the body in msg, msg->buf_len its length; -1, -2 no room. */
SEALWIRE_API int SEALWIRE_CALL ssl_parse_packet(const unsigned char *packet, int packet_len,
                                                const char *key, int encrypt_type,
                                                ssl_msg *msg);
/* One request to a device and its reply, over a connection opened and closed
 * for the call, on the calling thread. What bounds the call: the connect and
 * the whole TLS handshake together within timeout (ms); each wait on a
 * silent peer within timeout; a peer that trickles within about twice
 * timeout (a request being sent and a reply body after its head must move
 * SEALWIRE_MIN_RATE bytes a second, default 1024, over each window of
 * timeout); the whole call within SEALWIRE_EXCHANGE_DEADLINE when set. A
 * signal ends no wait. Returns SSL_TCP_OK with the reply in rsp, else an SSL_TCP_ERR_* code
 * (rsp untouched). */
SEALWIRE_API int SEALWIRE_CALL ssl_tcp_send_msg(const char *ip, int port, const ssl_msg *req,
                                                ssl_msg *rsp, const char *key, bool use_ssl,
                                                int encrypt_type, int timeout);

/* One exchange of a batch: ssl_tcp_send_msg's arguments and its results. */
typedef struct ssl_tcp_job {
    const char *ip;          /* IPv4 or IPv6 literal, as for ssl_tcp_send_msg */
    int port;
    const ssl_msg *req;
    ssl_msg *rsp;            /* room for the decoded reply, as for ssl_tcp_send_msg */
    const char *key;         /* AES key string, or NULL */
    int use_ssl;             /* 0 plain, 1 TLS */
    int encrypt_type;        /* SSL_BODY_PLAIN or SSL_BODY_AES */
    int timeout;             /* ms, as for ssl_tcp_send_msg */
    int result;              /* out: what ssl_tcp_send_msg would have returned for this job */
    int error_code;          /* out: this job's detail error */
    int ssl_error;
    int system_error;
} ssl_tcp_job;

/* Runs every job as ssl_tcp_send_msg would, at most max_in_flight
 * connections at once, all on the calling thread (no thread is started),
 * and returns when every job has its result: 0, or -1 for NULL jobs with
 * count > 0, a negative count or max_in_flight < 1. The thread's detail
 * error afterwards is that of the last job that failed. */
SEALWIRE_API int SEALWIRE_CALL ssl_tcp_send_msgs(ssl_tcp_job *jobs, int count, int max_in_flight);

/* ---- Function-pointer types, for hosts that load the library at run time
 * (dlopen/dlsym, LoadLibrary/GetProcAddress) instead of linking it: one per
 * export, named after it with _fn, with the calling convention of the
 * declarations above. ------------------------------------------------- */
typedef void (SEALWIRE_CALL *ssl_init_fn)(void);
typedef void (SEALWIRE_CALL *ssl_uninit_fn)(void);
typedef int (SEALWIRE_CALL *ssl_get_detail_error_fn)(int *error_code, int *ssl_error,
                                                     int *system_error);
typedef void (SEALWIRE_CALL *SetLastDetailError_fn)(int error_code, int ssl_error,
                                                    int system_error);
typedef int (SEALWIRE_CALL *ssl_get_detail_text_fn)(char *buf, int len);
typedef int (SEALWIRE_CALL *ssl_set_option_fn)(const char *name, const char *value);
typedef int (SEALWIRE_CALL *ssl_set_log_callback_fn)(ssl_log_fn fn, void *user);
typedef int (SEALWIRE_CALL *ssl_base64_encode_fn)(const char *data, int data_len, char **out,
                                                  int *out_len);
typedef int (SEALWIRE_CALL *ssl_base64_decode_fn)(const char *data, int data_len, char **out,
                                                  int *out_len);
typedef int (SEALWIRE_CALL *ssl_base64_encodeEx_fn)(const char *data, int data_len, char **out,
                                                    int *out_len, int line_mode);
typedef int (SEALWIRE_CALL *ssl_base64_decodeEx_fn)(const char *data, int data_len, char **out,
                                                    int *out_len);
typedef void (SEALWIRE_CALL *ssl_free_buffer_fn)(void *buf);
typedef int (SEALWIRE_CALL *ssl_md5_digest_fn)(const unsigned char *data, int data_len,
                                               char *digest, int *digest_len);
typedef int (SEALWIRE_CALL *ssl_des_encrypt_fn)(const char *key, const unsigned char *data,
                                                int data_len, unsigned char **out, int *out_len);
typedef int (SEALWIRE_CALL *ssl_des_decrypt_fn)(const char *key, const unsigned char *data,
                                                int data_len, unsigned char **out, int *out_len);
typedef int (SEALWIRE_CALL *ssl_aes_encrypt_fn)(const char *key, const unsigned char *data,
                                                int data_len, unsigned char **out, int *out_len);
typedef int (SEALWIRE_CALL *ssl_aes_decrypt_fn)(const char *key, const unsigned char *data,
                                                int data_len, unsigned char **out, int *out_len);
typedef int (SEALWIRE_CALL *ssl_generate_key_fn)(unsigned char *key_buf, int key_len);
typedef void *(SEALWIRE_CALL *ssl_create_rsa_ctx_fn)(const char *key_file,
                                                     const char *passphrase, int type);
typedef int (SEALWIRE_CALL *ssl_destory_rsa_ctx_fn)(void *rsa_ctx);
typedef int (SEALWIRE_CALL *ssl_get_rsa_type_fn)(void *rsa_ctx);
typedef int (SEALWIRE_CALL *ssl_rsa_encrypt_fn)(void *rsa_ctx, const unsigned char *data,
                                                int data_len, unsigned char **out, int *out_len);
typedef int (SEALWIRE_CALL *ssl_rsa_decrypt_fn)(void *rsa_ctx, const unsigned char *data,
                                                int data_len, unsigned char **out, int *out_len);
typedef void *(SEALWIRE_CALL *ssl_create_fn)(int mode);
typedef int (SEALWIRE_CALL *ssl_destroy_fn)(void *hssl_ctx);
typedef int (SEALWIRE_CALL *ssl_set_cert_fn)(void *hssl_ctx, const char *cert_file,
                                             int cert_type, const char *key_file, int key_type);
typedef void *(SEALWIRE_CALL *ssl_connect_fn)(void *hssl_ctx, int sock);
typedef void *(SEALWIRE_CALL *ssl_accept_fn)(void *hssl_ctx, int sock);
typedef int (SEALWIRE_CALL *ssl_send_fn)(void *hssl, const void *buf, int len);
typedef int (SEALWIRE_CALL *ssl_recv_fn)(void *hssl, void *buf, int len);
typedef int (SEALWIRE_CALL *ssl_close_fn)(void *hssl);
typedef int (SEALWIRE_CALL *ssl_verify_cert_fn)(void *hssl, const char *subject,
                                                const char *issuer);
typedef int (SEALWIRE_CALL *ssl_set_client_ca_fn)(void *hssl_ctx, const char *ca_file);
typedef int (SEALWIRE_CALL *ssl_get_peer_subject_fn)(void *hssl, char *buf, int buf_len);
typedef int (SEALWIRE_CALL *ssl_generate_packet_fn)(unsigned char *packet, int *packet_len,
                                                    const char *key, int encrypt_type,
                                                    const ssl_msg *msg);
typedef int (SEALWIRE_CALL *ssl_parse_packet_fn)(const unsigned char *packet, int packet_len,
                                                 const char *key, int encrypt_type,
                                                 ssl_msg *msg);
typedef int (SEALWIRE_CALL *ssl_tcp_send_msg_fn)(const char *ip, int port, const ssl_msg *req,
                                                 ssl_msg *rsp, const char *key, bool use_ssl,
                                                 int encrypt_type, int timeout);
typedef int (SEALWIRE_CALL *ssl_tcp_send_msgs_fn)(ssl_tcp_job *jobs, int count,
                                                  int max_in_flight);

#ifdef __cplusplus
}
#endif

#endif /* SEALWIRE_H */
