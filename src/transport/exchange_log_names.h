// The function names the exchange's log lines carry: the log format fixes
// them, so they stay as they were when the class had another name.
#pragma once

namespace sw {

constexpr char kExchangeConnectLogName[] = "ssl_tcp_client::tcp_connect";
constexpr char kExchangeSendLogName[] = "ssl_tcp_client::SendWithTimeOut";
constexpr char kExchangeReceiveLogName[] = "ssl_tcp_client::RecvWithTimeOut";
constexpr char kExchangeHeadLogName[] = "ssl_tcp_client::RecvHeadMsg";
constexpr char kExchangeLogName[] = "ssl_tcp_client::tcp_send_wait";
// A TLS read without a connection, under the name of the TLS read export.
constexpr char kExchangeTlsReadLogName[] = "ssl_recv";

}  // namespace sw
