// Reads arbitrary bytes as one MessagePack value with the library's reader
// (src/vqc_msgpack_reader.h) and with msgpack-c, and fails on any
// difference:
// - whole or not: msgpackLength() against msgpack-c's parser, which is
//   stopped, as msgpack-c's decoder is, at a 33rd container open inside
//   the others;
// - for a whole value: its length, and every value in the order of the
//   encoding (kind; an integer's 64 bits, a boolean, a string's bytes, a
//   container's count) as MsgpackReader reads them, as the parser visits
//   them, and as msgpack_unpack_next() decodes them into a tree (called
//   only once the parser has found every element there, so that no count
//   beyond the bytes makes it reserve gigabytes);
// - skipRest() over the root ends where the value ends, and no shorter
//   prefix of a whole value is whole.
//
// The seeds in fuzz/corpus/msgpack_reader_fuzz/ are a metadata descriptor
// taken from a generated code object, one value of every kind, containers
// nested 32 and 33 deep, and values cut short.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vqc_msgpack_reader.h"

// The parser needs nothing of Boost.
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>
#include <msgpack/unpack.h>

namespace {

using vqc::MsgpackValue;

struct Event {
    MsgpackValue::Kind kind;
    uint64_t u = 0;
    std::string text;
    uint32_t count = 0;

    bool operator==(const Event& o) const {
        return kind == o.kind && u == o.u && text == o.text && count == o.count;
    }
};

Event event(MsgpackValue::Kind kind, uint64_t u = 0, std::string text = {}, uint32_t count = 0) {
    return Event{kind, u, std::move(text), count};
}

[[noreturn]] void mismatch(const char* what) {
    fprintf(stderr, "msgpack_reader_fuzz: %s\n", what);
    abort();
}

// The library's reading of a value it found whole.
std::vector<Event> readOurs(const uint8_t* data, size_t size, size_t length) {
    std::vector<Event> events;
    vqc::MsgpackReader r(data, size);
    uint64_t left = 1;
    std::vector<uint64_t> outer;
    for (;;) {
        if (left == 0) {
            if (outer.empty()) break;
            left = outer.back();
            outer.pop_back();
            continue;
        }
        --left;
        const MsgpackValue v = r.read();
        if (!r.ok() || v.kind == MsgpackValue::Bad) mismatch("the reader failed inside a whole value");
        events.push_back(event(v.kind, v.u, std::string(v.text), v.count));
        if (v.isContainer()) {
            const uint64_t children = v.kind == MsgpackValue::Map ? 2ull * v.count : v.count;
            if (children != 0) {
                outer.push_back(left);
                left = children;
            }
        }
    }
    if (r.offset() != length) mismatch("the reader ended elsewhere than the length found");

    vqc::MsgpackReader skipping(data, size);
    skipping.skipRest(skipping.read());
    if (!skipping.ok() || skipping.offset() != length) mismatch("skipRest ended elsewhere than the value");
    return events;
}

// msgpack-c's parser: every value visited, containers counted open.
class Visitor : public msgpack::null_visitor {
public:
    std::vector<Event> events;

