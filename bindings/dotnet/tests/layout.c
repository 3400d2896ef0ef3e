/* Prints the size and field offsets of the header's structs for this
 * platform, one line each ("NAME SIZE FIELD OFFSET ..."), for the C# test
 * to compare with Marshal.SizeOf and Marshal.OffsetOf. Built with
 * -DWITH_JOB when the header declares ssl_tcp_job. */
#include <stddef.h>
#include <stdio.h>

#include "sealwire.h"

#define FIELD(type, f) printf(" %s %u", #f, (unsigned)offsetof(type, f))

int main(void)
{
    printf("ssl_msg %u", (unsigned)sizeof(ssl_msg));
    FIELD(ssl_msg, cmd);
    FIELD(ssl_msg, buf);
    FIELD(ssl_msg, buf_len);
    FIELD(ssl_msg, extra);
    printf("\n");
#ifdef WITH_JOB
    printf("ssl_tcp_job %u", (unsigned)sizeof(ssl_tcp_job));
    FIELD(ssl_tcp_job, ip);
    FIELD(ssl_tcp_job, port);
    FIELD(ssl_tcp_job, req);
    FIELD(ssl_tcp_job, rsp);
    FIELD(ssl_tcp_job, key);
    FIELD(ssl_tcp_job, use_ssl);
    FIELD(ssl_tcp_job, encrypt_type);
    FIELD(ssl_tcp_job, timeout);
    FIELD(ssl_tcp_job, result);
    FIELD(ssl_tcp_job, error_code);
    FIELD(ssl_tcp_job, ssl_error);
    FIELD(ssl_tcp_job, system_error);
    printf("\n");
#endif
    return 0;
}
