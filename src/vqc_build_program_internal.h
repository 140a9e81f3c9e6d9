// Helpers shared by the files that define BuildProgram's members
// (vqc_build_program*.cpp); nothing else includes this header.
#pragma once

#include <string_view>

namespace vqc {
namespace detail {

inline bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace detail
}  // namespace vqc
