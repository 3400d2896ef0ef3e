// Every export, a few hundred times, on success and failure paths, between
// ssl_init and ssl_uninit: afterwards the process holds no more heap and no
// more descriptors than after one warm-up round. The AddressSanitizer stage
// runs this too, with leak detection at exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <openssl/opensslv.h>

#include "device_server.h"
#include "heap_count.h"
#include "loopback.h"
#include "sealwire.h"
#include "stdout_capture.h"
#include "test_support.h"
#include "tls_conn.h"
#include "tls_support.h"

using namespace testsupport;

namespace {

// Runs the exports in four groups (codec and ciphers, RSA, TLS, packets and exchanges) that report
// unexpected results to one shared Tally. The test repeats the groups in rounds, reads live heap
// and open descriptors after a short warm-up and again after a long run, and compares the two
// readings. The Fixture's key files and the echo devices are made once, before the first round.
// Each group has to give back whatever it takes before it returns, as a leftover shows up as
// growth between the readings.
constexpr const char *kKey = "0123456789abcdef";

struct Fixture {
    TempDir dir;
    std::string rsa_key, rsa_pub, rsa_key_enc, cert, cert_key;
    bool ready = false;
    // A path that the fixture never creates, used to make both key loading and certificate loading
    // fail.
    std::string file_missing() const { return dir.file("no-such-file.pem"); }

