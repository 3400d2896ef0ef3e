// P/Invoke declarations of sealwire's exports, named exactly as in
// sealwire.h. DllImport("sealwire") loads sealwire.dll on Windows and
// libsealwire.so on Linux (Mono, .NET). Every export is cdecl, on x86 too.
// Structs are blittable: the pointers are IntPtr, so one declaration has the
// right layout in 32-bit and 64-bit processes.
using System;
using System.Runtime.InteropServices;

namespace Sealwire
{
    /// <summary>The header's message record (ssl_msg).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct ssl_msg
    {
        public uint cmd;
        /// <summary>unsigned char *: body to send, or room for the reply.</summary>
        public IntPtr buf;
        public int buf_len;
        public uint extra;
    }

    /// <summary>One exchange of ssl_tcp_send_msgs, with its results.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct ssl_tcp_job
    {
        /// <summary>const char *: IPv4 or IPv6 literal.</summary>
        public IntPtr ip;
        public int port;
        /// <summary>const ssl_msg *</summary>
        public IntPtr req;
        /// <summary>ssl_msg *: room for the reply.</summary>
        public IntPtr rsp;
        /// <summary>const char *: AES key string, or IntPtr.Zero.</summary>
        public IntPtr key;
        public int use_ssl;
        public int encrypt_type;
        public int timeout;
        public int result;
        public int error_code;
        public int ssl_error;
        public int system_error;
    }

    /// <summary>ssl_log_fn: one log line, its fields apart.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void ssl_log_fn(IntPtr user, int level,
        [MarshalAs(UnmanagedType.LPStr)] string function, int line,
        [MarshalAs(UnmanagedType.LPStr)] string message);

    public static class Native
    {
        public const string Library = "sealwire";

        public const int SSL_TCP_OK = 0, SSL_TCP_ERR_PARAM = -1, SSL_TCP_ERR_CONNECT = -2,
            SSL_TCP_ERR_SEND = -3, SSL_TCP_ERR_CLOSED = -4, SSL_TCP_ERR_NOMEM = -5,
            SSL_TCP_ERR_TIMEOUT = -6, SSL_TCP_ERR_ENCODE = -10, SSL_TCP_ERR_DECODE = -11,
            SSL_TCP_ERR_HEAD = -12, SSL_TCP_ERR_ROOM = -13;
        public const int SSL_MODE_CLIENT = 0, SSL_MODE_SERVER = 1;
        public const int SSL_RSA_PUBLIC = 1, SSL_RSA_PRIVATE = 2;
        public const int SSL_FILE_PEM = 1, SSL_FILE_ASN1 = 2;
        public const int SSL_BODY_PLAIN = 0, SSL_BODY_AES = 1;
        public const int SSL_LOG_ERROR = 0, SSL_LOG_INFO = 1;

        // ---- Start, stop and diagnostics
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void ssl_init();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void ssl_uninit();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_get_detail_error(out int error_code, out int ssl_error,
            out int system_error);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetLastDetailError(int error_code, int ssl_error, int system_error);

        // ---- Base64, buffers, MD5: out buffers are released with ssl_free_buffer
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_base64_encode(byte[] data, int data_len, out IntPtr out_, out int out_len);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_base64_decode(byte[] data, int data_len, out IntPtr out_, out int out_len);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_base64_encodeEx(byte[] data, int data_len, out IntPtr out_, out int out_len,
            int line_mode);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_base64_decodeEx(byte[] data, int data_len, out IntPtr out_, out int out_len);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void ssl_free_buffer(IntPtr buf);
        /// <summary>digest: room for 33 bytes (32 hex digits and a zero).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_md5_digest(byte[] data, int data_len, byte[] digest, out int digest_len);

        // ---- DES, AES, random keys
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int ssl_des_encrypt(string key, byte[] data, int data_len, out IntPtr out_, out int out_len);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int ssl_des_decrypt(string key, byte[] data, int data_len, out IntPtr out_, out int out_len);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int ssl_aes_encrypt(string key, byte[] data, int data_len, out IntPtr out_, out int out_len);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int ssl_aes_decrypt(string key, byte[] data, int data_len, out IntPtr out_, out int out_len);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_generate_key(byte[] key_buf, int key_len);

        // ---- RSA
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern RsaContextHandle ssl_create_rsa_ctx(string key_file, string passphrase, int type);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_destory_rsa_ctx(IntPtr rsa_ctx);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_get_rsa_type(RsaContextHandle rsa_ctx);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_rsa_encrypt(RsaContextHandle rsa_ctx, byte[] data, int data_len,
            out IntPtr out_, out int out_len);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_rsa_decrypt(RsaContextHandle rsa_ctx, byte[] data, int data_len,
            out IntPtr out_, out int out_len);

        // ---- TLS over caller-held sockets (sock: the descriptor, or on
        // Windows the SOCKET, as an int as the header has it)
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern TlsContextHandle ssl_create(int mode);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_destroy(IntPtr hssl_ctx);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int ssl_set_cert(TlsContextHandle hssl_ctx, string cert_file, int cert_type,
            string key_file, int key_type);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern TlsConnectionHandle ssl_connect(TlsContextHandle hssl_ctx, int sock);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern TlsConnectionHandle ssl_accept(TlsContextHandle hssl_ctx, int sock);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_send(TlsConnectionHandle hssl, byte[] buf, int len);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_recv(TlsConnectionHandle hssl, byte[] buf, int len);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_close(IntPtr hssl);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int ssl_verify_cert(TlsConnectionHandle hssl, string subject, string issuer);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int ssl_set_client_ca(TlsContextHandle hssl_ctx, string ca_file);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_get_peer_subject(TlsConnectionHandle hssl, byte[] buf, int buf_len);

        // ---- Packets and the exchange
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int ssl_generate_packet(byte[] packet, ref int packet_len, string key,
            int encrypt_type, ref ssl_msg msg);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int ssl_parse_packet(byte[] packet, int packet_len, string key,
            int encrypt_type, ref ssl_msg msg);
        /// <summary>use_ssl is a C bool: one byte.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int ssl_tcp_send_msg(string ip, int port, ref ssl_msg req, ref ssl_msg rsp,
            string key, [MarshalAs(UnmanagedType.U1)] bool use_ssl, int encrypt_type, int timeout);
        /// <summary>jobs: count records in unmanaged memory (or a pinned array).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_tcp_send_msgs(IntPtr jobs, int count, int max_in_flight);

        // ---- Host settings, log and failure text
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int ssl_set_option(string name, string value);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_set_log_callback(ssl_log_fn fn, IntPtr user);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int ssl_get_detail_text(byte[] buf, int len);
    }

    /// <summary>A TLS context of ssl_create, released with ssl_destroy.</summary>
    public sealed class TlsContextHandle : SafeHandle
    {
        public TlsContextHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle() { return Native.ssl_destroy(handle) == 0; }
    }

    /// <summary>A TLS connection of ssl_connect/ssl_accept, released with
    /// ssl_close (the socket stays the caller's).</summary>
    public sealed class TlsConnectionHandle : SafeHandle
    {
        public TlsConnectionHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle() { return Native.ssl_close(handle) == 0; }
    }

    /// <summary>An RSA context of ssl_create_rsa_ctx, released with
    /// ssl_destory_rsa_ctx.</summary>
    public sealed class RsaContextHandle : SafeHandle
    {
        public RsaContextHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle() { return Native.ssl_destory_rsa_ctx(handle) == 0; }
    }
}
