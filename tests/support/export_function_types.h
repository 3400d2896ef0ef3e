// Every function-pointer type of sealwire.h is exactly the type of its
// export (arguments, result and calling convention), so that a host calling
// through GetProcAddress or dlsym makes the same call as one that links.
// Compile-time only; exports_test.cpp checks that each export is listed.
#pragma once

#include <type_traits>

#include "sealwire.h"

#define SEALWIRE_SAME_FUNCTION_TYPE(name)                                    \
    static_assert(std::is_same<decltype(&name), name##_fn>::value,           \
                  #name "_fn is not the type of " #name)

SEALWIRE_SAME_FUNCTION_TYPE(ssl_init);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_uninit);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_get_detail_error);
SEALWIRE_SAME_FUNCTION_TYPE(SetLastDetailError);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_base64_encode);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_base64_decode);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_base64_encodeEx);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_base64_decodeEx);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_free_buffer);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_md5_digest);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_des_encrypt);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_des_decrypt);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_aes_encrypt);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_aes_decrypt);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_generate_key);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_create_rsa_ctx);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_destory_rsa_ctx);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_get_rsa_type);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_rsa_encrypt);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_rsa_decrypt);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_create);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_destroy);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_set_cert);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_connect);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_accept);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_send);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_recv);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_close);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_verify_cert);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_generate_packet);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_parse_packet);
SEALWIRE_SAME_FUNCTION_TYPE(ssl_tcp_send_msg);

#undef SEALWIRE_SAME_FUNCTION_TYPE