    bool visit_nil() { return add(event(MsgpackValue::Nil)); }
    bool visit_boolean(bool v) { return add(event(MsgpackValue::Bool, v)); }
    bool visit_positive_integer(uint64_t v) { return add(event(MsgpackValue::Int, v)); }
    bool visit_negative_integer(int64_t v) { return add(event(MsgpackValue::Int, static_cast<uint64_t>(v))); }
    bool visit_float32(float) { return add(event(MsgpackValue::Float)); }
    bool visit_float64(double) { return add(event(MsgpackValue::Float)); }
    bool visit_str(const char* p, uint32_t size) { return add(event(MsgpackValue::Str, 0, std::string(p, size))); }
    bool visit_bin(const char*, uint32_t) { return add(event(MsgpackValue::Bin)); }
    bool visit_ext(const char*, uint32_t) { return add(event(MsgpackValue::Ext)); }
    bool start_array(uint32_t n) { return open(event(MsgpackValue::Array, 0, {}, n)); }
    bool end_array() { return close(); }
    bool start_map(uint32_t n) { return open(event(MsgpackValue::Map, 0, {}, n)); }
    bool end_map() { return close(); }

private:
    bool add(Event e) {
        events.push_back(std::move(e));
        return true;
    }
    bool open(Event e) {
        if (++depth_ > vqc::kMsgpackMaxNesting) return false;
        return add(std::move(e));
    }
    bool close() {
        --depth_;
        return true;
    }
    size_t depth_ = 0;
};

// msgpack-c's decoded tree, in the order of the encoding.
void flatten(const msgpack_object& o, std::vector<Event>& events) {
    switch (o.type) {
        case MSGPACK_OBJECT_NIL: events.push_back(event(MsgpackValue::Nil)); break;
        case MSGPACK_OBJECT_BOOLEAN: events.push_back(event(MsgpackValue::Bool, o.via.boolean)); break;
        case MSGPACK_OBJECT_POSITIVE_INTEGER: events.push_back(event(MsgpackValue::Int, o.via.u64)); break;
        case MSGPACK_OBJECT_NEGATIVE_INTEGER:
            events.push_back(event(MsgpackValue::Int, static_cast<uint64_t>(o.via.i64)));
            break;
        case MSGPACK_OBJECT_FLOAT32:
        case MSGPACK_OBJECT_FLOAT64: events.push_back(event(MsgpackValue::Float)); break;
        case MSGPACK_OBJECT_STR:
            events.push_back(event(MsgpackValue::Str, 0, std::string(o.via.str.ptr, o.via.str.size)));
            break;
        case MSGPACK_OBJECT_BIN: events.push_back(event(MsgpackValue::Bin)); break;
        case MSGPACK_OBJECT_EXT: events.push_back(event(MsgpackValue::Ext)); break;
        case MSGPACK_OBJECT_ARRAY:
            events.push_back(event(MsgpackValue::Array, 0, {}, o.via.array.size));
            for (uint32_t i = 0; i < o.via.array.size; ++i) flatten(o.via.array.ptr[i], events);
            break;
        case MSGPACK_OBJECT_MAP:
            events.push_back(event(MsgpackValue::Map, 0, {}, o.via.map.size));
            for (uint32_t i = 0; i < o.via.map.size; ++i) {
                flatten(o.via.map.ptr[i].key, events);
                flatten(o.via.map.ptr[i].val, events);
            }
            break;
        default: mismatch("msgpack-c decoded a kind the reader does not know");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t length = vqc::msgpackLength(data, size);

    Visitor visitor;
    size_t parsed = 0;
    bool whole = false;
    try {
        whole = size != 0 && msgpack::parse(reinterpret_cast<const char*>(data), size, parsed, visitor);
    } catch (const msgpack::unpack_error&) {
        whole = false;  // an extension of 2^32 - 1 bytes
    }
    if (whole != (length != 0)) mismatch(whole ? "the reader refused a whole value" : "the reader took a cut value");
    if (!whole) return 0;
    if (parsed != length) mismatch("the lengths differ");
    if (vqc::msgpackLength(data, length - 1) != 0) mismatch("a shorter prefix was taken whole");

    const std::vector<Event> ours = readOurs(data, size, length);
    if (ours != visitor.events) mismatch("the reader and the parser read different values");

    msgpack_unpacked unpacked;
    msgpack_unpacked_init(&unpacked);
    size_t used = 0;
    const msgpack_unpack_return r =
        msgpack_unpack_next(&unpacked, reinterpret_cast<const char*>(data), size, &used);
    if (r != MSGPACK_UNPACK_SUCCESS) mismatch("msgpack_unpack_next refused a whole value");
    std::vector<Event> decoded;
    flatten(unpacked.data, decoded);
    msgpack_unpacked_destroy(&unpacked);
    if (used != length) mismatch("msgpack_unpack_next ended elsewhere");
    if (decoded != ours) mismatch("the reader and msgpack_unpack_next read different values");
    return 0;
}
