// ssl_tcp_send_msgs: a batch of exchanges run at once on the calling thread,
// each the machine ssl_tcp_send_msg runs for its one job, waited for
// together over one poller.
#include <memory>
#include <new>
#include <vector>

#include "core/boundary_guard.h"
#include "core/detail_error.h"
#include "core/log.h"
#include "core/out_buffer.h"
#include "msg/request_encoder.h"
#include "sealwire.h"
#include "transport/exchange_connection.h"
#include "transport/exchange_machine.h"
#include "zrt/zrt.h"

namespace {

constexpr char kBatchLogName[] = "ssl_tcp_send_msgs";

// One job in flight: its encoded body, its connection and its machine.
// Nothing of it is kept in the shared receive buffer between steps.
struct Running {
    Running(ssl_tcp_job &j, unsigned char *scratch)
        : job(j), conn(sw::ThreadRecvBuffer::None{}), machine(conn, false, scratch) {}
    ssl_tcp_job &job;
    sw::RequestEncoder encoder;
    sw::ExchangeConnection conn;
    sw::ExchangeMachine machine;
    int watched = -1;      // the socket the poller knows, -1 none
    bool for_write = false;
};

struct Detail {
    int code = 0, ssl = 0, sys = 0;
    bool set = false;
    char text[sw::kDetailTextSize] = {};
};

// The result of a job that ended, with the detail error its last step left.
void record(ssl_tcp_job &job, int result, Detail *last_failure) {
    job.result = result;
    job.error_code = job.ssl_error = job.system_error = 0;
    if (result == SSL_TCP_OK) return;
    int code = 0, ssl = 0, sys = 0;
    if (sw::get_detail_error(&code, &ssl, &sys)) {
        job.error_code = code;
        job.ssl_error = ssl;
        job.system_error = sys;
    }
    last_failure->code = code;
    last_failure->ssl = ssl;
    last_failure->sys = sys;
    last_failure->set = true;
    sw::copy_detail_text(last_failure->text, sizeof last_failure->text);
}

// Refuses what ssl_tcp_send_msg refuses, with its line and detail error;
// SSL_TCP_OK when the job can run.
int check_job(const ssl_tcp_job &job) {
    const ssl_msg *req = job.req;
    const ssl_msg *rsp = job.rsp;
    if (!sw::valid_peer_address(job.ip, job.port) || req == nullptr || rsp == nullptr ||
        req->buf == nullptr || req->buf_len <= 0 || rsp->buf == nullptr ||
        !sw::fits_int(sw::RequestEncoder::packet_size_for(req->buf_len, job.encrypt_type))) {
        sw::set_detail_error(SSL_DETAIL_ARGUMENT, 0, 0);
        return sw::refuse(kBatchLogName, SSL_TCP_ERR_PARAM);
    }
    return SSL_TCP_OK;
}

class Batch {
public:
    Batch(ssl_tcp_job *jobs, int count, int max_in_flight)
        : jobs_(jobs), count_(count), max_(max_in_flight) {}

    void run() {
        if (scratch_.data() == nullptr || !poller_.ok()) {
            SW_LOG_NOMEM(kBatchLogName);
            for (int i = 0; i < count_; ++i) {
                sw::set_detail_error(SSL_DETAIL_NOMEM, 0, 0);
                record(jobs_[i], SSL_TCP_ERR_NOMEM, &last_failure_);
            }
            return;
        }
        try {
            running_.reserve(static_cast<size_t>(max_ < count_ ? max_ : count_));
        } catch (const std::bad_alloc &) {
            max_ = 1;  // one at a time needs no room beyond the first
        }
        while (next_ < count_ || !running_.empty()) {
            while (next_ < count_ && static_cast<int>(running_.size()) < max_) start(jobs_[next_++]);
            if (!running_.empty()) wait_once();
        }
    }

