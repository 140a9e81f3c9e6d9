/*
 * Recovers kernel parameter layouts as the source declared them, writes them as a named metadata
 * record in a small IR module, and reads such records back. declaredSignatures walks the debug
 * info of each kernel's parameters. signatureModule prints the record. recordedSignatures parses
 * and checks it. The writer and the reader share the record name, the order of the five fields per
 * parameter and the flag bits, so a change to one must be matched in the other.
 */
#include "signature.h"

#include <algorithm>
#include <cctype>

#include "kernels.h"

namespace zado {

namespace {

// Named node listing one child node per kernel.
constexpr const char* kRecordName = "tovu.kernel_args";
constexpr uint64_t kFlagPointer = 1;
// The flags field may hold both bits: 3 means a restrict pointer.
constexpr uint64_t kFlagRestrict = 2;
// Each record holds the kernel name followed by these five fields per parameter, so a kernel with
// two parameters has 11 elements.
constexpr size_t kFieldsPerParam = 5;  // name, size, alignment, flags, pointee alignment
// Bounds walks through type chains so that a cyclic or very deep chain still ends.
constexpr int kMaxTypeChain = 64;

// An IR string literal: printable characters as they are, the rest (and the
// quote and the backslash) as \XX.
std::string quoted(const std::string& text) {
    // Example: a quote becomes \22 and a newline becomes \0A.
    static const char* const kHex = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : text) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\') {
            out.push_back(c);
        } else {
            out.push_back('\\');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out + "\"";
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text of a field written as an IR string ("name: \"p\"").
bool unquoted(const std::string& field, std::string& out) {
    out.clear();
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') return false;
    for (size_t i = 1; i + 1 < field.size(); ++i) {
        // Requires two hex digits before the closing quote; a backslash without them is kept as it
        // is.
        if (field[i] == '\\' && i + 3 < field.size() && hexDigit(field[i + 1]) >= 0 && hexDigit(field[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexDigit(field[i + 1]) * 16 + hexDigit(field[i + 2])));
            // Skips the two digits; the loop's own increment moves past the second one.
            i += 2;
        } else {
            out.push_back(field[i]);
        }
    }
    return true;
}

// "!12" -> 12
bool nodeRef(const std::string& field, unsigned& id) {
    // Rejects "!" alone and any non-digit after it.
    if (field.size() < 2 || field[0] != '!') return false;
    uint64_t value = 0;
    for (size_t i = 1; i < field.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(field[i])) || value > UINT32_MAX / 10) return false;
        value = value * 10 + static_cast<uint64_t>(field[i] - '0');
    }
    id = static_cast<unsigned>(value);
    return true;
}

