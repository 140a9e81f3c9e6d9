/*
 * Reads textual LLVM IR line by line into a model of the module and computes the sizes and
 * alignments of IR types. parse makes two passes. The first collects the data layout, triple and
 * named type bodies, so the second can lay out parameter and global types while it reads
 * definitions, declarations, globals, and numbered and named metadata. Inside a function body only
 * debug-declare calls and references to @names are recorded. Layouts come from parseType, which
 * recurses through aggregates and named types under a depth limit; annotations are resolved last
 * because they refer to globals anywhere in the text.
 */
#include "ir_module.h"

#include <cctype>
#include <cstdlib>

namespace zado {

namespace {

constexpr int kMaxTypeDepth = 64;

// Characters allowed in an unquoted IR name; any other character ends the name.
bool isIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '$' || c == '.' || c == '_';
}

// Only spaces and tabs are skipped, since the text has already been split into lines.
size_t skipWs(std::string_view s, size_t pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    return pos;
}

std::string_view trim(std::string_view s) {
    size_t b = skipWs(s, 0);
    size_t e = s.size();
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the body of an IR string ("\XX" escapes); pos is just after the
// opening quote and ends just after the closing one.
bool parseQuoted(std::string_view s, size_t& pos, std::string& out) {
    // Returns false when the closing quote is missing, and out then holds the decoded prefix.
    out.clear();
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == '"') return true;
        // Both hex digits must be present; otherwise the backslash is kept as an ordinary
        // character. So \0A yields the byte 10, while \q stays as two characters.
        if (c == '\\' && pos + 1 < s.size() && hexValue(s[pos]) >= 0 && hexValue(s[pos + 1]) >= 0) {
            out.push_back(static_cast<char>(hexValue(s[pos]) * 16 + hexValue(s[pos + 1])));
            pos += 2;
        } else {
            out.push_back(c);
        }
    }
    return false;
}

// A name after its sigil ('@', '%', '!'): quoted or plain.
bool parseName(std::string_view s, size_t& pos, std::string& out) {
    // A quoted name may be empty, but a plain name needs at least one character.
    if (pos < s.size() && s[pos] == '"') {
        ++pos;
        return parseQuoted(s, pos, out);
    }
    size_t start = pos;
    while (pos < s.size() && isIdentChar(s[pos])) ++pos;
    out.assign(s.substr(start, pos - start));
    return pos > start;
}

bool parseUnsigned(std::string_view s, size_t& pos, uint64_t& out) {
    size_t start = pos;
    out = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        // Stops before out * 10 + 9 could exceed UINT64_MAX, so a value that would overflow fails
        // instead of wrapping.
        if (out > (UINT64_MAX - 9) / 10) return false;
        out = out * 10 + static_cast<uint64_t>(s[pos++] - '0');
    }
    return pos > start;
}

bool parseSigned(std::string_view s, int64_t& out) {
    s = trim(s);
    bool negative = !s.empty() && s[0] == '-';
    size_t pos = negative ? 1 : 0;
    uint64_t magnitude = 0;
    // The whole trimmed text must be the number: "12" and "-3" pass, while "+3", "-" and "12 x"
    // fail. The magnitude limit keeps the negation in range.
    if (!parseUnsigned(s, pos, magnitude) || pos != s.size() || magnitude > INT64_MAX) return false;
    out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// Position of the bracket closing the one at pos, or npos.
size_t matchClose(std::string_view s, size_t pos) {
    // Holds the expected closer for each open bracket, so "(]" fails instead of counting as
    // balanced.
    std::string stack;
    for (size_t i = pos; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') ++i;
            continue;
        }
        if (c == '(' || c == '[' || c == '{' || c == '<') {
            stack.push_back(c == '(' ? ')' : c == '[' ? ']' : c == '{' ? '}' : '>');
        } else if (c == ')' || c == ']' || c == '}' || c == '>') {
            if (stack.empty() || stack.back() != c) return std::string_view::npos;
            stack.pop_back();
            // Returns as soon as every bracket is closed, so for "(a)(b)" starting at 0 the result
            // is 2.
            if (stack.empty()) return i;
        }
    }
    return std::string_view::npos;
}

// Splits at the separators that stand outside brackets and quotes.
std::vector<std::string_view> splitTopLevel(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') ++i;
        } else if (c == '(' || c == '[' || c == '{' || c == '<') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}' || c == '>') {
            --depth;
        } else if (c == separator && depth == 0) {
            parts.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    std::string_view last = trim(s.substr(start));
    // An empty text gives no parts. "a," gives "a" and an empty last part, so callers can see
    // trailing empty fields.
    if (!last.empty() || !parts.empty()) parts.push_back(last);
    return parts;
}

