#include "vqc_msgpack_reader.h"

#include <array>

namespace vqc {

namespace {

// What a tag says about its value: the value's kind, the width of the
// big-endian field that follows the tag (0 for none), and what that field,
// or the number the tag itself carries, gives.
struct Tag {
    enum Use : uint8_t {
        kNothing,   // nil, and the tag never used (kind Bad)
        kValue,     // an integer's or boolean's value
        kSigned,    // a signed integer's value, sign-extended from the field
        kBytes,     // the bytes that follow the header (strings, binary and
                    // extension values, floats)
        kElements,  // a map's pairs or an array's elements
    };
    MsgpackValue::Kind kind = MsgpackValue::Bad;
    uint8_t width = 0;
    Use use = kNothing;
    int8_t number = 0;  // the number the tag carries (no field)
    uint8_t extra = 0;  // bytes after the field beyond what it counts
};

constexpr Tag tag(MsgpackValue::Kind kind, uint8_t width, Tag::Use use, int number = 0, uint8_t extra = 0) {
    Tag t;
    t.kind = kind;
    t.width = width;
    t.use = use;
    t.number = static_cast<int8_t>(number);
    t.extra = extra;
    return t;
}

// The one table of tags.
constexpr std::array<Tag, 256> makeTags() {
    using V = MsgpackValue;
    std::array<Tag, 256> t{};
    for (int i = 0x00; i <= 0x7f; ++i) t[i] = tag(V::Int, 0, Tag::kValue, i);
    for (int i = 0x80; i <= 0x8f; ++i) t[i] = tag(V::Map, 0, Tag::kElements, i & 0x0f);
    for (int i = 0x90; i <= 0x9f; ++i) t[i] = tag(V::Array, 0, Tag::kElements, i & 0x0f);
    for (int i = 0xa0; i <= 0xbf; ++i) t[i] = tag(V::Str, 0, Tag::kBytes, i & 0x1f);
    t[0xc0] = tag(V::Nil, 0, Tag::kNothing);
    // 0xc1 is never used.
    t[0xc2] = tag(V::Bool, 0, Tag::kValue, 0);
    t[0xc3] = tag(V::Bool, 0, Tag::kValue, 1);
    t[0xc4] = tag(V::Bin, 1, Tag::kBytes);
    t[0xc5] = tag(V::Bin, 2, Tag::kBytes);
    t[0xc6] = tag(V::Bin, 4, Tag::kBytes);
    // An extension's type byte follows its length.
    t[0xc7] = tag(V::Ext, 1, Tag::kBytes, 0, 1);
    t[0xc8] = tag(V::Ext, 2, Tag::kBytes, 0, 1);
    t[0xc9] = tag(V::Ext, 4, Tag::kBytes, 0, 1);
    t[0xca] = tag(V::Float, 0, Tag::kBytes, 4);
    t[0xcb] = tag(V::Float, 0, Tag::kBytes, 8);
    t[0xcc] = tag(V::Int, 1, Tag::kValue);
    t[0xcd] = tag(V::Int, 2, Tag::kValue);
    t[0xce] = tag(V::Int, 4, Tag::kValue);
    t[0xcf] = tag(V::Int, 8, Tag::kValue);
    t[0xd0] = tag(V::Int, 1, Tag::kSigned);
    t[0xd1] = tag(V::Int, 2, Tag::kSigned);
    t[0xd2] = tag(V::Int, 4, Tag::kSigned);
    t[0xd3] = tag(V::Int, 8, Tag::kSigned);
    t[0xd4] = tag(V::Ext, 0, Tag::kBytes, 2);
    t[0xd5] = tag(V::Ext, 0, Tag::kBytes, 3);
    t[0xd6] = tag(V::Ext, 0, Tag::kBytes, 5);
    t[0xd7] = tag(V::Ext, 0, Tag::kBytes, 9);
    t[0xd8] = tag(V::Ext, 0, Tag::kBytes, 17);
    t[0xd9] = tag(V::Str, 1, Tag::kBytes);
    t[0xda] = tag(V::Str, 2, Tag::kBytes);
    t[0xdb] = tag(V::Str, 4, Tag::kBytes);
    t[0xdc] = tag(V::Array, 2, Tag::kElements);
    t[0xdd] = tag(V::Array, 4, Tag::kElements);
    t[0xde] = tag(V::Map, 2, Tag::kElements);
    t[0xdf] = tag(V::Map, 4, Tag::kElements);
    for (int i = 0xe0; i <= 0xff; ++i) t[i] = tag(V::Int, 0, Tag::kValue, i - 0x100);
    return t;
}

constexpr std::array<Tag, 256> kTags = makeTags();

// readHeader takes small integers and short strings without the table; the
// table must say the same of them.
constexpr bool fastTagsAgree() {
    for (int b = 0x00; b <= 0x7f; ++b) {
        const Tag& t = kTags[b];
        if (t.kind != MsgpackValue::Int || t.width != 0 || t.use != Tag::kValue || t.number != b) return false;
    }
    for (int b = 0xa0; b <= 0xbf; ++b) {
        const Tag& t = kTags[b];
        if (t.kind != MsgpackValue::Str || t.width != 0 || t.use != Tag::kBytes || t.number != (b & 0x1f) ||
            t.extra != 0)
            return false;
    }
    return true;
}
static_assert(fastTagsAgree(), "the tags taken without the table read as the table says");

// A big-endian field of 1, 2, 4 or 8 bytes.
[[gnu::always_inline]] inline uint64_t field(const uint8_t* p, size_t width, bool isSigned) {
    switch (width) {
        case 1: return isSigned ? static_cast<uint64_t>(static_cast<int8_t>(p[0])) : p[0];
        case 2: {
            const uint16_t v = static_cast<uint16_t>(p[0] << 8 | p[1]);
            return isSigned ? static_cast<uint64_t>(static_cast<int16_t>(v)) : v;
        }
        case 4: {
            const uint32_t v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            return isSigned ? static_cast<uint64_t>(static_cast<int32_t>(v)) : v;
        }
        default: {
            uint64_t v = 0;
            for (size_t i = 0; i < 8; ++i) v = v << 8 | p[i];
            return v;
        }
    }
}

// Reads the header of the value at p[pos] (its tag and the field after it)
// and steps over it. Gives the value's kind, for an integer or a boolean
// its value, for a map or an array its count, and in `payload` the bytes
// that follow the header. False when the header is cut short or the tag is
// never used.
[[gnu::always_inline]] inline bool readHeader(const uint8_t* p, size_t n, size_t& pos, MsgpackValue& v,
                                              uint64_t& payload) {
    if (pos >= n) return false;
    const uint8_t b = p[pos++];
    payload = 0;
    // Small integers and short strings, the tags met most, carry their
    // number in the tag: taken without waiting for the table.
    if (b <= 0x7f) {
        v.kind = MsgpackValue::Int;
        v.u = b;
        return true;
    }
    if (b >= 0xa0 && b <= 0xbf) {
        v.kind = MsgpackValue::Str;
        payload = b & 0x1f;
        return true;
    }
    const Tag& t = kTags[b];
    if (t.kind == MsgpackValue::Bad) return false;
    uint64_t x = static_cast<uint64_t>(static_cast<int64_t>(t.number));
    if (t.width != 0) {
        if (n - pos < t.width) return false;
        x = field(p + pos, t.width, t.use == Tag::kSigned);
        pos += t.width;
    }
    v.kind = t.kind;
    switch (t.use) {
        case Tag::kValue:
        case Tag::kSigned: v.u = x; break;
        case Tag::kBytes: payload = x + t.extra; break;
        case Tag::kElements: v.count = static_cast<uint32_t>(x); break;
        case Tag::kNothing: break;
    }
    return true;
}

}  // namespace

size_t msgpackLength(const uint8_t* p, size_t n) {
    if (p == nullptr) return 0;
    size_t pos = 0;
    // Values still to read in the innermost open container (at first, the
    // one root value), and the same count for each container around it.
    uint64_t left = 1;
    uint64_t outer[kMsgpackMaxNesting];
    size_t open = 0;
    for (;;) {
        if (left == 0) {
            if (open == 0) return pos;
            left = outer[--open];
            continue;
        }
        --left;
        MsgpackValue v;
        uint64_t payload = 0;
        if (!readHeader(p, n, pos, v, payload)) return 0;
        if (!v.isContainer()) {
            if (payload > n - pos) return 0;
            pos += payload;
            continue;
        }
        if (open >= kMsgpackMaxNesting) return 0;
        const uint64_t children = v.kind == MsgpackValue::Map ? 2ull * v.count : v.count;
        if (children != 0) {
            // Every element takes at least one byte.
            if (children > n - pos) return 0;
            outer[open++] = left;
            left = children;
        }
    }
}

MsgpackValue MsgpackReader::read() {
    MsgpackValue v;
    uint64_t payload = 0;
    if (!ok_ || !readHeader(p_, n_, pos_, v, payload) || payload > n_ - pos_) {
        ok_ = false;
        return MsgpackValue();
    }
    if (v.kind == MsgpackValue::Str) v.text = std::string_view(reinterpret_cast<const char*>(p_ + pos_), payload);
    pos_ += payload;
    return v;
}

void MsgpackReader::skipElements(const MsgpackValue& v) {
    uint64_t left = v.kind == MsgpackValue::Array ? v.count : v.kind == MsgpackValue::Map ? 2ull * v.count : 0;
    while (left != 0 && ok_) {
        --left;
        MsgpackValue e = read();
        if (e.kind == MsgpackValue::Array) left += e.count;
        if (e.kind == MsgpackValue::Map) left += 2ull * e.count;
    }
}

}  // namespace vqc
