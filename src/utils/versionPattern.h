// The bounded pattern search the library reads version texts with (the
// toolchain's "ld.lld --version" output, an image's ".comment" section).
#pragma once

#include <cstddef>
#include <string>

// Searches all `size` bytes of the buffer (zero bytes included) for the
// first, leftmost match of `pattern` and, when found, returns true with the
// text of capture group 1 in `out` (empty when the pattern has no group).
// Not found: false, `out` unchanged.
//
// The patterns are the library's own, and the buffers come from outside, so
// the search is a bounded automaton (time linear in the buffer, memory in
// the pattern, no recursion over the input) rather than a general regular
// expression engine. It accepts this ECMAScript subset, with the usual
// greedy, leftmost-first meaning:
//   literal bytes; "." (any byte but line feed and carriage return);
//   escapes \s \S \d \D, \t \n \r \f \v, and a backslash before any
//   character that is not a letter or digit;
//   bracket classes "[...]" and "[^...]" of bytes, escapes and byte ranges
//   (bytes compare as unsigned values);
//   the quantifiers "*", "+" and "?" after a single atom;
//   capture groups "(...)", not nested and not quantified.
// Any other syntax (alternation, anchors, braces, lazy quantifiers, nested
// or quantified groups, patterns over 256 characters) is refused with an err
// line and gives false.
bool regexParsesBuffer(std::string& out, const char* buffer, size_t size, const std::string& pattern);