// Whitespace-separated words, keeping bracketed text inside one word.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        i = skipWs(s, i);
        if (i >= s.size()) break;
        size_t start = i;
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') {
                ++i;
                while (i < s.size() && s[i] != '"') ++i;
            } else if (c == '(' || c == '[' || c == '{' || c == '<') {
                ++depth;
            } else if (c == ')' || c == ']' || c == '}' || c == '>') {
                --depth;
            } else if ((c == ' ' || c == '\t') && depth <= 0) {
                break;
            }
            ++i;
        }
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

// An alignment of 0 or 1 leaves the value unchanged; alignUp(5, 4) is 8.
uint64_t alignUp(uint64_t value, uint64_t align) { return align <= 1 ? value : (value + align - 1) / align * align; }

TypeLayout scalar(uint64_t size, uint64_t align, uint64_t bits) {
    TypeLayout t;
    t.ok = true;
    t.size = size;
    t.align = align;
    t.scalarBits = bits;
    return t;
}

// Returns the smallest power of two not below value: 12 gives 16, and both 0 and 1 give 1.
uint64_t powerOfTwoCeil(uint64_t value) {
    uint64_t p = 1;
    while (p < value) p <<= 1;
    return p;
}

// The first constant string c"..." in a text, without its trailing NULs.
bool constantString(std::string_view init, std::string& out) {
    size_t at = init.find("c\"");
    if (at == std::string_view::npos) return false;
    size_t pos = at + 2;
    if (!parseQuoted(init, pos, out)) return false;
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return true;
}

// The first "@name" in a text.
bool firstGlobalRef(std::string_view s, std::string& out) {
    // Only the first '@' counts, so a wrapper such as a bitcast around the global still yields the
    // global's name.
    size_t at = s.find('@');
    if (at == std::string_view::npos) return false;
    size_t pos = at + 1;
    return parseName(s, pos, out);
}

}  // namespace

// Reads only the items that affect sizes: "i64:64" sets intAlign_[64] to 8 bytes, and "p3:32:32"
// sets pointerSize_[3] to 4. Other items, and entries with missing or non-numeric fields, are
// ignored.
void IrModule::parseDataLayout(std::string_view text) {
    for (std::string_view item : splitTopLevel(text, '-')) {
        if (item.empty()) continue;
        char kind = item[0];
        std::vector<std::string_view> fields = splitTopLevel(item.substr(1), ':');
        if (fields.empty()) continue;
        int64_t a = 0, b = 0;
        if (kind == 'i' || kind == 'f') {
            // The first field is the width in bits and the second the ABI alignment in bits, which
            // is stored in bytes.
            if (fields.size() < 2 || !parseSigned(fields[0], a) || !parseSigned(fields[1], b) || a <= 0 || b < 0)
                continue;
            (kind == 'i' ? intAlign_ : floatAlign_)[static_cast<uint64_t>(a)] = static_cast<uint64_t>(b) / 8;
        } else if (kind == 'p') {
            int64_t as = 0;
            // An empty address-space field, as in "p:64:64", means address space 0. The second
            // field is the pointer size in bits.
            if (!fields[0].empty() && !parseSigned(fields[0], as)) continue;
            if (fields.size() < 2 || !parseSigned(fields[1], a) || a <= 0) continue;
            pointerSize_[static_cast<unsigned>(as)] = static_cast<uint64_t>(a) / 8;
        }
    }
}

// Takes the exact width, else the next larger known width, else the largest known one; a zero
// alignment counts as 1. With only the default widths 1, 8, 16, 32 and 64, i24 takes i32's
// alignment and i128 takes i64's.
uint64_t IrModule::intAlign(uint64_t bits) const {
    auto exact = intAlign_.find(bits);
    if (exact != intAlign_.end()) return exact->second ? exact->second : 1;
    auto larger = intAlign_.upper_bound(bits);
    if (larger != intAlign_.end()) return larger->second ? larger->second : 1;
    if (!intAlign_.empty()) return intAlign_.rbegin()->second ? intAlign_.rbegin()->second : 1;
    return 1;
}

uint64_t IrModule::floatAlign(uint64_t bits, uint64_t fallback) const {
    auto it = floatAlign_.find(bits);
    return it != floatAlign_.end() && it->second ? it->second : fallback;
}

