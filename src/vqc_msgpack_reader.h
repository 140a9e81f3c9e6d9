// MessagePack values read in place from untrusted bytes (the metadata notes
// of device code objects), without building a tree.
//
// msgpackComplete() walks one value once without decoding it and checks
// every length and count it announces against the bytes held, and its
// nesting against what msgpack-c's decoder takes. A MsgpackReader then
// walks the same bytes one header at a time. Both take a value's header
// from the one place that knows the tags, and what they report matches
// msgpack-c's reading of the same bytes (fuzz/msgpack_reader_fuzz.cpp
// compares them): whole or not, and then strings, binary and extension
// values, nil, booleans, integers (a signed one as its 64-bit pattern),
// floats, arrays and maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vqc {

// One value as read: a scalar whole, a map or an array by its header (its
// elements follow it).
struct MsgpackValue {
    enum Kind { Nil, Bool, Int, Float, Str, Bin, Ext, Array, Map, Bad };
    Kind kind = Bad;
    uint64_t u = 0;         // Int (signed values as their bit pattern), Bool
    std::string_view text;  // Str: a view into the bytes read
    uint32_t count = 0;     // Array: elements; Map: key/value pairs

    bool isContainer() const { return kind == Array || kind == Map; }
};

// msgpack-c's decoder refuses values nested deeper than this many
// containers.
constexpr size_t kMsgpackMaxNesting = 32;

// The length of the one value at the start of [p, p + n) (bytes after it
// are allowed), or 0 unless every length and element it announces is
// there and it opens no more than kMsgpackMaxNesting containers inside one
// another.
size_t msgpackLength(const uint8_t* p, size_t n);

// Whether [p, p + n) begins with one whole value (see msgpackLength).
// Counts taken from untrusted bytes are checked here before anything is
// read by them.
inline bool msgpackComplete(const uint8_t* p, size_t n) { return msgpackLength(p, n) != 0; }

// Reads MessagePack values one header at a time; a container's elements
// follow its header. Every read is bounded by the bytes given; a failed
// read (kind Bad) makes every later one fail too.
class MsgpackReader {
public:
    MsgpackReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

    bool ok() const { return ok_; }
    // The bytes read so far.
    size_t offset() const { return pos_; }

    MsgpackValue read();

    // Skips what is left of v: the elements of a container (nothing for
    // any other value, whose bytes read() has passed already).
    void skipRest(const MsgpackValue& v) {
        if (v.isContainer()) skipElements(v);
    }

private:
    void skipElements(const MsgpackValue& container);

    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace vqc
