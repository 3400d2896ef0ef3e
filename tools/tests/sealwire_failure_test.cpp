// What the sealwire command says when something fails: one line with the
// reason and the fix, then the library's line that explains it, also with
// --quiet; standard output stays empty. And how it behaves on a terminal.
#include "loopback.h"
#include "test_support.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using testsupport::TempDir;
using testsupport::write_file;
using tooltest::contains;
using tooltest::count_of;
using tooltest::sealwire;
using tooltest::ServeProcess;
using tooltest::sh;

namespace {

// Shared by the packets sealed here and by the serve process of the exchange test, so a case that
// gives another key, or none, fails for that reason alone.
const char kKey[] = "k3y-for-tests!";

// The first line of standard error: the reason.
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// Standard error from the failure on: the warnings about a key come before it.
std::string failure_lines(const std::string &err) {
    // Each round moves `at` past one whole warning line and stops at the first line without the
    // marker, so a warning printed after the reason stays in the result. Text made up of warnings
    // alone gives an empty string.
    size_t at = 0;
    while (at < err.size() && contains(first_line(err.substr(at)), ": warning: "))
        at = err.find('\n', at) + 1;
    return err.substr(at);
}

// Takes the arguments by value because it puts the subcommand in front of them. The result is the
// raw packet as the tool wrote it to standard output, binary bytes included. A failed run is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// caller then goes on with whatever was printed.
std::string packet(std::vector<std::string> gen_args) {
    gen_args.insert(gen_args.begin(), {"packet", "gen"});
    auto r = sealwire(gen_args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// RSA key files: plain, encrypted with a pass phrase, and the public half.
class KeyFiles {
public:
    // The plain private key has to come first, because the public half and the encrypted copy are
    // both made from it. All three files therefore belong to one key pair, and the encrypted one
    // opens with the pass phrase "right".
    KeyFiles() {
        sh("openssl genrsa -out " + dir_.file("rsa.pem") + " 2048 2>/dev/null");
        sh("openssl rsa -in " + dir_.file("rsa.pem") + " -pubout -out " + dir_.file("pub.pem") +
           " 2>/dev/null");
        sh("openssl rsa -in " + dir_.file("rsa.pem") + " -aes128 -passout pass:right -out " +
           dir_.file("enc.pem") + " 2>/dev/null");
    }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    TempDir dir_;
};

// A peer on a loopback port that reads a request's first bytes and answers
// each connection with fixed bytes, or with nothing until the client goes.
class ReplyServer {
public:
    // The thread starts last, once the socket and port are set, because serve() reads fd_ straight
    // away and port() may be called as soon as the constructor returns.
    explicit ReplyServer(std::string reply, bool silent = false)
        : reply_(std::move(reply)), silent_(silent) {
        fd_ = testsupport::listen_loopback(&port_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: raise the flag, wait for the thread, and only then close the listening
    // socket, so that serve() never polls or accepts on a closed descriptor. An idle thread sees
    // the flag within one 50 ms poll; one that is waiting for a request's first bytes may take up
    // to 2 s.
    ~ReplyServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string port() const { return std::to_string(port_); }

private:
    // True means that a following recv or accept has something to report, which includes a peer
    // that hung up, where recv returns 0. A time-out and a poll error both give false.
    static bool readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    void serve() {
        // Connections are handled one after the other, and after eight the thread stops accepting.
        // The counter goes up only after a successful accept, so empty polls and failed accepts do
        // not use up the allowance. The short poll is there so that stop_ is looked at regularly.
        for (int served = 0; served < 8 && !stop_;) {
            if (!readable(fd_, 50)) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++served;
            char buf[4096];
            // One recv is enough, as the answer does not depend on the request and the bytes are
            // dropped. If nothing comes within 2 s, the server goes on and answers anyway.
            if (readable(c, 2000)) (void)::recv(c, buf, sizeof buf, 0);
            // MSG_NOSIGNAL turns a write to a client that has already gone into an error return.
            // Without it SIGPIPE would end the whole test process.
            if (!silent_) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            // Silent: until the client closes (bounded).
            for (int i = 0; silent_ && i < 100 && !stop_; ++i)
                if (readable(c, 50) && ::recv(c, buf, sizeof buf, 0) <= 0) break;
            ::close(c);
        }
    }
    std::string reply_;
    // When set, reply_ is not sent and the connection is held for up to 100 polls of 50 ms, about
    // 5 s. That outlasts the 300 ms time-outs used against it, so the client is the one that gives
    // up.
    bool silent_;
    int fd_ = -1;
    int port_ = 0;
    // Written by the destructor and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A device behind a small receive buffer that takes a request never, slowly
// (a few kB every 10 ms), or resets the connection at its first byte.
class ReadingPeer {
public:
    // Never accepts but does not call recv, so the buffers between the two ends fill and the
    // sender stalls. Slowly takes at most one buffer per connection and tick. Reset reads a single
    // byte, which proves that the request has begun, and then aborts the connection.
    enum Mode { Never, Slowly, Reset };
    explicit ReadingPeer(Mode mode) : mode_(mode) {
        fd_ = testsupport::listen_loopback(&port_, 4, 4096);
        thread_ = std::thread([this] { serve(); });
    }
    // Same order as in ReplyServer: flag, join, close. The thread closes the accepted connections
    // itself before it ends, so only the listening socket is left here.
    ~ReadingPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string port() const { return std::to_string(port_); }

private:
    void serve() {
        // Holds each connection ever accepted, at most eight. A closed one stays in its slot as
        // -1, so the size counts connections accepted, not those still alive.
        std::vector<int> open;
        char buf[2048];
        // A tick lasts about 10 ms, spent in the poll below or in the sleep, so 6000 ticks come to
        // about 60 s. A connection that is already pending makes its tick shorter.
        for (int tick = 0; tick < 6000 && !stop_; ++tick) {  // 60 s at most
            pollfd p{fd_, POLLIN, 0};
            // The poll does two jobs: it waits for a new connection and it sets the pace of the
            // loop.
            if (open.size() < 8 && ::poll(&p, 1, 10) > 0) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c >= 0) open.push_back(c);
            } else if (open.size() >= 8) {
                // With eight connections the poll is skipped, and this sleep keeps the pace
                // instead. Without it the loop would spin through its ticks at once and Slowly
                // would no longer be slow.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // By reference, because closing a connection has to write -1 back into its slot.
            for (int &c : open) {
                if (c < 0 || mode_ == Never) continue;
                // MSG_DONTWAIT keeps one idle connection from holding up the others; "nothing
                // there yet" returns -1 and is ignored until the next tick. In Slowly mode 2048
                // bytes per 10 ms tick make about 200 kB/s at most, so a body of 1000000 bytes
                // would need about 5 s.
                const ssize_t n = ::recv(c, buf, mode_ == Reset ? 1 : sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n > 0 && mode_ == Reset)) {
                    const linger now{1, 0};  // unread bytes and no linger: a reset
                    (void)::setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                    ::close(c);
                    // Marks the slot as done. The system may give the same descriptor number to a
                    // later connection, and a second close would then hit that one.
                    c = -1;
                }
            }
        }
        // Connections still open are held until here. In Never mode this is what lets the client
        // run into its own time-out instead of seeing the peer close.
        for (int c : open)
            if (c >= 0) ::close(c);
    }
    Mode mode_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One run of the tool and what it must say. The cases are written as brace lists in this field
// order, so a new field belongs at the end with a default; otherwise the existing rows shift or
// stop compiling.
struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string reason;        // in the first line of standard error
    std::string library_line;  // in the line "library: ..." (empty: none expected); a|b: either
    // The send cases below expect 7 for a refused connection, 8 for an unusable reply, 28 for a
    // time-out, 35 for a failed TLS handshake, 52 for a close without a reply, 55 for a failure
    // while sending and 60 for an untrusted certificate. Rows that leave it out expect 1.
    int exit_code = 1;         // send: the status of the failure's kind
    std::vector<std::pair<std::string, std::string>> env = {};  // set for this case only
};

// The first of the '|'-separated alternatives that `text` contains, or "".
std::string first_contained(const std::string &text, const std::string &alternatives) {
    // For "bad decrypt|PKCS12_item_decrypt_d2i_ex:decode error" the first round finds the bar at
    // 11 and tries "bad decrypt"; if the text lacks it, the search goes on at 12 with the rest.
    size_t at = 0;
    for (;;) {
        const size_t bar = alternatives.find('|', at);
        // The last alternative has no bar after it, and npos as the length then takes everything
        // up to the end.
        const std::string one = alternatives.substr(at, bar == std::string::npos ? bar : bar - at);
        if (contains(text, one)) return one;
        if (bar == std::string::npos) return "";
        at = bar + 1;
    }
}

// Each case with --quiet: the reason first, the library's line after it,
// none of the library's INFO lines, nothing on standard output, its exit
// status.
void check(const std::vector<Case> &cases) {
    // An ASSERT that fails in this loop leaves check() at once: the remaining cases are skipped,
    // but the calling test goes on after the call.
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // Set in the test process itself, for the tool that is started next to inherit.
        for (const auto &e : c.env) ASSERT_EQ(0, setenv(e.first.c_str(), e.second.c_str(), 1));
        auto r = sealwire(args, c.input);
        // Cleared right after the run and before any expectation can return early, so that one
        // case's settings do not reach the next.
        for (const auto &e : c.env) unsetenv(e.first.c_str());
        // Without this a warning about a key would stand in the first line, where the reason is
        // looked for.
        r.err = failure_lines(r.err);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_TRUE(contains(first_line(r.err), c.reason)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(contains(r.err, "SSL INFO")) << r.err;
        const size_t library = r.err.find(": library: ");
        // An empty library_line is a claim of its own: the tool must print no library line at all
        // for this failure.
        if (c.library_line.empty()) {
            EXPECT_EQ(library, std::string::npos) << r.err;
        } else {
            ASSERT_NE(library, std::string::npos) << r.err;
            // Cuts from the marker to the end of that line, so the text has to be in the library
            // line itself and not merely somewhere in standard error.
            const std::string shown = first_line(r.err.substr(library));
            const std::string found = first_contained(shown, c.library_line);
            ASSERT_FALSE(found.empty()) << r.err;
            // Once after the reason (which may quote it).
            EXPECT_EQ(count_of(r.err.substr(r.err.find('\n')), found), 1) << "shown once: " << r.err;
        }
    }
}

}  // namespace

TEST(SealwireFailure, CodecsAndCiphersSayWhyAndShowTheLibrarysLine) {
    const KeyFiles keys;
    const std::string sealed = packet({"--aes", "--key", kKey, "--data", "hello"});
    // A 31-byte body gives a packet of 95 bytes: the 32-byte head, the body and 32 bytes more. The
    // cuts to 40 and 20 bytes below fall on either side of the end of the head, and each has its
    // own message.
    const std::string plain31 = packet({"--data", std::string(31, 'p')});
    std::string huge = plain31.substr(0, 64);
    // Bytes 24 to 27 of the head hold the body length, high byte first, so 7f ff ff ff reads as
    // 2147483647. The packet is also far shorter than that, yet the expected reason is the size
    // bound and not truncation.
    huge.replace(24, 4, std::string("\x7f\xff\xff\xff", 4));
    // Raw cipher bytes, not Base64, which is why a cut to 10 bytes is refused for not being whole
    // 16-byte blocks.
    const std::string aes_text = sealwire({"enc", "--cipher", "aes", "--key", kKey, "--data", "x"}).out;
    const std::string rsa = keys.file("rsa.pem"), pub = keys.file("pub.pem"),
                      enc = keys.file("enc.pem");
    // Each row breaks one thing. The 64 'x' bytes (0x78) are longer than a head, so the magic
    // decides and not the length. The rows with an empty last field expect the tool's own reason
    // with no library line.
    check({
        {{"packet", "parse"}, sealed, "the packet's body is AES-encrypted: give --key",
         "key parameter error key:NULL"},
        {{"packet", "parse", "--key", "wrong"}, sealed,
         "the body does not decrypt with this key: wrong --key?", "EVP_DecryptFinal_ex error"},
        {{"packet", "parse"}, plain31.substr(0, 40), "packet is truncated: 40 bytes, its head says 95",
         "packet is truncated. packet_len:40"},
        {{"packet", "parse"}, plain31.substr(0, 20),
         "packet is truncated: 20 bytes, shorter than its 32-byte head", "packet_len:20"},
        {{"packet", "parse"}, std::string(64, 'x'),
         "not a packet: it starts with 78 78 78 78, not the magic 9e ba ac e9",
         "Rsp Head flg:0X78787878"},
        {{"packet", "parse"}, huge,
         "the head says the body is 2147483647 bytes; a receiver takes at most 1048576",
         "len:2147483647 > 1M"},
        {{"packet", "gen", "--data", ""}, "", "the body is empty",
         "EncryptMsg parameter error. len:0"},
        {{"dec", "--cipher", "aes", "--key", "another key"}, aes_text,
         "the input does not decrypt with this key: wrong --key?", "EVP_DecryptFinal_ex error"},
        {{"dec", "--cipher", "aes", "--key", kKey}, aes_text.substr(0, 10),
         "the input is 10 bytes, not whole 16-byte blocks", "EVP_DecryptFinal_ex error"},
        {{"b64", "--decode", "--lines"}, "!!!\n", "not Base64 text in lines",
         "EVP_DecodeUpdate error"},
        {{"b64", "--decode"}, "!!!", "the input holds no Base64 characters", ""},
        {{"b64", "--decode"}, "aGVsbG8", "7 Base64 characters, not a multiple of 4", ""},
        // PEM keys: the explaining line is OpenSSL's, which the library prints.
        {{"enc", "--cipher", "rsa", "--pem", enc, "--type", "2", "--data", "x"}, "",
         "the key file is encrypted: give --pass or SEALWIRE_PASS", "bad password read"},
        {{"enc", "--cipher", "rsa", "--pem", enc, "--type", "2", "--pass", "wrong", "--data", "x"},
         "", "the pass phrase does not open the key file",
         // A wrong pass phrase leaves valid padding about once in 256 salts,
         // and OpenSSL then fails decoding what it decrypted.
         "bad decrypt|PKCS12_item_decrypt_d2i_ex:decode error"},
        {{"enc", "--cipher", "rsa", "--pem", pub, "--type", "2", "--data", "x"}, "",
         "holds no private key (a public one)", "No supported data to decode"},
        {{"enc", "--cipher", "rsa", "--pem", rsa, "--type", "1", "--data", "x"}, "",
         "holds no public key (a private one)", "Expecting: PUBLIC KEY"},
        {{"dec", "--cipher", "rsa", "--pem", rsa, "--type", "2", "--data", "not rsa"}, "",
         "the input does not decrypt with this private key", ""},
        {{"dec", "--cipher", "rsa", "--pem", pub, "--type", "1", "--data", "not rsa"}, "",
         "the input does not decrypt with this public key", ""},
    });

    // serve --tls: the files a TLS server cannot use. OpenSSL's queue explains.
    TempDir certs;
    ASSERT_EQ(sealwire({"cert", "--out", certs.file("a")}).exit_code, 0);
    // The second pair serves only to supply a private key that is valid but does not belong to the
    // first certificate.
    ASSERT_EQ(sealwire({"cert", "--out", certs.file("b")}).exit_code, 0);
    const std::string cert = certs.file("a/cert.pem"), key = certs.file("a/key.pem");
    auto serve = [](const std::string &c, const std::string &k) {
        return std::vector<std::string>{"serve", "--port", "0", "--duration", "5", "--tls",
                                        "--cert", c, "--cert-key", k};
    };
    // The rows go through the ways the two files can be wrong: no certificate, the two swapped, an
    // encrypted key, and a sound key from another pair.
    check({
        {serve(pub, rsa), "", "--cert " + pub + " holds no PEM certificate", "no start line"},
        {serve(key, cert), "", "holds no PEM certificate but a key: --cert and --cert-key swapped?",
         "no start line"},
        {serve(cert, enc), "", "--cert-key " + enc + " is encrypted, and serve asks for no pass phrase",
         "bad password read"},
        {serve(cert, certs.file("b/key.pem")), "", "--cert and --cert-key are not a pair",
         "key values mismatch"},
    });

    // The right pass phrase opens the same file.
    auto opened = sealwire({"enc", "--cipher", "rsa", "--pem", enc, "--type", "2", "--pass",
                            "right", "--data", "x"});
    // The counterpart to the refusals above: with "right" the same file works, so those failures
    // came from the pass phrase and not from a broken file.
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
}

// OpenSSL's lines about an unreadable key go to standard error, all of
// them, never into the result on standard output.
TEST(SealwireFailure, OpensslTextOfAKeyFileStaysOffStandardOutput) {
    const KeyFiles keys;
    // Run with -v and not through check(), which adds --quiet and rejects the INFO lines that are
    // wanted here.
    auto r = sealwire({"-v", "enc", "--cipher", "rsa", "--pem", keys.file("enc.pem"), "--type", "2",
                       "--data", "x"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_GE(count_of(r.err, ":error:"), 3) << r.err;  // OpenSSL's whole queue
    EXPECT_TRUE(contains(r.err, "bad password read")) << r.err;
    EXPECT_TRUE(contains(r.err, "SSL INFO")) << "with -v the log is shown: " << r.err;
}

TEST(SealwireFailure, ExchangesSayWhyAndShowTheLibrarysLine) {
    ServeProcess plain({"--key", kKey});
    ASSERT_TRUE(plain.started()) << plain.err();
    const std::string port = std::to_string(plain.port());
    // A well-formed reply sealed with a key the client does not have. The same server serves two
    // cases: with the wrong --key and with none the code is -11 both times, but the advice
    // differs.
    ReplyServer other_key(packet({"--aes", "--key", "other key", "--data", "reply"}));
    // Long enough for a 32-byte head, so the client refuses it for its content and not for its
    // length.
    ReplyServer garbage(std::string(64, 'g'));
    ReplyServer silent("", true);
    // Declared outside the block so that the number outlives the server. The end of the block runs
    // the destructor, which closes the listening socket, and connections to that port are then
    // refused.
    int dead_port;
    {
        ReplyServer gone("");  // a port just closed: nothing listens there
        dead_port = std::stoi(gone.port());
    }
    auto send = [](const std::string &p, std::vector<std::string> more) {
        std::vector<std::string> a = {"send", "--ip", "127.0.0.1", "--port", p};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const std::string dead = std::to_string(dead_port);
    // The 4 MiB body (4 * 1048576 = 4194304) is above the server's bound. The client may notice
    // the refusal while still sending or only while waiting for the reply, so either library line
    // is accepted, but the exit status is 55 in both cases.
    check({
        {send(dead, {"--data", "hi"}),
         "", "nothing accepts connections at 127.0.0.1:" + dead + " (connection refused, -2)",
         "connect to 127.0.0.1:" + dead + " refused (111)", 7},
        {send(port, {"--data", "hi", "--tls", "--timeout", "2000"}), "",
         "the TLS handshake with 127.0.0.1:" + port + " failed (-2): does the server run with --tls?",
         "TLS handshake with 127.0.0.1:" + port + ": SSL_connect failed", 35},
        {send(port, {"--data", "hi", "--aes", "--key", "not the server's"}), "",
         "the server closed the connection without a reply (-4): it could not read the request; "
         "does it use the same --key?",
         "waiting for the reply from 127.0.0.1:" + port + ": the peer closed the connection", 52},
        {send(port, {}), std::string(4 * 1048576, 'b'),
         "body is 4194304 bytes; the reference server takes at most 1048576",
         "sending the request to 127.0.0.1:" + port + "|waiting for the reply from 127.0.0.1:" +
             port,
         55},
        {send(port, {"--data", ""}), "", "the request body is empty (-1)", "an argument was refused"},
        {send(other_key.port(), {"--data", "hi", "--key", kKey}), "",
         "reply body does not decrypt with this key (-11): wrong --key?",
         "the reply body from 127.0.0.1:" + other_key.port() + " cannot be decoded", 8},
        {send(other_key.port(), {"--data", "hi"}), "",
         "the reply's body is AES-encrypted (-11): give --key",
         "the reply body from 127.0.0.1:" + other_key.port() + " cannot be decoded", 8},
        {send(garbage.port(), {"--data", "hi"}), "", "the reply is not a packet of this format (-12)",
         "the reply head from 127.0.0.1:" + garbage.port() + " is refused", 8},
        // A time-out is named in the first line, with the step it waited for.
        {send(silent.port(), {"--data", "hi", "--timeout", "300"}), "",
         "timed out after 300 ms waiting for the reply (-6): is this the device's port? A slow "
         "device needs a longer --timeout",
         "no reply from 127.0.0.1:" + silent.port() + " within 300 ms", 28},
        {send(silent.port(), {"--data", "hi", "--tls", "--timeout", "300"}), "",
         "timed out after 300 ms waiting for the TLS handshake with 127.0.0.1:" + silent.port() +
             " (-2): does the server run with --tls? A slow one needs a longer --timeout",
         "TLS handshake with 127.0.0.1:" + silent.port() + ": no answer in time", 28},
    });
    // A send that ends: what it waited for and what it saw, from the detail
    // error and the detail text.
    ReadingPeer never(ReadingPeer::Never), slowly(ReadingPeer::Slowly), reset(ReadingPeer::Reset);
    const std::string big(1000000, 'b');  // more than the buffers take, less than a receiver's bound
    // Each row lets one limit strike first. The rate floor of 10000000 bytes/s is far above what
    // the slow peer takes. The 500 ms deadline is shorter than the 3000 ms time-out beside it. In
    // the reset row the long time-out leaves room for the reset to arrive.
    check({
        {send(never.port(), {"--timeout", "300"}), big,
         "timed out after 300 ms sending the request to 127.0.0.1:" + never.port() +
             " (-3): the device took none of it for the whole time-out",
         "sending the request to 127.0.0.1:" + never.port() + ": wait for the socket failed", 28},
        {send(slowly.port(), {"--timeout", "500"}), big,
         "sending the request to 127.0.0.1:" + slowly.port() +
             " went too slowly (-3): the request moved ",
         "less than SEALWIRE_MIN_RATE 10000000 bytes/s", 28,
         {{"SEALWIRE_MIN_RATE", "10000000"}}},
        {send(never.port(), {"--timeout", "3000"}), big,
         "the exchange deadline of 500 ms (SEALWIRE_EXCHANGE_DEADLINE) ran out while sending the "
         "request to 127.0.0.1:" + never.port() + " (-6)",
         "sending the request to 127.0.0.1:" + never.port() + ": the exchange deadline of 500 ms",
         28, {{"SEALWIRE_EXCHANGE_DEADLINE", "500"}}},
        {send(reset.port(), {"--timeout", "3000"}), big,
         "the device at 127.0.0.1:" + reset.port() +
             " reset the connection while the request was being sent (-3)",
         "sending the request to 127.0.0.1:" + reset.port() + ": send failed", 55},
    });
    // The result and the detail error follow the reason.
    auto r = sealwire(send(dead, {"--data", "hi"}));
    // Result -2 also stands for a failed TLS handshake in the cases above, so the detail code is
    // what tells a refused connection apart.
    EXPECT_TRUE(contains(r.err, "result -2 (SSL_TCP_ERR_CONNECT")) << r.err;
    EXPECT_TRUE(contains(r.err, "detail error code 4 (connect)")) << r.err;
}

// A TLS server that the check refuses: the reason is the policy's line.
TEST(SealwireFailure, UntrustedServerAndBadTlsSettingsSayWhy) {
    TempDir dir;
    ASSERT_EQ(sealwire({"cert", "--ca", "--out", dir.file("device")}).exit_code, 0);
    // A second, unrelated CA. The server's certificate is signed by the first, so checking it
    // against this one has to fail.
    ASSERT_EQ(sealwire({"cert", "--ca", "--out", dir.file("other")}).exit_code, 0);
    ServeProcess server({"--tls", "--cert", dir.file("device/cert.pem"), "--cert-key",
                         dir.file("device/key.pem")});
    ASSERT_TRUE(server.started()) << server.err();
    const std::string port = std::to_string(server.port());
    auto send = [&](std::vector<std::string> more) {
        std::vector<std::string> a = {"send", "--ip", "127.0.0.1", "--port", port, "--tls",
                                      "--data", "hi"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    check({
        {send({"--verify", "chain", "--ca", dir.file("other/ca.pem")}), "",
         "server certificate not trusted: certificate verify failed: unable to get local issuer "
         "certificate: check --ca/--pin",
         "certificate verify failed", 60},
        {send({"--pin", "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}), "",
         "server certificate not trusted: server public key matches no SEALWIRE_TLS_PIN",
         "matches no SEALWIRE_TLS_PIN", 60},
    });
    // The same CA that signed it: accepted.
    auto trusted = sealwire(send({"--verify", "host", "--ca", dir.file("device/ca.pem")}));
    // The same server passes with its own CA, so the refusal above was caused by the CA file and
    // not by the server.
    EXPECT_EQ(trusted.exit_code, 0) << trusted.err;

    ASSERT_EQ(0, setenv("SEALWIRE_TLS_VERIFY", "bogus", 1));
    auto bad = sealwire({"--quiet", "send", "--ip", "127.0.0.1", "--port", port, "--tls", "--data", "hi"});
    // Cleared before the expectations, so the bad setting does not reach later tests in this
    // process.
    unsetenv("SEALWIRE_TLS_VERIFY");
    // A setting that cannot be used gives the general status 1, not the 60 of a certificate that
    // was checked and refused.
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_TRUE(contains(first_line(bad.err), "a TLS setting is not valid: SEALWIRE_TLS_VERIFY='bogus'"))
        << bad.err;
}

// With SEALWIRE_LOG=off the library logs nothing, and each reason is still
// named, from the detail error and its text; a success is quiet either way.
TEST(SealwireFailure, ReasonsAreNamedWithTheLogOff) {
    TempDir dir;
    ASSERT_EQ(sealwire({"cert", "--ca", "--out", dir.file("device")}).exit_code, 0);
    ASSERT_EQ(sealwire({"cert", "--ca", "--out", dir.file("other")}).exit_code, 0);
    ServeProcess server({"--tls", "--cert", dir.file("device/cert.pem"), "--cert-key",
                         dir.file("device/key.pem")});
    ASSERT_TRUE(server.started()) << server.err();
    const std::string port = std::to_string(server.port());
    ReplyServer silent("", true);
    int dead_port;
    {
        ReplyServer gone("");
        dead_port = std::stoi(gone.port());
    }
    const std::string dead = std::to_string(dead_port);
    auto send = [](const std::string &p, std::vector<std::string> more) {
        std::vector<std::string> a = {"send", "--ip", "127.0.0.1", "--port", p, "--data", "hi"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // A table of its own because check() does not fit: it adds --quiet and, where a row names a
    // library line, demands that line, which cannot appear with the log off.
    struct OffCase {
        std::vector<std::string> args;
        std::string reason;
        int exit_code;
    } cases[] = {
        {send(port, {"--tls", "--pin", "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}),
         "server certificate not trusted: server public key matches no SEALWIRE_TLS_PIN", 60},
        {send(port, {"--tls", "--ca", dir.file("other/ca.pem")}),
         "server certificate not trusted: certificate verify failed: unable to get local issuer "
         "certificate",
         60},
        {send(dead, {}), "nothing accepts connections at 127.0.0.1:" + dead, 7},
        {send(silent.port(), {"--timeout", "300"}), "timed out after 300 ms waiting for the reply",
         28},
    };
    // Stays set for the whole loop and for the first successful run after it, as each run of the
    // tool inherits it.
    ASSERT_EQ(0, setenv("SEALWIRE_LOG", "off", 1));
    for (const OffCase &c : cases) {
        SCOPED_TRACE(c.reason);
        auto r = sealwire(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_TRUE(contains(first_line(failure_lines(r.err)), c.reason)) << r.err;
        // The trailing space makes this match a library log line of whatever level, such as "SSL
        // INFO" or "SSL ERROR".
        EXPECT_FALSE(contains(r.err, "SSL ")) << r.err;
    }
    const std::vector<std::string> trusted = send(port, {"--tls", "--ca", dir.file("device/ca.pem")});
    auto off = sealwire(trusted);
    // Cleared between two runs of the same arguments: the first shows success with the log off,
    // the second with the default log.
    unsetenv("SEALWIRE_LOG");
    EXPECT_EQ(off.exit_code, 0) << off.err;
    auto quiet = sealwire(trusted);
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_FALSE(contains(quiet.err, "SSL ")) << "quiet on success: " << quiet.err;
    // A success still reports its result on standard error, so the check above looks for log lines
    // and not for empty output.
    EXPECT_TRUE(contains(quiet.err, "sealwire send: result 0")) << quiet.err;
}

// On a terminal: a result ends with a line feed, and a command that waits
// for typed input says so. Elsewhere the bytes stay as they are.
TEST(SealwireTerminal, LineFeedAfterResultsAndANoticeWhenWaitingForInput) {
    ServeProcess server({});
    ASSERT_TRUE(server.started()) << server.err();
    const std::string port = std::to_string(server.port());
    TempDir dir;
    write_file(dir.file("packet"), packet({"--data", "hello"}));
    struct TerminalCase {
        std::vector<std::string> args;
        std::string typed;
        // Which of the two streams is a terminal. They are set apart because the notice depends on
        // the input and the added line feed on the output.
        bool input_tty, output_tty;
        // Compared exactly. An empty value also marks the case as one that must fail with status
        // 1.
        std::string out;
        std::string notice;  // in standard error ("" none)
    };
    // The empty dec input fails and must not leave a lone line feed behind. The b64 rows already
    // end in a line feed and must not gain a second one. The last row has a terminal as input but
    // gets its body from --data, so nothing is waited for and no notice may appear.
    const TerminalCase cases[] = {
        {{"b64", "--decode", "--data", "aGVsbG8="}, "", false, true, "hello\n", ""},
        {{"packet", "parse", "--file", dir.file("packet")}, "", false, true, "hello\n", ""},
        {{"dec", "--cipher", "aes", "--key", kKey, "--data", ""}, "", false, true, "", ""},
        {{"md5", "--data", "x"}, "", false, true, "9dd4e461268c8034f5c8564e155c67a6\n", ""},
        {{"b64", "--lines", "--data", "hi"}, "", false, true, "aGk=\n", ""},
        {{"b64", "--data", "hi"}, "", false, true, "aGk=\n", ""},  // one line feed, not two
        {{"md5", "--data", ""}, "", false, true, "d41d8cd98f00b204e9800998ecf8427e\n", ""},
        {{"b64"}, "hi", true, false, "aGk=\n",
         "sealwire b64: reading the input from standard input until end of input (Ctrl-D)"},
        {{"send", "--ip", "127.0.0.1", "--port", port}, "typed body", true, false, "typed body",
         "sealwire send: reading the request body from standard input until end of input"},
        {{"send", "--ip", "127.0.0.1", "--port", port}, "typed body", true, true, "typed body\n",
         "reading the request body"},
        {{"send", "--ip", "127.0.0.1", "--port", port, "--data", "given"}, "", true, false, "given",
         ""},
    };
    for (const TerminalCase &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line + (c.input_tty ? " input on a terminal" : "") +
                     (c.output_tty ? " output on a terminal" : ""));
        auto r = tooltest::sealwire_on_terminal(c.args, c.typed, c.input_tty, c.output_tty);
        if (c.out.empty()) {
            EXPECT_EQ(r.exit_code, 1) << r.err;
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
        EXPECT_EQ(r.out, c.out);
        if (c.notice.empty()) {
            // "reading the" is common to the notices of b64 and send, so its absence rules out
            // both.
            EXPECT_FALSE(contains(r.err, "reading the")) << r.err;
        } else {
            EXPECT_TRUE(contains(r.err, c.notice)) << r.err;
        }
    }
    // Without a terminal: no line feed added, no notice.
    auto piped = sealwire({"b64", "--decode"}, "aGVsbG8=");
    // The same decoding gives "hello" with a line feed on a terminal in the first case above;
    // through a pipe the bytes must come out unchanged.
    EXPECT_EQ(piped.out, "hello");
    EXPECT_FALSE(contains(piped.err, "reading the")) << piped.err;
}

// With the library's log in a file, the explaining line is read from there;
// with the log off there is none to show, and the reason still comes.
TEST(SealwireFailure, ExplainingLineFromTheLogFileAndNoneWhenTheLogIsOff) {
    TempDir dir;
    const std::string sealed = packet({"--aes", "--key", kKey, "--data", "hello"});
    const std::string log = dir.file("library.log");
    // Puts another process's line with the very same error into the log beforehand. A tool that
    // simply searched the file for the error could pick this one up, and the "another process"
    // check below would catch it.
    write_file(log, "[1] SSL ERROR\t<another process>\t<1>,key parameter error key:NULL\n");
    ASSERT_EQ(0, setenv("SEALWIRE_LOG_FILE", log.c_str(), 1));
    auto r = sealwire({"packet", "parse"}, sealed);
    unsetenv("SEALWIRE_LOG_FILE");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(first_line(r.err), "the packet's body is AES-encrypted: give --key"))
        << r.err;
    // The log's lines begin with a bracketed field, as the seeded one does, so the bracket after
    // "library: " shows that a log line was quoted.
    EXPECT_TRUE(contains(r.err, "library: [")) << r.err;
    EXPECT_FALSE(contains(r.err, "another process")) << "only this process's lines: " << r.err;
    EXPECT_TRUE(contains(testsupport::read_file(log), "key parameter error key:NULL"));

    // The log file setting is already cleared, so this run differs from the ordinary one only in
    // having the log off.
    ASSERT_EQ(0, setenv("SEALWIRE_LOG", "off", 1));
    auto off = sealwire({"packet", "parse"}, sealed);
    unsetenv("SEALWIRE_LOG");
    EXPECT_TRUE(contains(first_line(off.err), "give --key")) << off.err;
    EXPECT_FALSE(contains(off.err, "library:")) << off.err;
    EXPECT_FALSE(contains(off.err, "SSL ")) << off.err;
}