// An unknown address space uses address space 0's size, and with no pointer entry at all the size
// is 8 bytes.
uint64_t IrModule::pointerSize(unsigned addressSpace) const {
    auto it = pointerSize_.find(addressSpace);
    if (it != pointerSize_.end()) return it->second;
    it = pointerSize_.find(0);
    return it != pointerSize_.end() ? it->second : 8;
}

// An unknown or opaque type, or one nested deeper than kMaxTypeDepth, yields an empty layout. The
// depth cap stops a type that directly contains itself from recursing without end.
TypeLayout IrModule::namedLayout(const std::string& name, int depth) const {
    auto it = namedTypes_.find(name);
    if (it == namedTypes_.end() || depth > kMaxTypeDepth) return TypeLayout();
    std::string_view body = it->second;
    if (trim(body) == "opaque") return TypeLayout();
    size_t pos = 0;
    TypeLayout layout;
    if (!parseType(body, pos, layout, depth + 1)) return TypeLayout();
    return layout;
}

// Parses one type starting at pos, moves pos past it and sets out to its layout. A base type is
// read first, then any address-space, pointer and parameter-list postfixes. False means the text
// is not a type this parser knows.
bool IrModule::parseType(std::string_view s, size_t& pos, TypeLayout& out, int depth) const {
    if (depth > kMaxTypeDepth) return false;
    pos = skipWs(s, pos);
    if (pos >= s.size()) return false;
    const size_t start = pos;
    TypeLayout base;
    std::string named;
    char c = s[pos];

    // Places each member at the next multiple of its alignment (1 when packed), then rounds the
    // total up to the largest alignment. With i32 aligned to 4, { i8, i32 } gets size 8 and align
    // 4, while <{ i8, i32 }> gets size 5 and align 1.
    auto parseMembers = [&](std::string_view body, bool packed) -> bool {
        base.ok = true;
        base.size = 0;
        base.align = 1;
        if (trim(body).empty()) return true;
        for (std::string_view member : splitTopLevel(body, ',')) {
            size_t p = 0;
            TypeLayout m;
            if (!parseType(member, p, m, depth + 1)) return false;
            // A member without a known layout marks the aggregate as not ok, but the remaining
            // members are still summed.
            if (!m.ok) base.ok = false;
            uint64_t align = packed ? 1 : m.align;
            base.size = alignUp(base.size, align) + m.size;
            if (align > base.align) base.align = align;
        }
        base.size = alignUp(base.size, base.align);
        return true;
    };

    if (c == '<' && pos + 1 < s.size() && s[pos + 1] == '{') {
        size_t close = matchClose(s, pos);
        // A packed struct must close as "}>", and its members are the text between "<{" and that
        // '}'.
        if (close == std::string_view::npos || close < pos + 2 || s[close - 1] != '}') return false;
        if (!parseMembers(s.substr(pos + 2, close - 1 - (pos + 2)), true)) return false;
        pos = close + 1;
    } else if (c == '{') {
        size_t close = matchClose(s, pos);
        if (close == std::string_view::npos) return false;
        if (!parseMembers(s.substr(pos + 1, close - pos - 1), false)) return false;
        pos = close + 1;
    } else if (c == '[' || c == '<') {
        size_t close = matchClose(s, pos);
        if (close == std::string_view::npos) return false;
        std::string_view body = s.substr(pos + 1, close - pos - 1);
        size_t p = skipWs(body, 0);
        uint64_t count = 0;
        // The count must be a plain number no larger than 2^32, followed by 'x', so "<vscale x 4 x
        // i32>" is rejected.
        if (!parseUnsigned(body, p, count) || count > (uint64_t(1) << 32)) return false;
        p = skipWs(body, p);
        if (p >= body.size() || body[p] != 'x') return false;
        ++p;
        TypeLayout element;
        if (!parseType(body, p, element, depth + 1)) return false;
        base.ok = element.ok;
        if (c == '[') {
            // Rejects an array whose byte size would overflow 64 bits.
            if (element.size && count > UINT64_MAX / element.size) return false;
            base.size = element.size * count;
            base.align = element.align;
        } else {
            // Vector elements are packed by their bit width.
            uint64_t elementBits = element.scalarBits ? element.scalarBits : element.size * 8;
            // For example, <3 x float> holds 96 bits, or 12 bytes, so it is aligned and padded to
            // 16. <4 x i1> fits in 1 byte with alignment 1.
            uint64_t storeBytes = (elementBits * count + 7) / 8;
            base.align = powerOfTwoCeil(storeBytes ? storeBytes : 1);
            base.size = alignUp(storeBytes, base.align);
        }
        pos = close + 1;
    } else if (c == '%') {
        ++pos;
        // Only the name is kept here. Its body is laid out at the end, and only if no pointer or
        // function postfix follows, so "%T*" never needs T's layout.
        if (!parseName(s, pos, named)) return false;
    } else {
        size_t wordStart = pos;
        while (pos < s.size() && (std::isalnum(static_cast<unsigned char>(s[pos])) || s[pos] == '_')) ++pos;
        std::string_view word = s.substr(wordStart, pos - wordStart);
        uint64_t bits = 0;
        size_t q = 1;
        // An integer's size is its byte count rounded up to its alignment: i24 needs 3 bytes and,
        // aligned to 4, occupies 4.
        if (word.size() > 1 && word[0] == 'i' && parseUnsigned(word, q, bits) && q == word.size() && bits > 0) {
            uint64_t align = intAlign(bits);
            base = scalar(alignUp((bits + 7) / 8, align), align, bits);
        } else if (word == "half" || word == "bfloat") {
            uint64_t align = floatAlign(16, 2);
            base = scalar(alignUp(2, align), align, 16);
        } else if (word == "float") {
            uint64_t align = floatAlign(32, 4);
            base = scalar(alignUp(4, align), align, 32);
        } else if (word == "double") {
            uint64_t align = floatAlign(64, 8);
            base = scalar(alignUp(8, align), align, 64);
        } else if (word == "x86_fp80") {
            uint64_t align = floatAlign(80, 16);
            base = scalar(alignUp(10, align), align, 80);
        } else if (word == "fp128" || word == "ppc_fp128") {
            uint64_t align = floatAlign(128, 16);
            base = scalar(alignUp(16, align), align, 128);
        } else if (word == "ptr") {
            // An opaque pointer first takes address space 0's size; a following addrspace(N)
            // resizes it.
            uint64_t size = pointerSize(0);
            base = scalar(size, size, size * 8);
            base.isPointer = true;
        } else if (word == "void" || word == "label" || word == "metadata" || word == "token" ||
                   word == "x86_mmx" || word == "x86_amx") {
            // These types have no storage, and only x86_mmx is given a size.
            base = TypeLayout();
            if (word == "x86_mmx") base = scalar(8, 8, 64);
        } else {
            return false;
        }
    }

    // Postfixes: address spaces, pointers, function parameter lists.
    size_t lastTypeEnd = pos;
    // lastTypeEnd marks where the type text ended before the current postfix. A pointer's pointee
    // text therefore leaves out an address space written after it.
    bool isPointer = false, isFunction = false;
    unsigned addressSpace = 0;
    for (;;) {
        size_t p = skipWs(s, pos);
        // The address space is held until the next '*', which uses it and then clears it. So in
        // "i32 addrspace(1)*" the pointer gets address space 1's size.
        if (startsWith(s.substr(p), "addrspace(")) {
            size_t q = p + 10;
            uint64_t as = 0;
            if (!parseUnsigned(s, q, as) || q >= s.size() || s[q] != ')') return false;
            addressSpace = static_cast<unsigned>(as);
            pos = q + 1;
            if (base.isPointer) {  // opaque pointer in an address space
                base.size = base.align = pointerSize(addressSpace);
                base.scalarBits = base.size * 8;
            }
            continue;
        }
        if (p < s.size() && s[p] == '*') {
            out = TypeLayout();
            isPointer = true;
            // The pointee is the text from the type's start up to the previous postfix: "i32
            // addrspace(1)*" gives "i32", and in "i32**" the outer pointer gets "i32*".
            out.pointee = std::string(trim(s.substr(start, lastTypeEnd - start)));
            pos = p + 1;
            lastTypeEnd = pos;
            uint64_t size = pointerSize(addressSpace);
            addressSpace = 0;
            out.ok = true;
            out.size = out.align = size;
            out.scalarBits = size * 8;
            out.isPointer = true;
            continue;
        }
        // A parameter list makes a function type. "void (i32)*" ends as a pointer whose pointee is
        // "void (i32)", while a bare function type has no layout.
        if (p < s.size() && s[p] == '(') {
            size_t close = matchClose(s, p);
            if (close == std::string_view::npos) return false;
            isFunction = true;
            isPointer = false;
            pos = close + 1;
            lastTypeEnd = pos;
            continue;
        }
        break;
    }
    // A pointer postfix has already set out. Otherwise the named type's layout is used, or the
    // base layout when there is no name.
    if (isPointer) return true;
    if (isFunction) {
        out = TypeLayout();
        return true;
    }
    out = named.empty() ? base : namedLayout(named, depth + 1);
    return true;
}

