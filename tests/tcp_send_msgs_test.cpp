// ssl_tcp_send_msgs: a batch of exchanges on the calling thread, each job
// with the result and detail error ssl_tcp_send_msg would give it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "device_server.h"
#include "loopback.h"
#include "packet_head.h"
#include "sealwire.h"
#include "test_cert.h"
#include "test_support.h"

using testsupport::DeviceServer;
using testsupport::LogCapture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kKey[] = "k3y-for-devices";

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Without paths it makes the device for plain jobs, with them the one for TLS jobs. Requests are
// answered but not recorded.
DeviceServer::Options echo(const std::string &cert = "", const std::string &key = "") {
    DeviceServer::Options o;
    o.mode = DeviceServer::Mode::Reply;
    o.responder = testsupport::echo_reply;
    o.record = false;
    o.cert_file = cert;
    o.key_file = key;
    return o;
}

// A job's request and room, kept apart from the job records.
struct JobData {
    std::string body;
    // buf_len starts as this size and becomes the reply's length on success, so a value still at
    // 256 shows a reply that was not written.
    std::string room = std::string(256, '\0');
    ssl_msg req{};
    ssl_msg rsp{};
};

// Points the job into d without copying, so d must neither move nor have its strings resized until
// the batch returns. The tests size their vectors up front and set each body before calling this.
void fill(ssl_tcp_job &job, JobData &d, const char *ip, int port, bool tls, const char *key,
          int timeout) {
    d.req = ssl_msg{7, reinterpret_cast<unsigned char *>(&d.body[0]), static_cast<int32_t>(d.body.size()), 0};
    d.rsp = ssl_msg{0, reinterpret_cast<unsigned char *>(&d.room[0]), static_cast<int32_t>(d.room.size()), 0};
    job = ssl_tcp_job{};
    job.ip = ip;
    job.port = port;
    job.req = &d.req;
    job.rsp = &d.rsp;
    job.key = key;
    job.use_ssl = tls ? 1 : 0;
    // The key alone decides the body's form: null means plain, anything else AES.
    job.encrypt_type = key != nullptr ? SSL_BODY_AES : SSL_BODY_PLAIN;
    job.timeout = timeout;
    // Values the call is not expected to produce, so a job it never filled in fails the checks
    // instead of passing as OK.
    job.result = 99;
    job.error_code = job.ssl_error = job.system_error = -77;
}

// The echo device's answer to a job: its body back, cmd + 1, extra len - 1.
void expect_echoed(const ssl_tcp_job &job, const JobData &d) {
    // A failed ASSERT leaves only this helper; the caller's loop goes on to the next job.
    ASSERT_EQ(SSL_TCP_OK, job.result) << job.error_code << "," << job.ssl_error << "," << job.system_error;
    EXPECT_EQ(0, job.error_code);
    EXPECT_EQ(static_cast<int32_t>(d.body.size()), d.rsp.buf_len);
    // room keeps its full 256 bytes, so just the part as long as the body is compared.
    EXPECT_EQ(d.body, d.room.substr(0, d.body.size()));
    // The head's len, less one: an AES body is padded to whole blocks.
    const size_t len = job.key != nullptr ? (d.body.size() / 16 + 1) * 16 : d.body.size();
    // Padding adds a block even to a body that already fills its blocks: 16 bytes become 32 and
    // extra is 31. The 12 bytes of "plain AES #1" become 16 and extra is 15.
    EXPECT_EQ(len - 1, d.rsp.extra);
}

class Batch : public testsupport::StartedLibrary {};

}  // namespace

