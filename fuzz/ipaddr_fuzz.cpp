// Addresses are parsed from spec and status documents and written back into
// status documents and Data Plane requests. The text form must parse back to
// the same address and be a fixed point, and without a zone the parser must
// agree with the C library's inet_pton.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.hpp"
#include "util/ipaddr.hpp"

namespace {

// Which family inet_pton accepts the text in; 0 for neither.
int ptonFamily(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return AF_INET6;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto a = lb::IPAddr::parse(in);

  if (!in.empty() && in.find('%') == std::string_view::npos && in.find('\0') == std::string_view::npos) {
    const int family = ptonFamily(std::string(in));
    FUZZ_CHECK(a.has_value() == (family != 0));
    if (a) FUZZ_CHECK(a->is4() == (family == AF_INET));
  }
  if (!a) return 0;
  if (!a->isValid()) {
    FUZZ_CHECK(in.empty() && a->marshalText().empty());
    return 0;
  }
  const std::string text = a->string();
  FUZZ_CHECK(a->marshalText() == text);
  const auto back = lb::IPAddr::parse(text);
  FUZZ_CHECK(back);
  FUZZ_CHECK(*back == *a);
  FUZZ_CHECK(back->string() == text);
  return 0;
}