// Any parse failure yields an empty layout.
TypeLayout IrModule::layoutOf(std::string_view typeText) const {
    size_t pos = 0;
    TypeLayout layout;
    if (!parseType(typeText, pos, layout, 0)) return TypeLayout();
    return layout;
}

const std::vector<MdElem>* IrModule::node(unsigned id) const {
    auto it = metadata_.find(id);
    return it == metadata_.end() ? nullptr : &it->second;
}

// The type comes first, and typeText is exactly the text it consumed; the rest is read as
// attributes. "ptr addrspace(1) noalias align 4 %out" gives typeText "ptr addrspace(1)", noalias,
// alignAttr 4 and name "out".
bool IrModule::parseParam(std::string_view text, IrParam& param, std::string& why) const {
    size_t pos = 0;
    if (!parseType(text, pos, param.layout, 0)) {
        why = "cannot read the parameter type of '" + std::string(text) + "'";
        return false;
    }
    param.typeText = std::string(trim(text.substr(0, pos)));
    std::vector<std::string_view> attrs = words(text.substr(pos));
    for (size_t i = 0; i < attrs.size(); ++i) {
        std::string_view w = attrs[i];
        if (w == "noalias") {
            param.noalias = true;
        } else if (startsWith(w, "byval(") && w.back() == ')') {
            param.byval = true;
            param.byvalLayout = layoutOf(w.substr(6, w.size() - 7));
        } else if (w == "align" && i + 1 < attrs.size()) {
            int64_t value = 0;
            if (parseSigned(attrs[i + 1], value) && value > 0) param.alignAttr = static_cast<uint64_t>(value);
            ++i;
        } else if (i + 1 == attrs.size() && !w.empty() && w[0] == '%') {
            size_t p = 1;
            std::string name;
            if (parseName(w, p, name)) param.name = name;
        }
    }
    return true;
}

