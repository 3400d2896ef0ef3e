// The C# declarations and client against the library and `sealwire serve`.
// Usage: mono SealwireTests.exe LAYOUT_FILE SEALWIRE_TOOL CERT_DIR
//   LAYOUT_FILE: what tests/layout.c printed for this platform (sizeof and
//   offsetof of the header's structs); CERT_DIR holds cert.pem and key.pem.
// Prints one line per test; exits 1 when any failed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Security.Cryptography;
using System.Text;
using Sealwire;

static class SealwireTests
{
    const string Key = "0123456789abcdef";
    const uint ReplyExtra = 1;
    static int failed;
    static int passed;

    static void Check(string name, Action test)
    {
        try
        {
            test();
            passed++;
            Console.WriteLine("ok   " + name);
        }
        catch (Exception e)
        {
            failed++;
            Console.WriteLine("FAIL " + name + ": " + e.GetType().Name + ": " + e.Message);
        }
    }

    static void Expect(bool ok, string what)
    {
        if (!ok) throw new Exception(what);
    }

    static void Equal<T>(T want, T got, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(want, got))
            throw new Exception(what + ": expected " + want + ", got " + got);
    }

    sealed class Serve : IDisposable
    {
        public readonly Process Proc;
        public readonly int Port;
        public readonly string Pin;

        public Serve(string tool, string args)
        {
            var info = new ProcessStartInfo(tool, "serve --port 0 --key " + Key + " --reply-extra " + ReplyExtra + " " + args)
            {
                UseShellExecute = false, RedirectStandardOutput = true, RedirectStandardError = true
            };
            Proc = Process.Start(info);
            string first = Proc.StandardOutput.ReadLine() ?? "";
            if (!first.StartsWith("listening on 127.0.0.1:")) throw new Exception("serve said: " + first);
            Port = int.Parse(first.Split(':')[1].Split(' ')[0]);
            if (args.Contains("--tls")) Pin = (Proc.StandardOutput.ReadLine() ?? "").Replace("certificate pin ", "").Trim();
            // Drain both outputs so that serve never blocks on them.
            new System.Threading.Thread(() => Proc.StandardOutput.ReadToEnd()) { IsBackground = true }.Start();
            new System.Threading.Thread(() => Proc.StandardError.ReadToEnd()) { IsBackground = true }.Start();
        }

        public void Dispose()
        {
            try { Proc.Kill(); } catch (InvalidOperationException) { }
            Proc.WaitForExit(10000);
        }
    }

    static int ClosedPort()
    {
        var l = new TcpListener(IPAddress.Loopback, 0);
        l.Start();
        int port = ((IPEndPoint)l.LocalEndpoint).Port;
        l.Stop();
        return port;
    }

    // The layout lines of tests/layout.c: "NAME SIZE FIELD OFFSET ...".
    static void CheckLayout(Dictionary<string, string[]> layout, string name, Type type)
    {
        string[] c;
        if (!layout.TryGetValue(name, out c)) throw new Exception("sealwire.h has no " + name);
        Equal(int.Parse(c[0]), Marshal.SizeOf(type), "sizeof(" + name + ")");
        for (int i = 1; i + 1 < c.Length; i += 2)
            Equal(int.Parse(c[i + 1]), (int)Marshal.OffsetOf(type, c[i]), "offsetof(" + name + ", " + c[i] + ")");
        Equal(type.GetFields().Length, (c.Length - 1) / 2, name + " field count");
    }

    static byte[] TakeOut(int rc, IntPtr p, int n, string what)
    {
        Equal(0, rc, what);
        var b = new byte[n];
        Marshal.Copy(p, b, 0, n);
        Native.ssl_free_buffer(p);
        return b;
    }

    static string Hex(byte[] b) { return BitConverter.ToString(b).Replace("-", "").ToLowerInvariant(); }

    static int Main(string[] args)
    {
        if (args.Length != 3)
        {
            Console.Error.WriteLine("usage: SealwireTests.exe LAYOUT_FILE SEALWIRE_TOOL CERT_DIR");
            return 2;
        }
        var layout = File.ReadAllLines(args[0]).Select(l => l.Split(' '))
            .Where(f => f.Length > 1).ToDictionary(f => f[0], f => f.Skip(1).ToArray());
        string tool = args[1], certs = args[2];

        using (var plain = new Serve(tool, ""))
        using (var tls = new Serve(tool, "--tls --cert " + Path.Combine(certs, "cert.pem") + " --cert-key " + Path.Combine(certs, "key.pem")))
        {
            // The library reads its settings at its start, the first use of Client.
            Environment.SetEnvironmentVariable("SEALWIRE_TLS_PIN", tls.Pin);
            Run(layout, plain, tls, certs);
        }
        Console.WriteLine("{0} passed, {1} failed", passed, failed);
        return failed == 0 ? 0 : 1;
    }

    static void Run(Dictionary<string, string[]> layout, Serve plain, Serve tls, string certs)
    {
        Check("layout ssl_msg (" + IntPtr.Size * 8 + "-bit)", () => CheckLayout(layout, "ssl_msg", typeof(ssl_msg)));
        Check("layout ssl_tcp_job", () => CheckLayout(layout, "ssl_tcp_job", typeof(ssl_tcp_job)));

        byte[] data = Encoding.ASCII.GetBytes("The quick brown fox jumps over the lazy dog, twice: " + new string('x', 70));
        var calls = new List<KeyValuePair<string, Action>>
        {
            new KeyValuePair<string, Action>("Md5Hex against MD5", () =>
            {
                using (var md5 = MD5.Create()) Equal(Hex(md5.ComputeHash(data)), Client.Md5Hex(data), "md5");
            }),
            new KeyValuePair<string, Action>("ssl_base64_encodeEx against Convert", () =>
            {
                IntPtr p; int n;
                int rc = Native.ssl_base64_encodeEx(data, data.Length, out p, out n, 0);
                Equal(Convert.ToBase64String(data), Encoding.ASCII.GetString(TakeOut(rc, p, n, "encode")), "base64");
            }),
            new KeyValuePair<string, Action>("ssl_aes_encrypt against Aes", () =>
            {
                IntPtr p; int n;
                byte[] got = TakeOut(Native.ssl_aes_encrypt(Key, data, data.Length, out p, out n), p, n, "aes");
                using (var aes = Aes.Create())
                {
                    aes.Key = Encoding.ASCII.GetBytes(Key);
                    aes.IV = Encoding.ASCII.GetBytes("01234567").Concat(new byte[8]).ToArray();
                    aes.Mode = CipherMode.CBC;
                    aes.Padding = PaddingMode.PKCS7;
                    byte[] want = aes.CreateEncryptor().TransformFinalBlock(data, 0, data.Length);
                    Equal(Hex(want), Hex(got), "ciphertext");
                }
            }),
            new KeyValuePair<string, Action>("Md5Hex of nothing is refused", () =>
            {
                try { Client.Md5Hex(new byte[0]); throw new Exception("no exception"); }
                catch (SealwireException e) { Equal(-1, e.Result, "result"); }
            }),
            new KeyValuePair<string, Action>("SafeHandles release their handles once", () =>
            {
                IntPtr raw;
                using (TlsContextHandle ctx = Native.ssl_create(Native.SSL_MODE_CLIENT))
                {
                    Expect(!ctx.IsInvalid, "ssl_create gave NULL");
                    raw = ctx.DangerousGetHandle();
                }
                Equal(-1, Native.ssl_destroy(raw), "ssl_destroy of a released context");
                using (RsaContextHandle rsa = Native.ssl_create_rsa_ctx(Path.Combine(certs, "key.pem"), null, Native.SSL_RSA_PRIVATE))
                {
                    Equal(Native.SSL_RSA_PRIVATE, Native.ssl_get_rsa_type(rsa), "rsa type");
                    raw = rsa.DangerousGetHandle();
                }
                Equal(-1, Native.ssl_destory_rsa_ctx(raw), "ssl_destory_rsa_ctx of a released key");
            }),
        };
        foreach (var c in calls) Check(c.Key, c.Value);

        byte[] ping = Encoding.ASCII.GetBytes("ping");
        var exchanges = new[]
        {
            new { Name = "plain", Port = plain.Port, Aes = false, Tls = false, Extra = (uint)ping.Length - ReplyExtra },
            new { Name = "AES", Port = plain.Port, Aes = true, Tls = false, Extra = 16 - ReplyExtra },
            new { Name = "TLS with a pin", Port = tls.Port, Aes = false, Tls = true, Extra = (uint)ping.Length - ReplyExtra },
        };
        foreach (var x in exchanges)
        {
            var e = x;
            Check("exchange " + e.Name, () =>
            {
                Reply r = Client.Exchange("127.0.0.1", e.Port, ping, cmd: 7, key: e.Aes ? Key : null, aes: e.Aes, tls: e.Tls);
                Equal("ping", Encoding.ASCII.GetString(r.Body), "body");
                Equal(7u, r.Cmd, "cmd");
                Equal(e.Extra, r.Extra, "extra");
            });
        }
        int refused = ClosedPort();
        Check("exchange refused", () =>
        {
            try { Client.Exchange("127.0.0.1", refused, ping); throw new Exception("no exception"); }
            catch (ExchangeException e)
            {
                Equal(Native.SSL_TCP_ERR_CONNECT, e.Result, "result");
                Equal(4, e.Detail[0], "detail code");
                Equal(111, e.Detail[2], "system error (ECONNREFUSED)");
            }
        });

        // ---- Exports added in 1.1: these fail against a library without them
        Check("SetOption: a wrong pin refuses, a bad value throws and keeps it", () =>
        {
            try
            {
                Client.SetOption("SEALWIRE_TLS_PIN", "sha256//" + Convert.ToBase64String(new byte[32]));
                try { Client.Exchange("127.0.0.1", tls.Port, ping, tls: true); throw new Exception("no exception"); }
                catch (ExchangeException e)
                {
                    Equal(-2, e.Result, "result");
                    Equal(54, e.Detail[0], "detail code");
                    Expect(e.Message.ToLowerInvariant().Contains("pin"), "message names the pin: " + e.Message);
                }
                try { Client.SetOption("SEALWIRE_TLS_PIN", "not a pin"); throw new Exception("no exception"); }
                catch (SealwireException e) { Equal(20, e.Detail[0], "detail code of a bad setting"); }
            }
            finally
            {
                Client.SetOption("SEALWIRE_TLS_PIN", tls.Pin);
            }
            Equal("ping", Encoding.ASCII.GetString(Client.Exchange("127.0.0.1", tls.Port, ping, tls: true).Body), "body");
        });
        Check("DetailText names the address", () =>
        {
            try { Client.Exchange("127.0.0.1", refused, ping); throw new Exception("no exception"); }
            catch (ExchangeException e)
            {
                Expect(e.Message.Contains("127.0.0.1:" + refused) && e.Message.Contains("refused"), "message: " + e.Message);
                Equal(e.Message, Client.DetailText(), "DetailText");
            }
        });
        Check("Log event gets the lines of a refused exchange", () =>
        {
            var lines = new List<LogEventArgs>();
            EventHandler<LogEventArgs> h = (s, a) => { lock (lines) lines.Add(a); };
            Client.Log += h;
            try { Client.Exchange("127.0.0.1", refused, ping); } catch (ExchangeException) { }
            finally { Client.Log -= h; }
            Expect(lines.Any(l => l.Level == Native.SSL_LOG_ERROR && l.Message.Contains("port:" + refused)
                                  && l.Function != "" && l.Line > 0), "no ERROR line naming port " + refused);
        });
        Check("ExchangeMany: one result per job, in order", () =>
        {
            var jobs = new List<Job>();
            for (int i = 0; i < 10; i++)
            {
                jobs.Add(new Job { Ip = "127.0.0.1", Port = plain.Port, Body = ping, Cmd = (uint)i });
                jobs.Add(new Job { Ip = "127.0.0.1", Port = refused, Body = ping });
                jobs.Add(new Job { Ip = "127.0.0.1", Port = tls.Port, Body = ping, Key = Key, Aes = true, Tls = true });
            }
            object[] got = Client.ExchangeMany(jobs, 8, 4096);
            Equal(jobs.Count, got.Length, "results");
            for (int i = 0; i < got.Length; i++)
            {
                if (jobs[i].Port == refused)
                {
                    var e = got[i] as ExchangeException;
                    Expect(e != null && e.Result == -2 && e.Detail[0] == 4, "job " + i + " was not refused");
                }
                else
                {
                    var r = got[i] as Reply;
                    Expect(r != null && Encoding.ASCII.GetString(r.Body) == "ping", "job " + i + ": " + got[i]);
                }
            }
        });
    }
}
