#pragma once

#include <string>
#include <string_view>

namespace zorv {

// The folded form behind every name lookup and search: canonical decomposition,
// combining marks and all white space removed, then full lower-case mapping.
// 'Émile Zola' becomes 'emilezola'.
std::string normalize(std::string_view text);

} // namespace zorv