// Also reads declare lines, whose caller ignores the reason. The words before '@' give the calling
// convention and linkage, and the parameter list must follow the name directly.
bool IrModule::parseDefine(std::string_view line, IrFunction& fn, std::string& why) const {
    size_t at = line.find('@');
    if (at == std::string_view::npos) {
        why = "malformed function definition";
        return false;
    }
    for (std::string_view w : words(line.substr(0, at))) {
        if (w == "spir_kernel") fn.spirKernel = true;
        if (w == "internal" || w == "private") fn.internal = true;
    }
    size_t pos = at + 1;
    if (!parseName(line, pos, fn.name) || pos >= line.size() || line[pos] != '(') {
        why = "malformed function definition";
        return false;
    }
    size_t close = matchClose(line, pos);
    if (close == std::string_view::npos) {
        why = "malformed parameter list of @" + fn.name;
        return false;
    }
    std::string_view params = line.substr(pos + 1, close - pos - 1);
    if (!trim(params).empty()) {
        for (std::string_view p : splitTopLevel(params, ',')) {
            // A varargs marker is not a parameter.
            if (p == "...") continue;
            IrParam param;
            if (!parseParam(p, param, why)) return false;
            fn.params.push_back(param);
        }
    }
    std::vector<std::string_view> rest = words(line.substr(close + 1));
    // Attachments appear as "!name !N" pairs after the parameter list, so "!kernel_arg_addr_space
    // !5" maps that name to 5. Attribute groups and the opening brace match no pair and are
    // ignored.
    for (size_t i = 0; i + 1 < rest.size(); ++i) {
        if (rest[i].size() > 1 && rest[i][0] == '!' && rest[i + 1].size() > 1 && rest[i + 1][0] == '!' &&
            std::isdigit(static_cast<unsigned char>(rest[i + 1][1]))) {
            int64_t id = 0;
            if (parseSigned(rest[i + 1].substr(1), id) && id >= 0)
                fn.attachments[std::string(rest[i].substr(1))] = static_cast<unsigned>(id);
        }
    }
    return true;
}

