// What `sealwire --version` reports: the tool, the library it runs with and
// the OpenSSL both use.
#pragma once

#include <string>

namespace tool {

std::string version_text();

}  // namespace tool