    void leave_last_failure() const {
        if (last_failure_.set)
            sw::set_detail_failure(last_failure_.code, last_failure_.ssl, last_failure_.sys, "%s",
                                   last_failure_.text);
    }

private:
    void start(ssl_tcp_job &job) {
        int r = check_job(job);
        if (r != SSL_TCP_OK) {
            record(job, r, &last_failure_);
            return;
        }
        std::unique_ptr<Running> run(new (std::nothrow) Running(job, scratch_.data()));
        if (run == nullptr) {
            SW_LOG_NOMEM(kBatchLogName);
            sw::set_detail_error(SSL_DETAIL_NOMEM, 0, 0);
            record(job, SSL_TCP_ERR_NOMEM, &last_failure_);
            return;
        }
        if (run->encoder.encode_body(job.req->buf, job.req->buf_len, job.key, job.encrypt_type) != 0) {
            SW_LOG_ERROR(kBatchLogName, "EncryptMsg failed.");
            sw::set_detail_error(SSL_DETAIL_ENCODE, 0, 0);
            record(job, SSL_TCP_ERR_ENCODE, &last_failure_);
            return;
        }
        const sw::ExchangeSettings settings{job.ip, job.port, job.use_ssl != 0, job.key, job.timeout};
        run->machine.start_exchange(settings, run->encoder, *job.req, *job.rsp);
        if (!follow(*run)) return;
        running_.push_back(std::move(run));
    }

    // After a step: the job's end (false, the job recorded and closed), or
    // its next wait told to the poller (true).
    bool follow(Running &run) {
        if (run.machine.done()) {
            if (run.watched >= 0) poller_.forget(run.watched);
            run.watched = -1;
            record(run.job, run.machine.result(), &last_failure_);
            run.conn.close();
            return false;
        }
        const int sock = run.machine.wait_socket();
        const bool for_write = run.machine.wait_write();
        if (sock != run.watched || (!ZRT_POLLER_EDGE && for_write != run.for_write)) {
            if (poller_.watch(sock, !for_write, for_write, &run) != 0) {
                // Cannot be waited for: as a wait that failed.
                sw::set_detail_error_sys(SSL_DETAIL_WAIT);
                poller_.forget(sock);
                run.watched = -1;
                record(run.job, SSL_TCP_ERR_TIMEOUT, &last_failure_);
                run.conn.close();
                return false;
            }
            run.watched = sock;
            run.for_write = for_write;
        }
        return true;
    }

    void wait_once() {
        long long until = running_.front()->machine.wait_until();
        for (const auto &r : running_)
            if (r->machine.wait_until() < until) until = r->machine.wait_until();
        const long long left = until - ZRT_NowMs();
        void *ready[64];
        const int n = poller_.wait(ready, 64, left > 0 ? static_cast<int>(left) : 0);
        for (int i = 0; i < n; ++i) {
            Running *run = static_cast<Running *>(ready[i]);
            run->machine.resume(true);
            if (!follow(*run)) drop(run);
        }
        const long long now = ZRT_NowMs();
        for (size_t i = 0; i < running_.size();) {
            Running *run = running_[i].get();
            if (run->machine.wait_until() <= now) {
                run->machine.resume(false);
                if (!follow(*run)) {
                    drop(run);
                    continue;
                }
            }
            ++i;
        }
    }

    void drop(Running *run) {
        for (size_t i = 0; i < running_.size(); ++i) {
            if (running_[i].get() != run) continue;
            running_[i] = std::move(running_.back());
            running_.pop_back();
            return;
        }
    }

    ssl_tcp_job *const jobs_;
    const int count_;
    int max_;
    int next_ = 0;
    // Where every job's reads land first: the thread's receive buffer, one
    // for the batch; each job keeps only what its own reply needs.
    sw::ThreadRecvBuffer scratch_;
    ZRT_Poller poller_;
    std::vector<std::unique_ptr<Running>> running_;
    Detail last_failure_;
};

}  // namespace

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_tcp_send_msgs(ssl_tcp_job *jobs, int count,
                                                            int max_in_flight) try {
    if ((jobs == nullptr && count > 0) || count < 0 || max_in_flight < 1)
        return sw::refuse(__func__, -1);
    if (count == 0) return 0;
    Batch batch(jobs, count, max_in_flight);
    batch.run();
    batch.leave_last_failure();
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}