// For "@x = internal addrspace(1) global i32 0, align 4", the keywords are internal and
// addrspace(1), typeText is "i32" and init is "0". A line that fails any step is dropped without
// an error.
void IrModule::parseGlobal(std::string_view line) {
    IrGlobal g;
    size_t pos = 1;
    if (!parseName(line, pos, g.name)) return;
    pos = skipWs(line, pos);
    if (pos >= line.size() || line[pos] != '=') return;
    std::string_view rest = line.substr(pos + 1);
    // Find the global/constant keyword; aliases and ifuncs are not globals here.
    size_t i = 0;
    size_t typeStart = std::string_view::npos;
    while (i < rest.size()) {
        i = skipWs(rest, i);
        size_t start = i;
        int depth = 0;
        // Parentheses are tracked so that "addrspace(1)" stays one word.
        while (i < rest.size() && !((rest[i] == ' ' || rest[i] == '\t') && depth == 0)) {
            if (rest[i] == '(') ++depth;
            if (rest[i] == ')') --depth;
            ++i;
        }
        std::string_view w = rest.substr(start, i - start);
        if (w.empty()) break;
        if (w == "alias" || w == "ifunc") return;
        if (w == "global" || w == "constant") {
            typeStart = i;
            break;
        }
        g.keywords.emplace_back(w);
    }
    if (typeStart == std::string_view::npos) return;
    size_t p = typeStart;
    TypeLayout layout;
    if (!parseType(rest, p, layout, 0)) return;
    g.typeText = std::string(trim(rest.substr(typeStart, p - typeStart)));
    std::vector<std::string_view> parts = splitTopLevel(rest.substr(p), ',');
    // The initializer is the first comma part after the type, so a global without one keeps an
    // empty init.
    if (!parts.empty()) g.init = std::string(parts[0]);
    for (size_t k = 1; k < parts.size(); ++k) {
        if (startsWith(parts[k], "section \"")) {
            size_t q = 9;
            std::string section;
            if (parseQuoted(parts[k], q, section)) g.section = section;
        }
    }
    // A later line for the same name replaces the earlier entry.
    globals[g.name] = g;
}

// Handles two forms. A specialised node, such as !7 = distinct !DILocalVariable(name: "x", arg:
// 1), keeps its fields by name as raw text. A tuple, !7 = !{...}, has each element classified.
void IrModule::parseMetadata(std::string_view line) {
    size_t pos = 1;
    uint64_t id = 0;
    if (!parseUnsigned(line, pos, id)) return;
    pos = skipWs(line, pos);
    if (pos >= line.size() || line[pos] != '=') return;
    std::string_view value = trim(line.substr(pos + 1));
    if (startsWith(value, "distinct ")) value = trim(value.substr(9));
    if (value.size() > 1 && value[0] == '!' && std::isalpha(static_cast<unsigned char>(value[1]))) {
        // A specialised node: !Kind(field: value, ...).
        size_t open = value.find('(');
        if (open == std::string_view::npos) return;
        size_t close = matchClose(value, open);
        if (close == std::string_view::npos) return;
        MdSpecial node;
        node.kind = std::string(value.substr(1, open - 1));
        for (std::string_view field : splitTopLevel(value.substr(open + 1, close - open - 1), ',')) {
            size_t colon = field.find(':');
            if (colon == std::string_view::npos) continue;
            // The split is at the first colon, so any later colon stays part of the value.
            node.fields[std::string(trim(field.substr(0, colon)))] = std::string(trim(field.substr(colon + 1)));
        }
        specials_[static_cast<unsigned>(id)] = std::move(node);
        return;
    }
    if (!startsWith(value, "!{")) return;
    // value is a view into line, so its offset there lets the tuple's braces be matched within the
    // original line.
    size_t open = static_cast<size_t>(value.data() - line.data());
    size_t close = matchClose(line, open + 1);
    if (close == std::string_view::npos) return;
    std::vector<MdElem> elems;
    std::string_view body = line.substr(open + 2, close - open - 2);
    if (!trim(body).empty()) {
        for (std::string_view e : splitTopLevel(body, ',')) {
            MdElem elem;
            if (e == "null") {
                elem.kind = MdElem::Null;
            } else if (startsWith(e, "!\"")) {
                size_t q = 2;
                if (parseQuoted(e, q, elem.text)) elem.kind = MdElem::String;
            } else if (e.size() > 1 && e[0] == '!' && std::isdigit(static_cast<unsigned char>(e[1]))) {
                if (parseSigned(e.substr(1), elem.value)) elem.kind = MdElem::Ref;
            } else {
                size_t q = 0;
                TypeLayout layout;
                // Any other element must start with a type: "i32 1" becomes Int 1, and "ptr @k"
                // becomes TypedValue with text "ptr". An element that matches no form is still
                // appended with its default kind, so every element keeps its operand position.
                if (parseType(e, q, layout, 0)) {
                    std::string_view value = trim(e.substr(q));
                    if (parseSigned(value, elem.value)) {
                        elem.kind = MdElem::Int;
                    } else {
                        elem.kind = MdElem::TypedValue;
                        elem.text = std::string(trim(e.substr(0, q)));
                    }
                }
            }
            elems.push_back(elem);
        }
    }
    metadata_[static_cast<unsigned>(id)] = std::move(elems);
}