// One table of job kinds, in one batch: each job gets its own result and
// detail error, and the call ends within the slowest job's bound.
TEST_F(Batch, MixedJobsEachGetTheirOwnResult) {
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::make_test_certificate(dir.file("c.pem"), dir.file("k.pem")));
    DeviceServer plain(echo());
    DeviceServer tls(echo(dir.file("c.pem"), dir.file("k.pem")));
    DeviceServer::Options silent_options;
    silent_options.mode = DeviceServer::Mode::Silent;
    DeviceServer silent(silent_options);
    testsupport::BoundPort refused;
    struct Kind {
        const char *name;
        int port;
        bool tls;
        const char *key;
        bool bad_argument;
        int result, code, sys;  // code -1: an OK job
    } kinds[] = {
        {"plain", plain.port(), false, nullptr, false, SSL_TCP_OK, -1, 0},
        {"plain AES", plain.port(), false, kKey, false, SSL_TCP_OK, -1, 0},
        {"TLS", tls.port(), true, nullptr, false, SSL_TCP_OK, -1, 0},
        {"TLS AES", tls.port(), true, kKey, false, SSL_TCP_OK, -1, 0},
        {"refused port", refused.port(), false, nullptr, false, SSL_TCP_ERR_CONNECT, SSL_DETAIL_CONNECT, ECONNREFUSED},
        {"silent device", silent.port(), false, nullptr, false, SSL_TCP_ERR_TIMEOUT, SSL_DETAIL_WAIT, ETIMEDOUT},
        {"bad argument", 0, false, nullptr, true, SSL_TCP_ERR_PARAM, SSL_DETAIL_ARGUMENT, 0},
    };
    constexpr int kEach = 3;
    // Seven kinds times three give 21 jobs.
    const int n = static_cast<int>(sizeof kinds / sizeof kinds[0]) * kEach;
    std::vector<ssl_tcp_job> jobs(n);
    std::vector<JobData> data(n);
    for (int i = 0; i < n; ++i) {
        // n / kEach is 7 again, so the kinds take turns: job 8 is the second kind, "plain AES".
        // The checking loop uses the same formula to find what a job should give.
        const Kind &k = kinds[i % (n / kEach)];
        data[i].body = std::string(k.name) + " #" + std::to_string(i);
        // The bad-argument jobs differ from plain ones in their port, 0. The 300 ms time-out is
        // what ends the silent jobs.
        fill(jobs[i], data[i], "127.0.0.1", k.port, k.tls, k.key, 300);
    }
    LogCapture log;
    const auto t0 = Clock::now();
    // With the limit equal to the job count, all jobs may be in flight together. The call returns
    // 0 although some jobs fail; their failures show only in the job records.
    ASSERT_EQ(0, ssl_tcp_send_msgs(jobs.data(), n, n));
    const long long took = ms_since(t0);
    log.stop();
    std::printf("%d jobs: %lld ms\n", n, took);
    for (int i = 0; i < n; ++i) {
        const Kind &k = kinds[i % (n / kEach)];
        SCOPED_TRACE(std::string(k.name) + " #" + std::to_string(i));
        if (k.code < 0) {
            expect_echoed(jobs[i], data[i]);
            continue;
        }
        EXPECT_EQ(k.result, jobs[i].result);
        EXPECT_EQ(k.code, jobs[i].error_code);
        EXPECT_EQ(k.sys, jobs[i].system_error);
        // 256 is the room size that fill() put into buf_len.
        EXPECT_EQ(256, data[i].rsp.buf_len) << "a failed job's reply is untouched";
    }
    // The silent jobs run longest: one head wait of 300 ms, all at once.
    EXPECT_GE(took, 300 - 5);
    EXPECT_LT(took, 300 + 2000);
    // The last job that failed was a silent one.
    int code = 0, ssl = 0, sys = 0;
    // The detail error is read on the thread that made the batch call. Refused and bad-argument
    // jobs fail early, while silent ones need their 300 ms, so a silent job's error is the one
    // left.
    ASSERT_EQ(0, ssl_get_detail_error(&code, &ssl, &sys));
    EXPECT_EQ(SSL_DETAIL_WAIT, code);
    EXPECT_EQ(ETIMEDOUT, sys);
    EXPECT_TRUE(testsupport::has_message(log.lines(), "ssl_tcp_send_msgs parameter error")) << log.text();
    EXPECT_TRUE(testsupport::has_message(log.lines(), "RecvWithTimeOut---select timeout!")) << log.text();
}

TEST_F(Batch, ThousandJobsOverTwoHundredInFlightAreAllCorrect) {
    DeviceServer device(echo());
    constexpr int kJobs = 1000;
    std::vector<ssl_tcp_job> jobs(kJobs);
    std::vector<JobData> data(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        // The filler runs from 0 to 96 characters, so bodies fall at varied places within an AES
        // block. The longest, job 969, has 7 + 96 = 103 bytes; being odd it uses AES, is padded to
        // 112 and must get extra 111.
        data[i].body = "job " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
        // Odd jobs use AES and even ones go plain, so both kinds share the 200 places in flight.
        fill(jobs[i], data[i], "127.0.0.1", device.port(), false, i % 2 ? kKey : nullptr, 5000);
    }
    // Taken after the device has started, so that its own listening socket is in both counts.
    const int fds = testsupport::open_fd_count();
    long long took = 0;
    {
        LogCapture quiet;
        const auto t0 = Clock::now();
        ASSERT_EQ(0, ssl_tcp_send_msgs(jobs.data(), kJobs, 200));
        took = ms_since(t0);
    }
    // The device answers from within this process, so its connections must be finished before the
    // descriptors are counted again.
    device.wait_idle(5000);
    std::printf("%d jobs over 200 in flight: %lld ms\n", kJobs, took);
    int ok = 0;
    for (int i = 0; i < kJobs; ++i) {
        SCOPED_TRACE(i);
        expect_echoed(jobs[i], data[i]);
        ok += jobs[i].result == SSL_TCP_OK;
    }
    EXPECT_EQ(kJobs, ok);
    EXPECT_EQ(fds, testsupport::open_fd_count()) << "every job's socket is closed";
}