bool unsignedField(const std::string& field, uint64_t& value) {
    if (field.empty()) return false;
    value = 0;
    for (char c : field) {
        // Rejects a digit before value*10+9 could pass UINT64_MAX.
        if (!std::isdigit(static_cast<unsigned char>(c)) || value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// A missing field yields an empty string, which the parsers above reject.
std::string field(const MdSpecial& node, const char* name) {
    auto it = node.fields.find(name);
    return it == node.fields.end() ? std::string() : it->second;
}

// Whether a parameter's declared type is restrict-qualified: the
// qualifiers and typedefs above the type itself.
bool declaredRestrict(const IrModule& module, const std::string& typeField) {
    // Example: "const P p" with "typedef int *restrict P" walks const, then typedef, then
    // restrict, and returns true. A pointer tag or a base type stops the walk with false.
    unsigned id = 0;
    if (!nodeRef(typeField, id)) return false;
    for (int depth = 0; depth < kMaxTypeChain; ++depth) {
        const MdSpecial* type = module.special(id);
        if (!type || type->kind != "DIDerivedType") return false;
        std::string tag = field(*type, "tag");
        if (tag == "DW_TAG_restrict_type") return true;
        if (tag != "DW_TAG_typedef" && tag != "DW_TAG_const_type" && tag != "DW_TAG_volatile_type" &&
            tag != "DW_TAG_atomic_type")
            return false;
        if (!nodeRef(field(*type, "baseType"), id)) return false;
    }
    return false;
}

// The largest alignment the source asks for explicitly (alignas, the
// aligned attribute) within a type held by value: on the type itself, its
// typedefs, members, bases and array elements, but not behind pointers.
// The IR types carry the natural alignments only; their padding keeps the
// explicit ones out of sight.
uint64_t explicitAlign(const IrModule& module, const std::string& typeField, int depth) {
    unsigned id = 0;
    if (depth > kMaxTypeChain || !nodeRef(typeField, id)) return 0;
    const MdSpecial* type = module.special(id);
    if (!type) return 0;
    std::string tag = field(*type, "tag");
    // Pointers and references stop the walk because their targets are not held by value. Static
    // members are not stored in the object.
    if (tag == "DW_TAG_pointer_type" || tag == "DW_TAG_reference_type" || tag == "DW_TAG_rvalue_reference_type" ||
        tag == "DW_TAG_ptr_to_member_type" || field(*type, "flags").find("DIFlagStaticMember") != std::string::npos)
        return 0;
    uint64_t align = 0;
    // Debug info gives alignment in bits; a missing field leaves 0. Example: align 256 becomes 32
    // bytes.
    unsignedField(field(*type, "align"), align);
    align /= 8;
    align = std::max(align, explicitAlign(module, field(*type, "baseType"), depth + 1));
    unsigned elements = 0;
    // Members and bases appear as references in the elements list; only the Ref entries are
    // followed.
    if (type->kind == "DICompositeType" && nodeRef(field(*type, "elements"), elements)) {
        if (const std::vector<MdElem>* list = module.node(elements)) {
            for (const MdElem& e : *list)
                if (e.kind == MdElem::Ref) align = std::max(align, explicitAlign(module, "!" + std::to_string(e.value), depth + 1));
        }
    }
    return align;
}

// Zero is rejected; v&(v-1) clears the lowest set bit, leaving zero only for a single bit.
bool powerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

}  // namespace

// Only kernels with a dbg attachment are considered. Parameters come from declares whose variable
// has the kernel's own subprogram as its scope and an arg number of 1 or more. A kernel is left
// out entirely when any parameter is unreadable or repeated, or when the positions have gaps.
Signatures declaredSignatures(const IrModule& module) {
    Signatures signatures;
    for (const std::string& name : kernelNames(module)) {
        auto fn = module.functions.find(name);
        if (fn == module.functions.end()) continue;
        auto dbg = fn->second.attachments.find("dbg");
        if (dbg == fn->second.attachments.end()) continue;
        // Compared textually with each variable's scope field, for example "!12".
        const std::string scope = "!" + std::to_string(dbg->second);

        std::map<uint64_t, SourceParam> byPosition;
        bool complete = true;
        for (const IrDeclare& declare : fn->second.declares) {
            const MdSpecial* variable = module.special(declare.variable);
            uint64_t position = 0;
            // Variables of inlined callees have scopes of their own.
            if (!variable || variable->kind != "DILocalVariable" || field(*variable, "scope") != scope ||
                !unsignedField(field(*variable, "arg"), position) || position == 0)
                continue;
            SourceParam param;
            std::string nameField = field(*variable, "name");
            if (!nameField.empty() && !unquoted(nameField, param.name)) complete = false;
            // The declaration gives the parameter's address: its type points to
            // the parameter's own type.
            TypeLayout type = module.layoutOf(module.layoutOf(declare.storageType).pointee);
            if (!type.ok) {
                complete = false;
                continue;
            }
            param.size = type.size;
            // A zero alignment from the layout is treated as 1.
            param.align = type.align ? type.align : 1;
            param.pointer = type.isPointer;
            if (!param.pointer) {
                uint64_t declaredAlign = explicitAlign(module, field(*variable, "type"), 0);
                // An explicit alignment can only raise the natural one. Example: a struct with an
                // alignas(16) member and natural alignment 4 gets 16. A result of 0 or a non-power
                // of two is ignored.
                if (powerOfTwo(declaredAlign)) param.align = std::max(param.align, declaredAlign);
            }
            if (param.pointer) {
                TypeLayout pointee = module.layoutOf(type.pointee);
                param.pointeeAlign = pointee.ok && pointee.align ? pointee.align : 1;
                param.isRestrict = declaredRestrict(module, field(*variable, "type"));
            }
            // Two declares for one position mark the kernel incomplete.
            if (!byPosition.emplace(position, param).second) complete = false;
        }
        // The keys start at 1 and are sorted, so a largest key equal to the count means they are
        // exactly 1..n. Example: {1,3} has size 2 but largest 3, so the kernel is skipped. A
        // kernel with no matching declares still gets an empty signature.
        if (!complete || (!byPosition.empty() && byPosition.rbegin()->first != byPosition.size())) continue;
        std::vector<SourceParam>& params = signatures[name];
        for (auto& [position, param] : byPosition) params.push_back(param);
    }
    return signatures;
}

// Example record line for kernel "k" with a pointer parameter "p" (size 8, align 8, pointee align
// 4): !0 = !{!"k", !"p", i64 8, i64 8, i64 1, i64 4}.
std::string signatureModule(const IrModule& like, const Signatures& signatures) {
    std::string s;
    if (!like.dataLayout.empty()) s += "target datalayout = " + quoted(like.dataLayout) + "\n";
    if (!like.triple.empty()) s += "target triple = " + quoted(like.triple) + "\n";
    // Without signatures, only the target lines are written and no record appears.
    if (signatures.empty()) return s;
    s += "\n!" + std::string(kRecordName) + " = !{";
    for (size_t i = 0; i < signatures.size(); ++i) s += (i ? ", !" : "!") + std::to_string(i);
    s += "}\n";
    // Ids follow the map's name order, which matches the list written just above.
    size_t id = 0;
    for (const auto& [name, params] : signatures) {
        s += "!" + std::to_string(id++) + " = !{!" + quoted(name);
        for (const SourceParam& p : params) {
            uint64_t flags = (p.pointer ? kFlagPointer : 0) | (p.isRestrict ? kFlagRestrict : 0);
            s += ", !" + quoted(p.name) + ", i64 " + std::to_string(p.size) + ", i64 " + std::to_string(p.align) +
                 ", i64 " + std::to_string(flags) + ", i64 " + std::to_string(p.pointeeAlign);
        }
        s += "}\n";
    }
    return s;
}

Signatures recordedSignatures(const IrModule& module) {
    Signatures signatures;
    for (unsigned id : module.named(kRecordName)) {
        const std::vector<MdElem>* node = module.node(id);
        // A node whose field count after the name is not a multiple of five is skipped, for
        // example one with 7 elements.
        if (!node || node->empty() || (*node)[0].kind != MdElem::String || (node->size() - 1) % kFieldsPerParam)
            continue;
        std::vector<SourceParam> params;
        bool ok = true;
        for (size_t i = 1; ok && i < node->size(); i += kFieldsPerParam) {
            const MdElem* f = &(*node)[i];
            // The alignment must be a positive power of two; size, flags and pointee alignment
            // need only be non-negative, so a pointee alignment of 0 passes.
            ok = f[0].kind == MdElem::String && f[1].kind == MdElem::Int && f[2].kind == MdElem::Int &&
                 f[3].kind == MdElem::Int && f[4].kind == MdElem::Int && f[1].value >= 0 && f[2].value > 0 &&
                 powerOfTwo(static_cast<uint64_t>(f[2].value)) && f[3].value >= 0 && f[4].value >= 0;
            if (!ok) break;
            SourceParam p;
            p.name = f[0].text;
            p.size = static_cast<uint64_t>(f[1].value);
            p.align = static_cast<uint64_t>(f[2].value);
            // Flag bits other than the two defined ones are ignored.
            p.pointer = f[3].value & kFlagPointer;
            p.isRestrict = f[3].value & kFlagRestrict;
            p.pointeeAlign = static_cast<uint64_t>(f[4].value);
            params.push_back(p);
        }
        // The same kernel from several modules (a template instantiated in
        // each): the first record stands.
        if (ok) signatures.emplace((*node)[0].text, std::move(params));
    }
    return signatures;
}

}  // namespace zado