// "!name = !{!0, !1}"
void IrModule::parseNamedMetadata(std::string_view line) {
    // For "!name = !{!0, !1}", the ids 0 and 1 are added to that name's operand list.
    size_t pos = 1;
    std::string name;
    if (!parseName(line, pos, name)) return;
    pos = skipWs(line, pos);
    if (pos >= line.size() || line[pos] != '=') return;
    std::string_view value = trim(line.substr(pos + 1));
    if (!startsWith(value, "!{") || value.back() != '}') return;
    // Taking the entry by reference makes a repeated name append to its list instead of replacing
    // it. Operands that are not plain "!N" references are skipped.
    std::vector<unsigned>& operands = named_[name];
    for (std::string_view e : splitTopLevel(value.substr(2, value.size() - 3), ',')) {
        size_t q = 1;
        uint64_t id = 0;
        if (e.size() > 1 && e[0] == '!' && parseUnsigned(e, q, id) && q == e.size() && id <= UINT32_MAX)
            operands.push_back(static_cast<unsigned>(id));
    }
}

// "call void @llvm.dbg.declare(metadata T* %x, metadata !12, metadata !DIExpression())"
void IrModule::parseDeclare(std::string_view line, IrFunction& fn) const {
    // Records the storage's type text and the variable's metadata id for each dbg.declare call,
    // and the storage must have a pointer type. "metadata i32* %x, metadata !12" records "i32*"
    // and 12.
    static constexpr std::string_view kCall = "call void @llvm.dbg.declare(";
    size_t at = line.find(kCall);
    if (at == std::string_view::npos) return;
    size_t open = at + kCall.size() - 1;
    size_t close = matchClose(line, open);
    if (close == std::string_view::npos) return;
    std::vector<std::string_view> operands = splitTopLevel(line.substr(open + 1, close - open - 1), ',');
    if (operands.size() < 2 || !startsWith(operands[0], "metadata ") || !startsWith(operands[1], "metadata !"))
        return;
    std::string_view storage = operands[0].substr(9);
    size_t pos = 0;
    TypeLayout layout;
    if (!parseType(storage, pos, layout, 0) || !layout.isPointer) return;
    std::string_view variable = operands[1].substr(9);
    size_t q = 1;
    uint64_t id = 0;
    if (!parseUnsigned(variable, q, id) || q != variable.size() || id > UINT32_MAX) return;
    fn.declares.push_back({std::string(trim(storage.substr(0, pos))), static_cast<unsigned>(id)});
}

const MdSpecial* IrModule::special(unsigned id) const {
    auto it = specials_.find(id);
    return it == specials_.end() ? nullptr : &it->second;
}

// Returns a copy, which is empty for an unknown name.
std::vector<unsigned> IrModule::named(const std::string& name) const {
    auto it = named_.find(name);
    return it == named_.end() ? std::vector<unsigned>() : it->second;
}

// In each llvm.global.annotations entry, the first field refers to the annotated global and the
// second to a constant string global holding the text. An optional fifth field refers to a global
// whose struct initializer lists integer arguments, so "{ i32 1, i32 2 }" gives args 1 and 2.
// Entries whose target or text cannot be resolved are skipped.
void IrModule::parseAnnotations() {
    auto it = globals.find("llvm.global.annotations");
    if (it == globals.end()) return;
    std::string_view init = trim(it->second.init);
    if (init.size() < 2 || init.front() != '[' || init.back() != ']') return;
    for (std::string_view entry : splitTopLevel(init.substr(1, init.size() - 2), ',')) {
        size_t pos = 0;
        TypeLayout layout;
        // Each entry starts with its struct type, which is skipped to reach the value in braces.
        if (!parseType(entry, pos, layout, 0)) continue;
        pos = skipWs(entry, pos);
        if (pos >= entry.size() || entry[pos] != '{') continue;
        size_t close = matchClose(entry, pos);
        if (close == std::string_view::npos) continue;
        std::vector<std::string_view> fields = splitTopLevel(entry.substr(pos + 1, close - pos - 1), ',');
        if (fields.size() < 2) continue;
        IrAnnotation a;
        std::string textGlobal;
        if (!firstGlobalRef(fields[0], a.target) || !firstGlobalRef(fields[1], textGlobal)) continue;
        auto text = globals.find(textGlobal);
        if (text == globals.end() || !constantString(text->second.init, a.text)) continue;
        std::string argsGlobal;
        if (fields.size() >= 5 && firstGlobalRef(fields[4], argsGlobal)) {
            auto args = globals.find(argsGlobal);
            if (args != globals.end()) {
                std::string_view value = trim(args->second.init);
                if (!value.empty() && (value.front() == '{' || value.front() == '<')) {
                    size_t open = value.find('{');
                    // For a packed value such as "<{ i32 1 }>", matching starts at '<', so the
                    // body runs up to "}>" and the trailing '}' is cut off below.
                    size_t end = matchClose(value, value.front() == '<' ? 0 : open);
                    if (open != std::string_view::npos && end != std::string_view::npos) {
                        std::string_view body = value.substr(open + 1, end - open - 1);
                        if (value.front() == '<' && !body.empty() && body.back() == '}')
                            body = body.substr(0, body.size() - 1);
                        for (std::string_view arg : splitTopLevel(body, ',')) {
                            size_t q = 0;
                            TypeLayout argType;
                            int64_t number = 0;
                            // Arguments that are not a type followed by an integer are left out.
                            if (parseType(arg, q, argType, 0) && parseSigned(arg.substr(q), number))
                                a.args.push_back(number);
                        }
                    }
                }
            }
        }
        annotations.push_back(a);
    }
}