TEST_F(Batch, CallArgumentsAreRefusedAndAnEmptyBatchIsDone) {
    ssl_tcp_job job{};
    struct Case {
        ssl_tcp_job *jobs;
        // The first three are refused: no jobs with a count of 1, a negative count, and no room in
        // flight. A count of 0 succeeds even with a null array, as there is nothing to read.
        int count, max_in_flight, result;
    } cases[] = {{nullptr, 1, 1, -1}, {&job, -1, 1, -1}, {&job, 1, 0, -1}, {nullptr, 0, 1, 0}, {&job, 0, 5, 0}};
    for (const Case &c : cases) {
        // A fresh capture for each case keeps an earlier case's message from counting here.
        LogCapture log;
        EXPECT_EQ(c.result, ssl_tcp_send_msgs(c.jobs, c.count, c.max_in_flight));
        EXPECT_EQ(c.result != 0, testsupport::has_message(log.lines(), "ssl_tcp_send_msgs parameter error"))
            << log.text();
    }
}

// ssl_uninit on another thread while a batch runs: the batch still ends,
// every job with a result of its own, and nothing is touched after it is
// gone (ASan, TSan).
TEST_F(Batch, StopOnAnotherThreadDuringABatch) {
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::make_test_certificate(dir.file("c.pem"), dir.file("k.pem")));
    DeviceServer::Options slow = echo(dir.file("c.pem"), dir.file("k.pem"));
    slow.responder = [](const testsupport::DeviceRequest &r) {
        // The delay keeps the batch busy past the stop: 120 jobs at 16 in flight need at least 8
        // rounds of 20 ms, about 160 ms, while the stop comes at 60 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return testsupport::echo_reply(r);
    };
    DeviceServer device(slow);
    constexpr int kJobs = 120;
    std::vector<ssl_tcp_job> jobs(kJobs);
    std::vector<JobData> data(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        data[i].body = "job " + std::to_string(i);
        // Two of every three jobs use TLS, giving 80 TLS and 40 plain jobs under the same stop.
        fill(jobs[i], data[i], "127.0.0.1", device.port(), i % 3 != 0, nullptr, 2000);
    }
    LogCapture quiet;
    std::atomic<bool> running{true};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ssl_uninit();  // the suite's start: the library stops under the batch
        running = false;
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(0, ssl_tcp_send_msgs(jobs.data(), kJobs, 16));
    const long long took = ms_since(t0);
    // Joined before the library is started again, so that the stop is complete and cannot undo the
    // new start.
    stopper.join();
    ssl_init();  // for the suite's stop
    quiet.stop();
    // Which job fails, and how, depends on timing, so any outcome of a real exchange is accepted.
    // The 99 from fill() is not in the list, so a job left without a result fails, and so does a
    // parameter error.
    const int known[] = {SSL_TCP_OK, SSL_TCP_ERR_CONNECT, SSL_TCP_ERR_SEND, SSL_TCP_ERR_CLOSED,
                         SSL_TCP_ERR_NOMEM, SSL_TCP_ERR_TIMEOUT};
    int ok = 0;
    for (int i = 0; i < kJobs; ++i) {
        bool is_known = false;
        for (int k : known) is_known = is_known || jobs[i].result == k;
        EXPECT_TRUE(is_known) << i << ": " << jobs[i].result;
        if (jobs[i].result == SSL_TCP_OK) {
            ++ok;
            EXPECT_EQ(data[i].body, data[i].room.substr(0, data[i].body.size()));
        }
    }
    std::printf("%d of %d jobs succeeded across the stop, %lld ms\n", ok, kJobs, took);
    // Jobs that finish before the stop must succeed; the time limit below catches a batch that
    // hangs.
    EXPECT_GT(ok, 0);
    EXPECT_LT(took, 30000);
}