    Fixture() {
        rsa_key = dir.file("rsa.pem");
        rsa_pub = dir.file("rsa-pub.pem");
        rsa_key_enc = dir.file("rsa-enc.pem");
        const std::string q = shell_quote(dir.path());
        // The && chain stops at the first failure, so ready is true only when every file was made.
        // cert and cert_key are assigned inside the last call's arguments and stay empty if an
        // openssl command fails, which is why the test checks ready before it uses them.
        ready = run("cd " + q + " && openssl genrsa -out rsa.pem 1024 2>/dev/null"
                    " && openssl rsa -in rsa.pem -pubout -out rsa-pub.pem 2>/dev/null"
                    " && openssl rsa -in rsa.pem -aes128 -passout pass:secret"
                    " -out rsa-enc.pem 2>/dev/null") == 0 &&
                make_test_certificate(cert = dir.file("server-cert.pem"),
                                      cert_key = dir.file("server-key.pem"));
    }
};

// Counts calls that did not give what they should; the loop goes on so
// that a fault shows as a count rather than as a leak of the early return.
struct Tally {
    int wrong = 0;
    std::string first;
    void expect(bool ok, const char *what) {
        if (ok) return;
        // The count is compared before it is raised, so only the first failure stores its name.
        // Later ones allocate nothing, and a fault repeated each round does not itself look like a
        // leak.
        if (wrong++ == 0) first = what;
    }
};

void codec_and_ciphers(Tally &t) {
    int a = 0, b = 0, c = 0;
    SetLastDetailError(1, 2, 3);
    t.expect(ssl_get_detail_error(&a, &b, &c) == 0 && a == 1 && b == 2 && c == 3, "detail");
    t.expect(ssl_get_detail_error(nullptr, &b, &c) == -1, "detail null");

    const std::string data = pattern_bytes(200, 3);
    char *text = nullptr, *back = nullptr;
    int text_len = 0, back_len = 0;
    t.expect(ssl_base64_encode(data.data(), 200, &text, &text_len) == 0, "b64 enc");
    t.expect(ssl_base64_decode(text, text_len, &back, &back_len) == 0 && back_len == 200, "b64 dec");
    ssl_free_buffer(back);
    t.expect(ssl_base64_decodeEx(text, text_len, &back, &back_len) == 0, "b64 decEx");
    ssl_free_buffer(back);
    // Freed only now because both decoders read from text; each decoded buffer goes back before
    // back is used again.
    ssl_free_buffer(text);
    t.expect(ssl_base64_encodeEx(data.data(), 200, &text, &text_len, 0) == 0, "b64 encEx");
    ssl_free_buffer(text);
    t.expect(ssl_base64_encodeEx(data.data(), 200, &text, &text_len, 1) == 0, "b64 encEx 1");
    ssl_free_buffer(text);
    // Nothing is freed after a refused call: text may still hold the address released just above,
    // and freeing it again would be a double free.
    t.expect(ssl_base64_encodeEx(data.data(), 200, &text, &text_len, 2) == -1, "b64 encEx 2");
    t.expect(ssl_base64_encode(nullptr, 1, &text, &text_len) == -1, "b64 enc null");
    t.expect(ssl_base64_decode("!!!!\n", 5, &back, &back_len) == -1, "b64 dec bad");
    t.expect(ssl_base64_decodeEx("abc", 3, &back, &back_len) == -1, "b64 decEx bad");
    ssl_free_buffer(nullptr);

    char digest[64] = {0};
    int digest_len = 0;
    // digest_len goes in as 0 and comes out as 32: the 16 bytes of an MD5 digest at two characters
    // each.
    t.expect(ssl_md5_digest(reinterpret_cast<const unsigned char *>(data.data()), 200, digest,
                            &digest_len) == 0 && digest_len == 32, "md5");
    t.expect(ssl_md5_digest(nullptr, 1, digest, &digest_len) == -1, "md5 null");

    using Cipher = int (*)(const char *, const unsigned char *, int, unsigned char **, int *);
    // All four functions share one signature, so one loop covers both ciphers: p[0] encrypts and
    // p[1] decrypts. The 200 input bytes are 25 whole 8-byte DES blocks but 12 and a half 16-byte
    // AES blocks, so both a full and a partial last block get padded.
    const Cipher pairs[][2] = {{ssl_des_encrypt, ssl_des_decrypt}, {ssl_aes_encrypt, ssl_aes_decrypt}};
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    for (const auto &p : pairs) {
        unsigned char *enc = nullptr, *dec = nullptr;
        int enc_len = 0, dec_len = 0;
        t.expect(p[0](kKey, in, 200, &enc, &enc_len) == 0, "encrypt");
        t.expect(p[1](kKey, enc, enc_len, &dec, &dec_len) == 0 && dec_len == 200, "decrypt");
        ssl_free_buffer(dec);
        // Another key: the padding check fails (or, rarely, garbage comes out).
        if (p[1]("fedcba9876543210", enc, enc_len, &dec, &dec_len) == 0) ssl_free_buffer(dec);
        t.expect(p[1](kKey, enc, enc_len - 1, &dec, &dec_len) == -1, "decrypt short");
        // enc still owns the ciphertext here, and the free below relies on the refused call
        // leaving that pointer alone.
        t.expect(p[0]("", in, 200, &enc, &enc_len) == -1, "encrypt no key");
        ssl_free_buffer(enc);
    }
    unsigned char key[32];
    t.expect(ssl_generate_key(key, sizeof key) == 0, "keygen");
    // key has room for 32 bytes only, so a length of 256 must be turned down before anything is
    // written.
    t.expect(ssl_generate_key(key, 256) == -1, "keygen 256");
}

void rsa(Tally &t, const Fixture &f) {
    void *priv = ssl_create_rsa_ctx(f.rsa_key.c_str(), nullptr, SSL_RSA_PRIVATE);
    void *pub = ssl_create_rsa_ctx(f.rsa_pub.c_str(), nullptr, SSL_RSA_PUBLIC);
    void *enc_ok = ssl_create_rsa_ctx(f.rsa_key_enc.c_str(), "secret", SSL_RSA_PRIVATE);
    void *enc_bad = ssl_create_rsa_ctx(f.rsa_key_enc.c_str(), "wrong", SSL_RSA_PRIVATE);
    void *missing = ssl_create_rsa_ctx(f.file_missing().c_str(), nullptr, SSL_RSA_PRIVATE);
    // The type is 2 for a private key, 1 for a public one, 0 for a context whose key did not load
    // and -1 for a null handle. A failed load therefore still returns a context, which has to be
    // destroyed like the others.
    t.expect(ssl_get_rsa_type(priv) == 2 && ssl_get_rsa_type(pub) == 1, "rsa types");
    t.expect(ssl_get_rsa_type(enc_ok) == 2 && ssl_get_rsa_type(enc_bad) == 0, "rsa pass");
    t.expect(ssl_get_rsa_type(missing) == 0 && ssl_get_rsa_type(nullptr) == -1, "rsa none");

    const std::string data = pattern_bytes(300, 5);
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    unsigned char *enc = nullptr, *dec = nullptr;
    int enc_len = 0, dec_len = 0;
    // A 1024-bit key works in blocks of 128 bytes. 300 bytes do not fit in two of them (256), so
    // three are written: 3 x 128 = 384.
    t.expect(ssl_rsa_encrypt(pub, in, 300, &enc, &enc_len) == 0 && enc_len == 384, "rsa enc");
    t.expect(ssl_rsa_decrypt(priv, enc, enc_len, &dec, &dec_len) == 0 && dec_len == 300, "rsa dec");
    ssl_free_buffer(dec);
    t.expect(ssl_rsa_decrypt(pub, enc, enc_len, &dec, &dec_len) == -1, "rsa dec same type");
    ssl_free_buffer(enc);
    t.expect(ssl_rsa_encrypt(missing, in, 300, &enc, &enc_len) == -1, "rsa enc no key");
    // 128 bytes is exactly one block for this key size, so the length is no reason to refuse; the
    // missing key is.
    t.expect(ssl_rsa_decrypt(missing, in, 128, &dec, &dec_len) == -1, "rsa dec no key");
    t.expect(ssl_rsa_encrypt(nullptr, in, 300, &enc, &enc_len) == -1, "rsa enc null");
    for (void *ctx : {priv, pub, enc_ok, enc_bad, missing})
        t.expect(ssl_destory_rsa_ctx(ctx) == 0, "rsa destroy");
    t.expect(ssl_destory_rsa_ctx(nullptr) == -1, "rsa destroy null");
}

// Connections are closed before the sockets under them, and the contexts go last because the
// second handshake still needs client_ctx. ssl_close is not relied on for the descriptors: the
// test closes both ends itself.
void tls(Tally &t, const Fixture &f) {
    void *client_ctx = ssl_create(SSL_MODE_CLIENT);
    void *server_ctx = ssl_create(SSL_MODE_SERVER);
    t.expect(client_ctx != nullptr && server_ctx != nullptr, "tls ctx");
    t.expect(ssl_create(5) == nullptr, "tls ctx mode 5");
    t.expect(ssl_set_cert(server_ctx, f.cert.c_str(), SSL_FILE_PEM, f.cert_key.c_str(),
                          SSL_FILE_PEM) == 0, "set cert");
    // The failing load gets a context of its own, so server_ctx keeps its good certificate for the
    // handshake below.
    void *spare = ssl_create(SSL_MODE_SERVER);
    t.expect(ssl_set_cert(spare, f.file_missing().c_str(), SSL_FILE_PEM, f.cert_key.c_str(),
                          SSL_FILE_PEM) == -1, "set cert missing");
    t.expect(ssl_destroy(spare) == 0, "destroy spare");

    int cfd = -1, sfd = -1;
    t.expect(tcp_pair(&cfd, &sfd, 5000), "tcp pair");
    void *client = nullptr, *server = nullptr;
    handshake_pair(client_ctx, server_ctx, cfd, sfd, &client, &server);
    t.expect(client != nullptr && server != nullptr, "handshake");
    if (client != nullptr && server != nullptr) {
        t.expect(send_all(client, "ping", 5000) && recv_count(server, 4, 5000) == "ping", "tls data");
        t.expect(ssl_verify_cert(client, "/CN=127.0.0.1", "/CN=127.0.0.1") == 0, "verify");
        // The certificate is self-signed, so subject and issuer are the same name. Only the issuer
        // differs from the call above, which pins the refusal on that argument.
        t.expect(ssl_verify_cert(client, "/CN=127.0.0.1", "/CN=someone else") == -1,
                 "verify issuer");
        t.expect(ssl_send(client, "x", 0) == -1, "send len 0");
    }
    // Each end is checked separately, since one side of a handshake may succeed when the other
    // fails and must still be closed.
    if (client != nullptr) t.expect(ssl_close(client) == 0, "close client");
    if (server != nullptr) t.expect(ssl_close(server) == 0, "close server");
    close(cfd);
    close(sfd);

    // A peer that is gone before the handshake.
    t.expect(tcp_pair(&cfd, &sfd, 5000), "tcp pair 2");
    close(sfd);
    t.expect(ssl_connect(client_ctx, cfd) == nullptr, "handshake with no peer");
    close(cfd);
    t.expect(ssl_close(nullptr) == -1 && ssl_destroy(nullptr) == -1, "tls null handles");
    t.expect(ssl_destroy(client_ctx) == 0 && ssl_destroy(server_ctx) == 0, "destroy ctx");
}

void packets_and_exchange(Tally &t, int plain_port, int tls_port, int refused_port) {
    const std::string body = pattern_bytes(100, 7);
    ssl_msg msg{5, reinterpret_cast<unsigned char *>(const_cast<char *>(body.data())), 100, 0};
    unsigned char packet[512];
    int packet_len = sizeof packet;
    t.expect(ssl_generate_packet(packet, &packet_len, kKey, SSL_BODY_AES, &msg) == 0, "gen");
    unsigned char room[256];
    ssl_msg out{0, room, sizeof room, 0};
    t.expect(ssl_parse_packet(packet, packet_len, kKey, 0, &out) == 0 && out.buf_len == 100, "parse");
    // buf_len is the room on the way in and the body's length on the way out. The parse above left
    // 100 in it, so the full 256 is put back before the next call.
    out.buf_len = sizeof room;
    t.expect(ssl_parse_packet(packet, packet_len, "another key 1234", 0, &out) == -1, "parse key");
    // 50 bytes cannot hold even the 100-byte body; lack of room gives -2, unlike the -1 of other
    // refusals.
    int small = 50;
    t.expect(ssl_generate_packet(packet, &small, kKey, SSL_BODY_PLAIN, &msg) == -2, "gen room");

    for (int enc : {SSL_BODY_PLAIN, SSL_BODY_AES}) {
        for (bool tls : {false, true}) {
            ssl_msg rsp{0, room, sizeof room, 0};
            t.expect(ssl_tcp_send_msg("127.0.0.1", tls ? tls_port : plain_port, &msg, &rsp, kKey,
                                      tls, enc, 3000) == 0 &&
                     rsp.buf_len == 100 && std::memcmp(room, body.data(), 100) == 0,
                     "exchange");
        }
    }
    ssl_msg rsp{0, room, sizeof room, 0};
    t.expect(ssl_tcp_send_msg("127.0.0.1", refused_port, &msg, &rsp, kKey, false, 0, 500) ==
             SSL_TCP_ERR_CONNECT, "exchange refused");
    // The TCP connection fails before any handshake can begin, so the code is the same as without
    // TLS.
    t.expect(ssl_tcp_send_msg("127.0.0.1", refused_port, &msg, &rsp, kKey, true, 0, 500) ==
             SSL_TCP_ERR_CONNECT, "exchange tls refused");
    t.expect(ssl_tcp_send_msg("", plain_port, &msg, &rsp, kKey, false, 0, 500) == -1, "exchange param");
    ssl_msg empty{0, room, 0, 0};
    // The port belongs to a live device, so the failure comes from the zero-length body and not
    // from the connection.
    t.expect(ssl_tcp_send_msg("127.0.0.1", plain_port, &empty, &rsp, kKey, false, 0, 500) == -1,
             "exchange empty body");
}

}  // namespace