bool IrModule::parse(const std::string& text, std::string& why) {
    std::vector<std::string_view> lines;
    std::string_view all(text);
    size_t start = 0;
    // Splits on '\n' only, and a last line without a newline is still included.
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    // Layout and named types first: parameter and global types need them.
    for (std::string_view line : lines) {
        // The offsets 21 and 17 are the lengths of these prefixes, including the quote, so pos
        // starts just inside the string.
        if (startsWith(line, "target datalayout = \"")) {
            size_t pos = 21;
            std::string dl;
            if (parseQuoted(line, pos, dl)) {
                parseDataLayout(dl);
                dataLayout = dl;
            }
        } else if (startsWith(line, "target triple = \"")) {
            size_t pos = 17;
            parseQuoted(line, pos, triple);
        } else if (startsWith(line, "%")) {
            size_t pos = 1;
            std::string name;
            if (!parseName(line, pos, name)) continue;
            std::string_view rest = trim(line.substr(pos));
            // Only "%name = type ..." lines become named types; body lines such as "%1 = alloca"
            // are skipped here.
            if (startsWith(rest, "= type ")) namedTypes_[name] = std::string(rest.substr(7));
        }
    }
    // Supplies integer widths the layout string does not give. With these defaults i64 aligns to
    // 4, so it still occupies 8 bytes but may sit on a 4-byte boundary.
    if (!intAlign_.count(1)) intAlign_[1] = 1;
    if (!intAlign_.count(8)) intAlign_[8] = 1;
    if (!intAlign_.count(16)) intAlign_[16] = 2;
    if (!intAlign_.count(32)) intAlign_[32] = 4;
    if (!intAlign_.count(64)) intAlign_[64] = 4;

    IrFunction* current = nullptr;
    for (std::string_view line : lines) {
        if (current) {
            // A body ends only at a line that is exactly "}".
            if (line == "}") {
                current = nullptr;
                continue;
            }
            parseDeclare(line, *current);
            // Every @name in the body is recorded, whether it is called or only used as a value.
            for (size_t at = line.find('@'); at != std::string_view::npos; at = line.find('@', at + 1)) {
                size_t pos = at + 1;
                std::string name;
                if (parseName(line, pos, name)) current->refs.insert(name);
            }
            continue;
        }
        if (startsWith(line, "define ")) {
            IrFunction fn;
            fn.defined = true;
            // A malformed definition stops the whole parse, while a malformed declaration below is
            // skipped.
            if (!parseDefine(line, fn, why)) return false;
            std::string name = fn.name;
            functions[name] = fn;
            // Body lines that follow are added to this entry through current until the closing
            // brace.
            current = &functions[name];
        } else if (startsWith(line, "declare ")) {
            IrFunction fn;
            std::string ignored;
            // A declaration never replaces a definition or an earlier declaration of the same
            // name.
            if (parseDefine(line, fn, ignored) && !functions.count(fn.name)) functions[fn.name] = fn;
        } else if (startsWith(line, "@")) {
            parseGlobal(line);
        } else if (line.size() > 1 && line[0] == '!' && std::isdigit(static_cast<unsigned char>(line[1]))) {
            parseMetadata(line);
        } else if (line.size() > 1 && line[0] == '!') {
            parseNamedMetadata(line);
        }
    }
    if (current) {
        why = "unterminated body of @" + current->name;
        return false;
    }
    // Runs last because annotation entries refer to globals that may appear anywhere in the text.
    parseAnnotations();
    return true;
}

}  // namespace zado
