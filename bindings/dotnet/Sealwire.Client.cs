// Sealwire.Client: the exchange, its batches, MD5, settings and the log for
// .NET hosts, over the declarations of Sealwire.Native.cs. The library is
// started on first use and stopped when the process exits.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Sealwire
{
    /// <summary>A decoded reply. Cmd is the request's: the exchange hands
    /// over the reply's body and extra and leaves the record's cmd as given.</summary>
    public sealed class Reply
    {
        public uint Cmd { get; private set; }
        public byte[] Body { get; private set; }
        public uint Extra { get; private set; }
        public Reply(uint cmd, byte[] body, uint extra) { Cmd = cmd; Body = body; Extra = extra; }
    }

    /// <summary>A call the library refused: Result is what the export
    /// returned (SSL_TCP_ERR_* for an exchange), Detail the calling thread's
    /// detail error (error_code, ssl_error, system_error), Message the
    /// library's detail text.</summary>
    public class SealwireException : Exception
    {
        public int Result { get; private set; }
        public int[] Detail { get; private set; }
        public SealwireException(string message, int result, int[] detail) : base(message)
        {
            Result = result;
            Detail = detail;
        }
    }

    public sealed class ExchangeException : SealwireException
    {
        public ExchangeException(string message, int result, int[] detail) : base(message, result, detail) { }
    }

    /// <summary>One exchange of Client.ExchangeMany.</summary>
    public sealed class Job
    {
        public string Ip;
        public int Port;
        public byte[] Body;
        public uint Cmd;
        public uint Extra;
        public string Key;
        public bool Aes;
        public bool Tls;
        public int TimeoutMs = 3000;
    }

    public sealed class LogEventArgs : EventArgs
    {
        public int Level { get; private set; }
        public string Function { get; private set; }
        public int Line { get; private set; }
        public string Message { get; private set; }
        public LogEventArgs(int level, string function, int line, string message)
        {
            Level = level; Function = function; Line = line; Message = message;
        }
    }

    public static class Client
    {
        /// <summary>The longest body a packet may carry: room for any reply.</summary>
        public const int MaxBody = 1048576;

        [ThreadStatic] static byte[] threadRoom;
        static readonly object logLock = new object();
        static EventHandler<LogEventArgs> log;
        // The delegate the library holds: kept alive while it is set, and
        // after (a line may still be running on another thread).
        static readonly ssl_log_fn logThunk = Deliver;

        static Client()
        {
            Native.ssl_init();
            AppDomain.CurrentDomain.ProcessExit += (s, e) =>
            {
                lock (logLock)
                {
                    if (log != null) Native.ssl_set_log_callback(null, IntPtr.Zero);
                    log = null;
                }
                Native.ssl_uninit();
            };
        }

        /// <summary>Raised for every log line the library's level filter
        /// passes, on the thread that logs (several at once are possible);
        /// while a handler is attached the lines go nowhere else.</summary>
        public static event EventHandler<LogEventArgs> Log
        {
            add
            {
                lock (logLock)
                {
                    bool first = log == null;
                    log += value;
                    if (first && Native.ssl_set_log_callback(logThunk, IntPtr.Zero) != 0)
                    {
                        log -= value;
                        throw Refused("ssl_set_log_callback", -1);
                    }
                }
            }
            remove
            {
                lock (logLock)
                {
                    log -= value;
                    if (log == null) Native.ssl_set_log_callback(null, IntPtr.Zero);
                }
            }
        }

        static void Deliver(IntPtr user, int level, string function, int line, string message)
        {
            EventHandler<LogEventArgs> handlers = log;
            if (handlers == null) return;
            try
            {
                handlers(null, new LogEventArgs(level, function, line, message));
            }
            catch (Exception)
            {
                // An exception must not unwind into the library.
            }
        }

        /// <summary>Sets a library setting by its environment name (for
        /// example "SEALWIRE_TLS_PIN"); null restores its default. A value the
        /// library does not take throws, and the old value stays.</summary>
        public static void SetOption(string name, string value)
        {
            Native.SetLastDetailError(0, 0, 0);
            if (Native.ssl_set_option(name, value) != 0) throw Refused("ssl_set_option(" + name + ")", -1);
        }

        /// <summary>The 32 lowercase hex digits of the MD5 of data (not empty).</summary>
        public static string Md5Hex(byte[] data)
        {
            if (data == null) throw new ArgumentNullException("data");
            byte[] digest = new byte[33];
            int n;
            Native.SetLastDetailError(0, 0, 0);
            if (Native.ssl_md5_digest(data, data.Length, digest, out n) != 0) throw Refused("ssl_md5_digest", -1);
            return Encoding.ASCII.GetString(digest, 0, n);
        }

        /// <summary>The calling thread's last failure as text, or "" without one.</summary>
        public static string DetailText()
        {
            byte[] buf = new byte[256];
            int n = Native.ssl_get_detail_text(buf, buf.Length);
            if (n >= buf.Length)
            {
                buf = new byte[n + 1];
                n = Native.ssl_get_detail_text(buf, buf.Length);
            }
            return n > 0 ? Encoding.UTF8.GetString(buf, 0, Math.Min(n, buf.Length - 1)) : "";
        }

        static int[] DetailError()
        {
            int code, ssl, sys;
            Native.ssl_get_detail_error(out code, out ssl, out sys);
            return new[] { code, ssl, sys };
        }

        static string Describe(int result, int[] detail)
        {
            return string.Format("result {0}, detail {1}, OpenSSL error 0x{2:x}, system error {3}",
                result, detail[0], detail[1], detail[2]);
        }

        static string TextOrNothing()
        {
            // A library older than ssl_get_detail_text still explains by numbers.
            try { return DetailText(); }
            catch (EntryPointNotFoundException) { return ""; }
        }

        static SealwireException Refused(string function, int result)
        {
            int[] detail = DetailError();
            string text = TextOrNothing();
            return new SealwireException(function + " failed: " + (text != "" ? text : Describe(result, detail)),
                result, detail);
        }

        /// <summary>Sends body as one request packet to ip:port (over TLS
        /// when tls, AES-encrypted with key when aes) and returns the decoded
        /// reply; throws ExchangeException when it fails. Thread-safe.</summary>
        public static Reply Exchange(string ip, int port, byte[] body, uint cmd = 0, uint extra = 0,
            string key = null, bool aes = false, bool tls = false, int timeoutMs = 3000,
            int replyRoom = MaxBody)
        {
            if (body == null) throw new ArgumentNullException("body");
            if (replyRoom < 1) throw new ArgumentOutOfRangeException("replyRoom");
            // One room per thread, kept: a new megabyte a call would be
            // zeroed each time (several times the cost of an exchange). It is
            // taken while in use: a Log handler on this thread may run an
            // exchange of its own meanwhile.
            byte[] room = threadRoom;
            threadRoom = null;
            if (room == null || room.Length < replyRoom) room = new byte[replyRoom];
            GCHandle bodyPin = GCHandle.Alloc(body, GCHandleType.Pinned);
            GCHandle roomPin = GCHandle.Alloc(room, GCHandleType.Pinned);
            try
            {
                var req = new ssl_msg { cmd = cmd, buf = bodyPin.AddrOfPinnedObject(), buf_len = body.Length, extra = extra };
                var rsp = new ssl_msg { cmd = cmd, buf = roomPin.AddrOfPinnedObject(), buf_len = replyRoom };
                int rc = Native.ssl_tcp_send_msg(ip, port, ref req, ref rsp, key, tls,
                    aes ? Native.SSL_BODY_AES : Native.SSL_BODY_PLAIN, timeoutMs);
                if (rc != 0)
                {
                    int[] detail = DetailError();
                    string text = TextOrNothing();
                    throw new ExchangeException(text != "" ? text : ip + ":" + port + ": " + Describe(rc, detail),
                        rc, detail);
                }
                byte[] reply = new byte[rsp.buf_len];
                Array.Copy(room, reply, rsp.buf_len);
                return new Reply(rsp.cmd, reply, rsp.extra);
            }
            finally
            {
                bodyPin.Free();
                roomPin.Free();
                threadRoom = room;
            }
        }

        /// <summary>Runs every job with at most maxInFlight connections open
        /// at once, on this thread, and returns one Reply or
        /// ExchangeException per job, in order.</summary>
        public static object[] ExchangeMany(IList<Job> jobs, int maxInFlight = 64, int replyRoom = MaxBody)
        {
            if (jobs == null) throw new ArgumentNullException("jobs");
            int n = jobs.Count;
            int msgSize = Marshal.SizeOf(typeof(ssl_msg));
            int jobSize = Marshal.SizeOf(typeof(ssl_tcp_job));
            if (replyRoom < 1) throw new ArgumentOutOfRangeException("replyRoom");
            // Unmanaged rooms: the system hands out zero pages that take
            // memory only where a reply is written.
            var owned = new List<IntPtr>();
            Func<int, IntPtr> alloc = size =>
            {
                IntPtr p = Marshal.AllocHGlobal(Math.Max(size, 1));
                owned.Add(p);
                return p;
            };
            Func<string, IntPtr> text = s =>
            {
                if (s == null) return IntPtr.Zero;
                IntPtr p = Marshal.StringToHGlobalAnsi(s);
                owned.Add(p);
                return p;
            };
            try
            {
                IntPtr table = alloc(jobSize * n);
                var rooms = new IntPtr[n];
                var rsps = new IntPtr[n];
                for (int i = 0; i < n; i++)
                {
                    Job j = jobs[i];
                    byte[] body = j.Body ?? new byte[0];
                    IntPtr bodyCopy = alloc(body.Length);
                    Marshal.Copy(body, 0, bodyCopy, body.Length);
                    IntPtr req = alloc(msgSize);
                    Marshal.StructureToPtr(new ssl_msg { cmd = j.Cmd, buf = bodyCopy, buf_len = body.Length, extra = j.Extra }, req, false);
                    rooms[i] = alloc(replyRoom);
                    rsps[i] = alloc(msgSize);
                    Marshal.StructureToPtr(new ssl_msg { cmd = j.Cmd, buf = rooms[i], buf_len = replyRoom }, rsps[i], false);
                    var job = new ssl_tcp_job
                    {
                        ip = text(j.Ip), port = j.Port, req = req, rsp = rsps[i], key = text(j.Key),
                        use_ssl = j.Tls ? 1 : 0, encrypt_type = j.Aes ? Native.SSL_BODY_AES : Native.SSL_BODY_PLAIN,
                        timeout = j.TimeoutMs
                    };
                    Marshal.StructureToPtr(job, table + i * jobSize, false);
                }
                Native.SetLastDetailError(0, 0, 0);
                int rc = Native.ssl_tcp_send_msgs(table, n, maxInFlight);
                if (rc != 0) throw Refused("ssl_tcp_send_msgs", rc);
                var results = new object[n];
                for (int i = 0; i < n; i++)
                {
                    var job = (ssl_tcp_job)Marshal.PtrToStructure(table + i * jobSize, typeof(ssl_tcp_job));
                    if (job.result == 0)
                    {
                        var rsp = (ssl_msg)Marshal.PtrToStructure(rsps[i], typeof(ssl_msg));
                        byte[] reply = new byte[rsp.buf_len];
                        Marshal.Copy(rooms[i], reply, 0, rsp.buf_len);
                        results[i] = new Reply(rsp.cmd, reply, rsp.extra);
                    }
                    else
                    {
                        int[] detail = { job.error_code, job.ssl_error, job.system_error };
                        results[i] = new ExchangeException(jobs[i].Ip + ":" + jobs[i].Port + ": " + Describe(job.result, detail),
                            job.result, detail);
                    }
                }
                return results;
            }
            finally
            {
                foreach (IntPtr p in owned) Marshal.FreeHGlobal(p);
            }
        }
    }
}