TEST(Leak,
 EveryExportHundredsOfTimesKeepsHeapAndDescriptorsFlat) {
    Fixture f;
    ASSERT_TRUE(f.ready);
    // The self-signed server certificate is the one trusted root: the chain
    // check passes, and client contexts need not read the system's store.
    setenv("SSL_CERT_FILE", f.cert.c_str(), 1);
    // Both variables are set before the device servers start their threads, because setenv must
    // not run while another thread reads the environment.
    setenv("SSL_CERT_DIR", f.dir.path().c_str(), 1);
    // Echo devices that keep no record of the requests and serve on one
    // thread: the heap they take stays flat.
    DeviceServer::Options plain_opts;
    plain_opts.responder = echo_reply;
    plain_opts.record = false;
    plain_opts.serial = true;
    // Copied after the shared fields are set, so the TLS device echoes, keeps no record and serves
    // serially too.
    DeviceServer::Options tls_opts = plain_opts;
    tls_opts.cert_file = f.cert;
    tls_opts.key_file = f.cert_key;
    DeviceServer plain_server(plain_opts), tls_server(tls_opts);
    BoundPort refused;  // connecting to it is refused

    Tally tally;
    // Each batch has its own start and stop, so both readings are taken after ssl_uninit and also
    // cover what the start itself took.
    auto rounds = [&](int n) {
        ssl_init();
        for (int i = 0; i < n; ++i) {
            codec_and_ciphers(tally);
            rsa(tally, f);
            tls(tally, f);
            packets_and_exchange(tally, plain_server.port(), tls_server.port(), refused.port());
        }
        ssl_uninit();
    };

    ASSERT_TRUE(heap_counting_works()) << "OpenSSL allocated before the counters were in place";
    Heap heap_before{}, heap_after{};
    int fds_before = 0, fds_after = 0;
    // The devices run in this same process, so a connection they are still serving would count in
    // the heap and the descriptors. Each reading waits until both are idle.
    auto settle = [&] {
        EXPECT_TRUE(plain_server.wait_idle(5000) && tls_server.wait_idle(5000));
    };
    {
        // Both captures open before the first reading and close after the second, so descriptors
        // they hold throughout weigh equally on each side.
        LogCapture quiet;
        StdoutCapture quiet_stdout;  // OpenSSL's lines for the unreadable keys
        rounds(5);  // first use fills OpenSSL's lasting tables
        settle();
        heap_before = live_heap();
        fds_before = open_fd_count();
        rounds(300);
        settle();
        heap_after = live_heap();
        fds_after = open_fd_count();
    }
    EXPECT_EQ(0, tally.wrong) << "first wrong call: " << tally.first;
    EXPECT_EQ(fds_before, fds_after);
    // 3.0: flat to the block. On 3.5 a few blocks of OpenSSL's come and go
    // between rounds (here -2 to +3 blocks, under 100 bytes, the same after
    // 300 or 900 rounds: its tables that are read without locks free what
    // they replace later); one block lost a call would be hundreds.
    const long long slack_blocks = OPENSSL_VERSION_NUMBER >= 0x30300000L ? 8 : 0;
    // Under the sanitizers the block counts are 0 and only this limit can catch a leak: 14 bytes
    // lost per round make 4200 after 300 rounds, just over 4096.
    const long long slack_bytes = OPENSSL_VERSION_NUMBER >= 0x30300000L ? 4096 : 0;
    // The absolute difference is checked, so a heap that shrinks beyond the slack fails as well.
    EXPECT_LE(std::llabs(static_cast<long long>(heap_after.blocks) -
                         static_cast<long long>(heap_before.blocks)), slack_blocks);
    EXPECT_LE(std::llabs(static_cast<long long>(heap_after.bytes) -
                         static_cast<long long>(heap_before.bytes)), slack_bytes);
}
