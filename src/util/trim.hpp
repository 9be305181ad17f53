#pragma once
// White space around a text that people or peers wrote.

#include <string_view>

namespace lb {

// The text without the white space at both ends: ASCII's and Unicode's
// (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), for a peer's error body and the proxy variables'
// entries. A byte that is not part of a valid UTF-8 sequence ends the
// trimming. Pinned by Transport.FailedAnswers (tests/dataplane/client_test.cpp)
// and ProxySelection.LoopbackAndNoProxy (tests/dataplane/proxy_test.cpp).
std::string_view trimSpace(std::string_view s);

}  // namespace lb
